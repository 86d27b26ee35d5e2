/*
 * Decodes a web-socket message into a request under depth and memory limits, then answers it
 * through a writer. Analyze takes the decoded request through fixed stages: a refusal or missing
 * command first, then the login, then the login rule, and last the handlers in turn until one
 * handles it or fails. Envelopes are built by joining strings, so a handler's data is checked as
 * JSON before it goes in. Sessions can share a login throttle, which guards its counts with its
 * own mutex.
 */
#include "qor/web/wsprotocol.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "tools/base/escape.h"
#include "tools/base/format.h"
#include "tools/json/member.h"
#include "tools/plog/log.h"

namespace qor {

namespace {

using jsonutil::Member;

// Accept recurses once per nesting level, so the depth limit applied before the parse also bounds
// the stack used here.
std::string Serialize(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return buf.GetString();
}

// The text must be exactly one JSON value: empty text or anything after the value fails. The
// iterative parse keeps deep nesting off the call stack.
bool ValidJson(std::string_view text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  return !doc.HasParseError();
}

}  // namespace

// The static is built once, on first use, even when several threads arrive together. Analyze tests
// for this error to stay quiet about a peer that has already gone.
const base::Error& ErrConnClosed() {
  static const base::Error e = base::Error::New("use of closed network connection");
  return e;
}

const base::Error& ErrSlowPeer() {
  static const base::Error e = base::Error::New("slow peer: dropped");
  return e;
}

std::string JsonString(std::string_view text) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return buf.GetString();
}

