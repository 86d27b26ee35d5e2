/*
 * Turns typed operations into JSON requests with a single top-level member, and the answers back
 * into records. Request builds the text; ProcessJSON sends it with a line feed, sorts out empty
 * and error answers and hands back the save flag. Ask adds a parsed document on top, from which
 * AskRecord, AskList, Exchange and Export pick the member they need. Operations that return no
 * data go through Only, which drops the flag and keeps the error. The one piece of state is the
 * owned library client, so no answer is remembered between calls.
 */
#include <cctype>

#include "process/commands/json.h"
#include "tools/base/format.h"

namespace commands {

// The function-local static is built on first use, so code running during static initialisation
// also gets a finished error, and repeated calls return the same object.
const base::Error& ErrEmptyAnswer() {
  static const base::Error e = base::Error::New("empty answer");
  return e;
}
const base::Error& ErrNoPresetInfo() {
  static const base::Error e = base::Error::New("no preset info");
  return e;
}

namespace {

using json::Writer;

// True when the answer's first member is "ERROR": optional blanks, "{", optional
// blanks, then "ERROR" and ':'.
bool IsErrorAnswer(std::string_view a) {
  size_t i = 0;
  // The cast matters: isspace is undefined for negative values, which plain char can give for
  // non-ASCII bytes.
  auto skip = [&] {
    while (i < a.size() && std::isspace(static_cast<unsigned char>(a[i]))) ++i;
  };
  skip();
  if (i >= a.size() || a[i] != '{') return false;
  ++i;
  skip();
  // The pattern has 8 characters: two quotes, five letters and the colon. In { "ERROR":1} the
  // skips leave i at 2 and the match starts there. A blank before the colon or another member in
  // front makes it fail. i never exceeds the size, so substr cannot throw, and a short tail simply
  // compares unequal.
  return a.substr(i, 8) == "\"ERROR\":";
}

// The error an "ERROR" answer carries: {"ERROR":{"message":text}}, or the older
// {"ERROR":text}; when neither reads, the first reading's error.
base::Error ErrorOfAnswer(std::string_view answer) {
  rapidjson::Document doc;
  if (auto st = json::Parse(answer, doc); !st) return st.error();
  const rapidjson::Value* e = json::Member(doc, "ERROR");
  if (!e || e->IsNull()) return base::Error::New("");
  // The object form takes its text from the inner message. A null or absent message still yields
  // an error, because the caller has already decided that the answer is a failure.
  if (e->IsObject()) {
    const rapidjson::Value* m = json::Member(*e, "message");
    if (!m || m->IsNull()) return base::Error::New("");
    if (m->IsString()) return base::Error::New(std::string(m->GetString(), m->GetStringLength()));
    return base::Error::New("json: member \"message\" needs a text");
  }
  if (e->IsString()) return base::Error::New(std::string(e->GetString(), e->GetStringLength()));
  return base::Error::New("json: member \"ERROR\" needs an object");
}

// Builds one request object {"<command>": <value written by fill>}.
template <typename Fill>
std::string Request(const char* command, Fill fill) {
  // fill must write exactly one value, since the writer stands right after a key. It runs before
  // Request returns, so a status it stores in a captured variable can be checked straight
  // afterwards.
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key(command);
  fill(w);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Follows a path of members from the answer's top; null when a step is missing.
const rapidjson::Value* Path(const rapidjson::Value& doc, std::initializer_list<const char*> path) {
  // A member that holds JSON null is found and gives a non-null pointer, so callers that treat
  // null like absence test IsNull as well.
  const rapidjson::Value* v = &doc;
  for (const char* step : path) {
    v = json::Member(*v, step);
    if (!v) return nullptr;
  }
  return v;
}

// Implements Client over one library client, which it owns. Apart from Close, the methods use c_
// without a check, so it must not be null when they are called.
class client final : public Client {
 public:
  explicit client(std::unique_ptr<procloader::Client> c) : c_(std::move(c)) {}
  ~client() override { Close(); }

  // c_ is kept after closing, so an explicit Close followed by destruction reaches the library
  // client twice; its own Close has to accept that.
  void Close() override {
    if (c_) c_->Close();
  }

  procloader::JsonAnswer ProcessJSONString(std::string_view request) override {
    return c_->ProcessJSONString(request);
  }

  base::Result<bool> ProcessJSON(std::string_view request, std::string* answer) override {
    std::string text(request);
    // The line feed is added to a copy here; ProcessJSONString and SendCommand forward the
    // caller's text without one.
    text += '\n';
    procloader::JsonAnswer a = c_->ProcessJSONString(text);
    if (a.text.empty()) return base::Fail(ErrEmptyAnswer());
    // This has to come before the parse below: an error answer is itself a valid JSON object and
    // would otherwise pass as data.
    if (IsErrorAnswer(a.text)) return base::Fail(ErrorOfAnswer(a.text));
    // A caller that passes null skips the parse, so for it any answer that is neither empty nor an
    // error counts as success. With a target, an array such as [1] is refused while a bare null is
    // accepted. The target is written last and stays untouched on failure.
    if (answer) {
      rapidjson::Document doc;
      if (auto st = json::Parse(a.text, doc); !st) return base::Fail(st.error());
      if (!doc.IsObject() && !doc.IsNull()) {
        return base::Fail(base::Error::New("json: the answer is not an object"));
      }
      *answer = std::move(a.text);
    }
    // Moving the text out leaves the flag readable. On the error paths above the flag is not
    // reported.
    return a.save;
  }

  procloader::JsonAnswer SendCommand(std::string_view text) override {
    return c_->ProcessJSONString(text);
  }

  base::Result<bool> Set(std::string_view value_json) override {
    base::Status raw;
    const std::string req = Request("set", [&](Writer& w) { raw = json::WriteRaw(w, value_json); });
    // The value was written into the request while it was being built, so a malformed one is
    // noticed here, before anything is sent.
    if (!raw) return base::Fail(raw.error());
    std::string answer;
    return ProcessJSON(req, &answer);
  }

  base::Status Get(RawJson& record) override { return Exchange("get", record); }
  base::Status Change(RawJson& record) override { return Exchange("change", record); }

  base::Status SetupAdmin(const std::optional<SetupAccount>& account, bool is_admin) override {
    const std::string req = Request("_auth", [&](Writer& w) {
      w.StartObject();
      w.Key("init");
      w.StartObject();
      w.Key("setup_account");
      // Without an account the member is still sent, as null, rather than left out.
      if (account) {
        json::Write(w, *account);
      } else {
        w.Null();
      }
      w.Key("setup_is_admin");
      w.Bool(is_admin);
      w.EndObject();
      w.EndObject();
    });
    return Only(ProcessJSON(req, nullptr));
  }

  base::Status SetupUnloggedAccess(std::string_view access_letters) override {
    const std::string req = Request("_auth", [&](Writer& w) {
      w.StartObject();
      w.Key("init");
      w.StartObject();
      w.Key("unlogged_access");
      json::WriteString(w, access_letters);
      w.EndObject();
      w.EndObject();
    });
    return Only(ProcessJSON(req, nullptr));
  }

  base::Result<std::string> GetProcessorName() override {
    rapidjson::Document doc;
    const std::string req = Request("get", [](Writer& w) {
      w.StartObject();
      w.Key("processorname");
      w.String("");
      w.EndObject();
    });
    if (auto st = Ask(req, doc); !st) return base::Fail(st.error());
    const rapidjson::Value* v = Path(doc, {"get", "processorname"});
    // A missing or null name is a normal result, not an error; another type fails.
    if (!v || v->IsNull()) return std::string();
    if (!v->IsString())
      return base::Fail(base::Error::New("json: member \"processorname\" needs a text"));
    return std::string(v->GetString(), v->GetStringLength());
  }

  base::Status SetProcessorName(std::string_view name) override {
    const std::string req = Request("set", [&](Writer& w) {
      w.StartObject();
      w.Key("processorname");
      json::WriteString(w, name);
      w.EndObject();
    });
    return Only(ProcessJSON(req, nullptr));
  }

  base::Result<Status> GetStatus() override {
    const std::string req = Request("get", [](Writer& w) {
      w.StartObject();
      w.Key("status");
      // A default record serves as the question: its members name what is asked for, as in
      // {"get":{"status":{"preset_changed":false,"version":""}}}.
      json::Write(w, Status{});
      w.EndObject();
    });
    return AskRecord<Status>(req, {"get", "status"});
  }

  base::Result<Info> GetInfo() override {
    const std::string req = Request("_info", [](Writer& w) { json::Write(w, Info{}); });
    return AskRecord<Info>(req, {"_info"});
  }

  base::Status LoadPreset(std::string_view name) override {
    return Only(
        ProcessJSON(Request("load", [&](Writer& w) { json::WriteString(w, name); }), nullptr));
  }

  base::Result<std::vector<FactoryDescr>> GetFactoryList() override {
    return AskList<FactoryDescr>("factorylist");
  }
  base::Result<std::vector<PresetDescr>> GetPresetList() override {
    return AskList<PresetDescr>("presetlist");
  }

  base::Result<PresetDescr> GetOnAirPresetInfo() override {
    rapidjson::Document doc;
    if (auto st = Ask(GetNull("presetinfo"), doc); !st) return base::Fail(st.error());
    const rapidjson::Value* v = Path(doc, {"get", "presetinfo"});
    // Unlike the list calls, absence is an error here, so a caller can tell no preset from a
    // preset with blank fields.
    if (!v || v->IsNull()) return base::Fail(ErrNoPresetInfo());
    PresetDescr d;
    if (auto st = json::Read(*v, d); !st) return base::Fail(st.error());
    return d;
  }

  base::Status ImportPreset(std::string_view name, std::string_view content_json) override {
    base::Status raw;
    const std::string req = Request("import", [&](Writer& w) {
      w.StartObject();
      w.Key("preset");
      json::WriteString(w, name);
      w.Key("content");
      raw = json::WriteRaw(w, content_json);
      w.EndObject();
    });
    // Stops before sending when the content is not valid JSON.
    if (!raw) return raw;
    std::string answer;
    return Only(ProcessJSON(req, &answer));
  }

  base::Result<std::string> ExportPreset(std::string_view name) override {
    return Export("export", name);
  }
  base::Result<std::string> ExportFactoryPreset(std::string_view name) override {
    return Export("exportfactory", name);
  }

  base::Status DeletePreset(std::string_view name) override {
    // The text is not used; passing a target makes ProcessJSON insist on a JSON object or null.
    std::string answer;
    return Only(
        ProcessJSON(Request("delete", [&](Writer& w) { json::WriteString(w, name); }), &answer));
  }

 private:
  // Narrows a result to its status for operations whose callers do not receive the save flag.
  static base::Status Only(const base::Result<bool>& r) {
    if (!r) return base::Fail(r.error());
    return {};
  }

  // Sends the request and parses the answer into doc.
  base::Status Ask(const std::string& req, rapidjson::Document& doc) {
    std::string answer;
    auto r = ProcessJSON(req, &answer);
    if (!r) return base::Fail(r.error());
    return json::Parse(answer, doc);
  }

  template <typename R>
  base::Result<R> AskRecord(const std::string& req, std::initializer_list<const char*> path) {
    rapidjson::Document doc;
    if (auto st = Ask(req, doc); !st) return base::Fail(st.error());
    R record;
    // When the path is missing the record keeps its defaults and the call succeeds, so an answer
    // of {} gives a default Status.
    if (const rapidjson::Value* v = Path(doc, path)) {
      if (auto st = json::Read(*v, record); !st) return base::Fail(st.error());
    }
    return record;
  }

  static std::string GetNull(const char* member) {
    return Request("get", [&](Writer& w) {
      w.StartObject();
      w.Key(member);
      w.Null();
      w.EndObject();
    });
  }

  template <typename R>
  base::Result<std::vector<R>> AskList(const char* member) {
    rapidjson::Document doc;
    if (auto st = Ask(GetNull(member), doc); !st) return base::Fail(st.error());
    std::vector<R> list;
    const rapidjson::Value* v = Path(doc, {"get", member});
    // Absent and null both mean an empty list; a value of another type is an error.
    if (!v || v->IsNull()) return list;
    if (!v->IsArray()) {
      return base::Fail(base::Error::New(base::Format("json: member %q needs a list", member)));
    }
    for (const auto& e : v->GetArray()) {
      R r;
      // One unreadable element fails the whole call, and the elements read before it are
      // discarded.
      if (auto st = json::Read(e, r); !st) return base::Fail(st.error());
      list.push_back(std::move(r));
    }
    return list;
  }

  // The record is input and output at once: its text becomes the command's value, then the
  // answer's member of the same name replaces it. On an error, or when that member is missing, the
  // text stays as it was; the missing member still counts as success.
  base::Status Exchange(const char* command, RawJson& record) {
    base::Status raw;
    const std::string req =
        Request(command, [&](Writer& w) { raw = json::WriteRaw(w, record.text); });
    if (!raw) return raw;
    rapidjson::Document doc;
    if (auto st = Ask(req, doc); !st) return st;
    if (const rapidjson::Value* v = json::Member(doc, command)) record.text = json::Serialize(*v);
    return {};
  }

  base::Result<std::string> Export(const char* command, std::string_view name) {
    rapidjson::Document doc;
    if (auto st = Ask(Request(command, [&](Writer& w) { json::WriteString(w, name); }), doc); !st) {
      return base::Fail(st.error());
    }
    // Preset names are map keys: matched exactly.
    const rapidjson::Value* presets = Path(doc, {command, "presets"});
    // Looping over the members compares names byte for byte, where json::Member ignores case: with
    // both mine and Mine present, asking for Mine must not return the first. A preset that is not
    // found ends in the empty-answer error below.
    if (presets && presets->IsObject()) {
      for (const auto& m : presets->GetObject()) {
        if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == name) {
          return json::Serialize(m.value);
        }
      }
    }
    return base::Fail(ErrEmptyAnswer());
  }

  std::unique_ptr<procloader::Client> c_;
};

}  // namespace

base::Result<std::unique_ptr<Client>> NewClient(procloader::Instance& instance) {
  auto c = instance.NewClient();
  if (!c) return base::Fail(c.error());
  // The result holds a unique_ptr, so it is moved out and the wrapper becomes the sole owner.
  return WrapClient(std::move(*c));
}

std::unique_ptr<Client> WrapClient(std::unique_ptr<procloader::Client> library_client) {
  return std::make_unique<client>(std::move(library_client));
}

}  // namespace commands