namespace {

// What a parse of outside input may take: every allocation is counted, the ones past the
// budget and the ones the system refuses throw std::bad_alloc, which ends the parse.
struct ParseBudget {
  // Bytes that may still be taken. Freed memory is not added back, so this bounds the sum of
  // allocations, not the amount held at one time.
  size_t left = 0;
};

// The allocator of the parse stacks (rapidjson's Allocator concept).
class BudgetAllocator {
 public:
  static const bool kNeedFree = true;
  BudgetAllocator() = default;
  explicit BudgetAllocator(ParseBudget* budget) : budget_(budget) {}
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    Take(size);
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Only growth is charged: going from 256 to 384 bytes takes 128. A throw leaves the old block
  // valid and still owned by the caller, whose destructor frees it.
  void* Realloc(void* old, size_t old_size, size_t new_size) {
    if (new_size == 0) {
      std::free(old);
      return nullptr;
    }
    if (new_size > old_size) Take(new_size - old_size);
    void* p = std::realloc(old, new_size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void Free(void* p) { std::free(p); }

 private:
  void Take(size_t n) {
    // An allocator built without a budget is unlimited.
    if (budget_ == nullptr) return;
    if (n > budget_->left) throw std::bad_alloc();
    budget_->left -= n;
  }
  ParseBudget* budget_ = nullptr;
};

// Rounds up to a multiple of 8: 4 gives 8, 8 stays 8, 9 gives 16.
constexpr size_t Align8(size_t n) {
  return (n + 7) & ~size_t{7};
}

// The first pass: checks the text and adds up what its values will take in the document's
// pool (arrays and objects store their elements in one block each, long strings a copy).
struct SizeCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SizeCounter> {
  // An upper estimate: strings short enough to be stored inside a Value are counted as well.
  size_t pool = 0;
  // Receives null, booleans and numbers, which live inside their Value and need no pool space of
  // their own.
  bool Default() { return true; }
  bool String(const char*, rapidjson::SizeType length, bool) {
    // One byte more for the terminating zero: a text of 8 characters counts as 9, rounded to 16.
    pool += Align8(size_t{length} + 1);
    return true;
  }
  bool Key(const char*, rapidjson::SizeType length, bool) {
    pool += Align8(size_t{length} + 1);
    return true;
  }
  // Called at the closing brace, when the member count is known. Nested values have added their
  // own share by then.
  bool EndObject(rapidjson::SizeType members) {
    pool += Align8(size_t{members} * sizeof(rapidjson::Value::Member));
    return true;
  }
  bool EndArray(rapidjson::SizeType elements) {
    pool += Align8(size_t{elements} * sizeof(rapidjson::Value));
    return true;
  }
};

const base::Error& ErrTooDeep() {
  static const base::Error e = base::Error::New(
      base::Format("invalid request: nested deeper than %d levels", kMaxRequestDepth));
  return e;
}

const base::Error& ErrTooLarge() {
  static const base::Error e = base::Error::New("invalid request: too large to decode");
  return e;
}

// One decoding of outside input into `doc`, bounded in depth and memory: the text is
// checked and measured first, then parsed into a pool that holds all of it.
class BoundedDocument {
 public:
  // Runs the depth check, the measuring pass and the real parse in that order, so a text over the
  // limit is turned down before its pool is allocated. Root may be called only after this
  // succeeds.
  base::Status Parse(std::string_view text, size_t memory_limit) {
    if (base::JsonNestingDepth(text, kMaxRequestDepth) > kMaxRequestDepth) {
      return base::Fail(ErrTooDeep());
    }
    budget_.left = memory_limit;
    try {
      SizeCounter counter;
      {
        // The iterative parse keeps its nesting state in this stack, which is charged to the
        // budget. The inner block frees the stack before the pool is allocated, though the charge
        // remains.
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, BudgetAllocator> reader(
            &stack_alloc_, 256);
        rapidjson::MemoryStream ms(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
        if (reader.Parse<rapidjson::kParseIterativeFlag>(is, counter).IsError()) {
          return base::Fail(base::Error::New("invalid request"));
        }
      }
      // The chunk header and alignment besides the values.
      const size_t pool = counter.pool + 64;
      // Compared before subtracting, because left is unsigned and would wrap around.
      if (pool > budget_.left) return base::Fail(ErrTooLarge());
      budget_.left -= pool;
      buffer_.reset(new char[pool]);
      pool_.emplace(buffer_.get(), pool, 64 * 1024);
      // The document's values go to the measured pool, while its parse stack still draws on what
      // remains of the budget and may throw.
      doc_.emplace(&*pool_, 256, &stack_alloc_);
      doc_->Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
      if (doc_->HasParseError()) return base::Fail(base::Error::New("invalid request"));
    } catch (const std::bad_alloc&) {
      // Drops the half-built document; its values lie in the pool, which this object still owns.
      doc_.reset();
      return base::Fail(ErrTooLarge());
    }
    return {};
  }
  const rapidjson::Value& Root() const { return *doc_; }

 private:
  // Declaration order matters: members are destroyed in reverse, so the document goes before the
  // pool, the pool before its buffer, and the parse stack before the allocator and budget it
  // points to.
  ParseBudget budget_;
  BudgetAllocator stack_alloc_{&budget_};
  std::unique_ptr<char[]> buffer_;
  std::optional<rapidjson::MemoryPoolAllocator<>> pool_;
  std::optional<rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                           BudgetAllocator>>
      doc_;
};

}  // namespace

// A failed result makes the connection end without an answer, whereas a request with Refusal set
// is answered and the connection continues.
base::Result<ProcessCmd> DecodeProcessCmd(std::string_view text, size_t memory_limit) {
  BoundedDocument bounded;
  if (auto st = bounded.Parse(text, memory_limit); !st) {
    // Too deep or too large: refused with an answer, the connection goes on.
    if (IsError(st.error(), ErrTooDeep()) || IsError(st.error(), ErrTooLarge())) {
      // No field was decoded, so the answer carries RefId 0 and an empty Cmd.
      ProcessCmd refused;
      refused.Refusal = st.error().Message();
      return refused;
    }
    return base::Fail(st.error());
  }
  const rapidjson::Value& doc = bounded.Root();
  // null decodes as a request with nothing in it, which is then answered as one without Cmd.
  if (doc.IsNull()) return ProcessCmd{};
  if (!doc.IsObject()) return base::Fail(base::Error::New("invalid request"));
  ProcessCmd cmd;
  // Repeated names would let one reader see a harmless command and another run a different
  // one: such a request is answered with an error and reaches no handler.
  if (auto dup = jsonutil::DuplicateMember(doc, false)) {
    cmd.Refusal = "Invalid JSON: duplicate member " + *dup;
  } else if (const auto* data = Member(doc, "Data")) {
    if (auto inner = jsonutil::DuplicateMember(*data, true)) {
      cmd.Refusal = "Invalid JSON: duplicate member " + *inner + " in Data";
    }
  }
  // Decoding goes on even when Refusal is set, so that the error answer can carry the request's
  // own RefId and Cmd. A missing or null RefId stays 0.
  if (const auto* v = Member(doc, "RefId"); v != nullptr && !v->IsNull()) {
    // Only whole numbers that fit 64 bits pass: 7 is accepted, while 7.5 and "7" fail the
    // decoding.
    if (!v->IsInt64()) return base::Fail(base::Error::New("invalid request: RefId"));
    cmd.RefId = v->GetInt64();
  }
  if (const auto* v = Member(doc, "Cmd"); v != nullptr && !v->IsNull()) {
    if (!v->IsString()) return base::Fail(base::Error::New("invalid request: Cmd"));
    cmd.Cmd.assign(v->GetString(), v->GetStringLength());
  }
  if (const auto* v = Member(doc, "Data")) cmd.Data = Serialize(*v);
  return cmd;
}

// The data is inserted as it is, so it must already be valid JSON. Ref 7, command X, no data and
// no error give {"RefID":7,"Cmd":"X","Data":null,"Error":""}.
std::string EncodeAnswer(int64_t ref, std::string_view cmd, const std::optional<std::string>& data,
                         std::string_view error) {
  std::string out =
      "{\"RefID\":" + std::to_string(ref) + ",\"Cmd\":" + JsonString(cmd) + ",\"Data\":";
  out += data ? *data : "null";
  out += ",\"Error\":" + JsonString(error) + "}";
  return out;
}

// Carries no RefID, since it answers no request. The data is inserted unchecked.
std::string EncodeNotice(std::string_view cmd, std::string_view data_json) {
  return "{\"Cmd\":" + JsonString(cmd) + ",\"Data\":" + std::string(data_json) + "}";
}

// A code without a known name keeps just its number: 4000 with the reason bye gives "websocket:
// close 4000: bye".
std::string CloseErrorText(int code, std::string_view reason) {
  std::string s = base::Format("websocket: close %d", code);
  switch (code) {
    case 1000:
      s += " (normal)";
      break;
    case 1001:
      s += " (going away)";
      break;
    case 1002:
      s += " (protocol error)";
      break;
    case 1003:
      s += " (unsupported data)";
      break;
    case 1005:
      s += " (no status)";
      break;
    case 1006:
      s += " (abnormal closure)";
      break;
    case 1007:
      s += " (invalid payload data)";
      break;
    case 1008:
      s += " (policy violation)";
      break;
    case 1009:
      s += " (message too big)";
      break;
    case 1010:
      s += " (mandatory extension missing)";
      break;
    case 1011:
      s += " (internal server error)";
      break;
    case 1015:
      s += " (TLS handshake error)";
      break;
    default:
      break;
  }
  if (!reason.empty()) s += ": " + std::string(reason);
  return s;
}

LoginThrottle::LoginThrottle(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// The later of the server's and the peer's deadlines counts. Nothing is recorded here, and an
// unknown peer gets no table entry.
std::chrono::seconds LoginThrottle::Wait(const std::string& peer) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  auto next = server_.next;
  if (auto it = peers_.find(peer); it != peers_.end()) next = std::max(next, it->second.next);
  if (now >= next) return std::chrono::seconds(0);
  // Rounded up, so a remaining 0.2 s is reported as 1 and a running delay never looks like zero.
  return std::chrono::ceil<std::chrono::seconds>(next - now);
}

void LoginThrottle::Failed(const std::string& peer, std::string_view reason) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  // Failures 1, 2, 3 give 1, 2, 4 s; the sixth gives 32 s, and the seventh would give 64 but is
  // capped at 32. Limiting the exponent to 8 keeps the shift in range however long the row gets.
  auto delay_of = [](int failures) {
    return std::min<std::chrono::seconds>(
        kMaxLoginDelay, std::chrono::seconds(int64_t{1} << std::min(failures - 1, 8)));
  };
  // Addresses whose wait has long run out are forgotten, so the table stays small.
  if (peers_.size() >= 4096) {
    // An entry goes once its deadline is more than 32 s past, and its failure count goes with it.
    std::erase_if(peers_, [&](const auto& p) { return p.second.next + kMaxLoginDelay < now; });
  }
  PeerState& mine = peers_[peer];
  ++mine.failures;
  const auto delay = delay_of(mine.failures);
  mine.next = now + delay;
  ++server_.failures;
  // The fifth failure in a row still sets no server delay; the sixth sets 1 s, the seventh 2 s.
  if (server_.failures > kServerFreeFailures) {
    server_.next = now + delay_of(server_.failures - kServerFreeFailures);
  }
  ++unreported_;
  unreported_peers_.insert(peer);
  // Refusals at 0, 3, 7 and 12 s log at 0 and at 12, the second line counting three. The delays
  // above are set whether or not a line is logged.
  if (now < next_report_) return;
  plog::Warning(
      "Websocket: administrator login refused (%s) from %s, %d in a row; next try in %d s; "
      "%d refused from %d addresses since the last report",
      reason, peer, mine.failures, delay.count(), unreported_, unreported_peers_.size());
  unreported_ = 0;
  unreported_peers_.clear();
  next_report_ = now + kLoginReportPeriod;
}

// One good login also ends the server-wide row, while other peers keep their own failures and
// deadlines.
void LoginThrottle::Succeeded(const std::string& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
  server_ = PeerState();
}

// The writer, connection, handlers, gate and any throttle passed in are not owned and must outlive
// the session. The clock is set before the session's own throttle, which copies it.
WsSession::WsSession(WsWriter& writer, process::ProcessConnection& conn,
                     std::vector<WsCommandHandler*> handlers, const AdminGate* gate, Clock clock,
                     LoginThrottle* throttle, std::string peer)
    : writer_(writer),
      conn_(conn),
      handlers_(std::move(handlers)),
      gate_(gate),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      own_throttle_(throttle == nullptr ? std::make_unique<LoginThrottle>(clock_) : nullptr),
      throttle_(throttle != nullptr ? throttle : own_throttle_.get()),
      peer_(peer.empty() ? std::string("?") : std::move(peer)) {}

// Decides from the text alone, and whatever does not parse or match is refused. Command names must
// match exactly, including case.
bool WsSession::AllowedUnlogged(std::string_view cmd, std::string_view data) {
  if (cmd == kLoginCommand || cmd == "GetAllParameters" || cmd == "GetCurrentDevice" ||
      cmd == "GetDeviceParameters" || cmd == "NewClient" || cmd == "CloseClient") {
    return true;
  }
  if (cmd != "SendCommand") return false;
  // Library commands only when every member of the request reads: "get", "change" (the
  // changed values since the last poll) and "_info". Anything else needs the login.
  rapidjson::Document doc;
  // Data is an object whose Cmd is a string holding JSON again, hence the two parses. An inner
  // {"get":1} passes; {"get":1,"set":1} and {} do not.
  doc.Parse<rapidjson::kParseIterativeFlag>(data.data(), data.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  const auto* inner = Member(doc, "Cmd");
  if (inner == nullptr || !inner->IsString()) return false;
  rapidjson::Document req;
  req.Parse<rapidjson::kParseIterativeFlag>(inner->GetString(), inner->GetStringLength());
  if (req.HasParseError() || !req.IsObject() || req.MemberCount() == 0) return false;
  // The library's reading of repeated names is its own: refused before the login.
  if (jsonutil::DuplicateMember(req, true)) return false;
  for (auto it = req.MemberBegin(); it != req.MemberEnd(); ++it) {
    // Built with its length, so a name with a zero byte after "get" does not match.
    std::string_view name(it->name.GetString(), it->name.GetStringLength());
    if (name != "get" && name != "change" && name != "_info") return false;
  }
  return true;
}

// If the answer cannot be written, a short fixed error is tried once. On a closed connection that
// fails too, and the result is ignored.
void WsSession::WriteError(const std::string& answer) {
  if (!writer_.WriteData(answer)) {
    (void)writer_.WriteData("{\"Error\":\"Invalid JSON data\"}");
  }
}

void WsSession::Analyze(std::stop_token stop, const ProcessCmd& req) {
  // Each answer repeats the request's RefId and Cmd, which lets the page match it to what it sent.
  auto answer = [&](const std::optional<std::string>& data, std::string_view error) {
    return EncodeAnswer(req.RefId, req.Cmd, data, error);
  };
  if (!req.Refusal.empty()) {
    plog::Warning("Websocket: %s", req.Refusal);
    WriteError(answer(std::nullopt, req.Refusal));
    return;
  }
  if (req.Cmd.empty()) {
    plog::Error("Invalid JSON: data missing cmd");
    WriteError(answer(std::nullopt, "Invalid JSON: data missing cmd"));
    return;
  }
  // Asked anew for each request, so a password stored while the connection is open applies from
  // the next message on.
  const bool gated = gate_ != nullptr && gate_->LoginRequired();
  if (gate_ != nullptr && req.Cmd == kLoginCommand) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(req.Data.data(), req.Data.size());
    const rapidjson::Value* pw = nullptr;
    // Both "abc" and {"Password":"abc"} give abc. The pointer refers into doc, which must live
    // until the password has been checked.
    if (!doc.HasParseError()) pw = doc.IsObject() ? Member(doc, "Password") : &doc;
    if (pw == nullptr || !pw->IsString()) {
      WriteError(answer(std::nullopt, "CheckAdmin: invalid data"));
      return;
    }
    // Guessing is slowed per address and for the whole server, across reconnects: while a
    // delay runs, a login is refused without looking at the password.
    if (const auto wait = throttle_->Wait(peer_); wait.count() > 0) {
      WriteError(answer(std::nullopt,
                        base::Format("too many failed logins: try again in %d s", wait.count())));
      return;
    }
    auto st = gate_->CheckAdmin({pw->GetString(), pw->GetStringLength()});
    // A refused login also ends an earlier successful one on this connection.
    logged_in_ = st.has_value();
    if (!st) {
      throttle_->Failed(peer_, st.error().Message());
      WriteError(answer(std::nullopt, st.error().Message()));
      return;
    }
    throttle_->Succeeded(peer_);
    (void)writer_.WriteData(answer(std::nullopt, ""));
    return;
  }
  if (gated && !logged_in_ && !AllowedUnlogged(req.Cmd, req.Data)) {
    plog::Verbose("Websocket: %s refused before login", req.Cmd);
    WriteError(answer(std::nullopt, kLoginRequired));
    return;
  }
  WsHandlerResult result;
  for (WsCommandHandler* h : handlers_) {
    result = h->Handle(stop, conn_, req.Cmd, req.Data);
    // An error ends the search even when the handler left handled false, so later handlers are not
    // asked.
    if (result.error) {
      plog::Error("analyzeJSON: %s", result.error->Message());
      std::optional<std::string> data = result.answer;
      // Data that is not JSON would break the envelope; it is dropped here so that the handler's
      // error still gets through.
      if (data && !ValidJson(*data)) data.reset();
      WriteError(answer(data, result.error->Message()));
      return;
    }
    if (result.handled) break;
  }
  // Also reached when there are no handlers, since the result starts as not handled.
  if (!result.handled) {
    WriteError(answer(std::nullopt, "command not found"));
    return;
  }
  std::optional<std::string> data = result.answer;
  if (data && !ValidJson(*data)) {
    WriteError(answer(std::nullopt, "Invalid JSON data"));
    return;
  }
  const std::string text = answer(data, "");
  // A peer that has left is normal and is not logged. Other write failures are logged and reported
  // to the peer if it can still be reached.
  if (auto st = writer_.WriteData(text); !st && !IsError(st.error(), ErrConnClosed())) {
    plog::Error("WriteData: %v", st.error());
    WriteError(answer(data, st.error().Message()));
  }
}

AppCommands::AppCommands(std::function<std::string()> web_parameters_json,
                         std::function<std::string()> device_parameters_json)
    : web_parameters_json_(std::move(web_parameters_json)),
      device_parameters_json_(std::move(device_parameters_json)) {}

// Other commands return an unhandled result, which passes them to the next handler. Both texts are
// fetched again on each request.
WsHandlerResult AppCommands::Handle(std::stop_token, process::ProcessConnection&,
                                    std::string_view cmd, std::string_view) {
  if (cmd != "GetAllParameters") return {};
  const std::string params = web_parameters_json_ ? web_parameters_json_() : "null";
  const std::string device = device_parameters_json_ ? device_parameters_json_() : "null";
  WsHandlerResult r;
  r.handled = true;
  // A missing function or an empty text becomes null, so the object stays well formed. This Error
  // member lies inside the envelope's Data, apart from the envelope's own.
  r.answer = "{\"Parameters\":" + (params.empty() ? std::string("null") : params) +
             ",\"DeviceParameters\":" + (device.empty() ? std::string("null") : device) +
             ",\"Error\":\"\"}";
  return r;
}

}  // namespace qor
