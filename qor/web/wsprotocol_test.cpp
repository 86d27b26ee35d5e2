/*
 * Drives the websocket command protocol without a socket: JSON text is decoded into a request, a
 * session hands it to its handlers, and the answer is read back from a writer that keeps its
 * writes in memory. Login state lives in the session, so tests that ask several questions depend
 * on their order. Time is a plain variable moved forward by the tests, which lets the login waits
 * be checked without sleeping. One throttle can serve several short-lived sessions, as a server's
 * does for its connections. Many expected answers are whole strings, so member order and spacing
 * are checked too.
 */
#include "qor/web/wsprotocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "qor/web/test_fakes.h"
#include "tools/base/format.h"
#include "tools/plog/log.h"

namespace qor {
namespace {

using testing::FakeDevices;
using testing::FakeGate;

struct RecordingWriter final : WsWriter {
  std::vector<std::string> written;
  int fail_next = 0;
  base::Error failure = base::Error::New("broken pipe");
  // The text is recorded before the failure is decided, so a failed write also counts in
  // `written`: with fail_next = 1, a question that is answered again after the failure leaves two
  // entries.
  base::Status WriteData(const std::string& json) override {
    written.push_back(json);
    if (fail_next > 0) {
      --fail_next;
      return base::Fail(failure);
    }
    return {};
  }
};

struct Fixture {
  RecordingWriter writer;
  process::ProcessCommandsClient conn;
  std::shared_ptr<AppCommands> app =
      std::make_shared<AppCommands>([] { return std::string(R"({"AdminPassword":"hidden"})"); },
                                    [] { return std::string(R"({"WebHTTPPort":51000})"); });
  FakeDevices devices;
  std::chrono::steady_clock::time_point now{};  // the session's clock, moved by the test
  LoginThrottle* throttle = nullptr;            // the server's, shared by its connections
  std::string peer = "127.0.0.1";
  // Returns the last text written for this question, so when a failed write is followed by another
  // answer, the caller sees the later one.
  std::string Ask(std::string_view text, const AdminGate* gate = nullptr) {
    // The session is built at the first question. Its gate, throttle and peer are fixed then: a
    // gate passed to a later call has no effect, and `throttle` and `peer` must be set before the
    // first one.
    if (!session)
      session.emplace(
          writer, conn, std::vector<WsCommandHandler*>{app.get(), &devices}, gate,
          [this] { return now; }, throttle, peer);
    auto req = DecodeProcessCmd(text);
    EXPECT_TRUE(req) << text;
    // Drops the answers to earlier questions, so that the sizes and indexes the tests look at
    // belong to this request alone.
    writer.written.clear();
    session->Analyze({}, *req);
    EXPECT_FALSE(writer.written.empty());
    return writer.written.empty() ? "" : writer.written.back();
  }
  // Declared last so that it is destroyed first: it was built from the writer, the connection and
  // the handlers above, and its clock reads `now` through the fixture.
  std::optional<WsSession> session;
};

// Member names match in any case, a missing RefId reads as 0 and missing Data as the text null.
// Data is written anew rather than cut from the input, so [1, "a"] comes back without its blank.
TEST(WsProtocol, DecodesRequestsWithoutRegardToCase) {
  struct Case {
    std::string_view text;
    int64_t ref;
    std::string cmd, data;
  } cases[] = {
      {R"({"RefId":5,"Cmd":"X","Data":null})", 5, "X", "null"},
      {R"({"refid":6,"cmd":"Y","data":{"Idx":1}})", 6, "Y", R"({"Idx":1})"},
      {R"({"RefID":7,"Cmd":"Z"})", 7, "Z", "null"},
      {R"({"Cmd":"W","Data":[1, "a"]})", 0, "W", R"([1,"a"])"},
      {"null", 0, "", "null"},
      {" null\n", 0, "", "null"},
  };
  for (const Case& c : cases) {
    auto r = DecodeProcessCmd(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->RefId, c.ref);
    EXPECT_EQ(r->Cmd, c.cmd);
    EXPECT_EQ(r->Data, c.data);
  }
  // A lone null, even with blanks around it, is an empty request, but a cut-off or doubled one is
  // an error, as are other scalars, arrays and members of the wrong type.
  for (std::string_view bad :
       {"not json", "[1]", R"({"RefId":"x"})", R"({"Cmd":5})", "", "nul", "null null", "0"}) {
    EXPECT_FALSE(DecodeProcessCmd(bad)) << bad;
  }
}

// Deep texts of each kind, far past the bound, decoded and answered on a thread with the
// default stack: each is refused with an error and nothing recurses on it.
TEST(WsProtocol, DeepRequestsAreRefusedWithoutRecursion) {
  // The innermost element is left empty. For the object forms that makes the text invalid at its
  // centre, so the depth refusal must come before the parser reaches it.
  auto nest = [](std::string_view open, std::string_view close, size_t depth) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()));
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name, text;
    bool refused;
  };
  // The envelope object counts as one level itself, so kMaxRequestDepth - 1 arrays inside it just
  // reach the bound and one more array passes it.
  const std::vector<Case> cases = {
      {"array 200000", R"({"Cmd":"X","Data":)" + nest("[", "]", 200000) + "}", true},
      {"object 200000", R"({"Cmd":"X","Data":)" + nest(R"({"a":)", "}", 200000) + "}", true},
      {"envelope 200000", nest(R"({"Cmd":"X","Data":)", "}", 200000), true},
      {"unclosed 200000", R"({"Cmd":"X","Data":)" + std::string(200000, '['), true},
      {"at the bound", R"({"Cmd":"X","Data":)" + nest("[", "]", kMaxRequestDepth - 1) + "}", false},
      {"past the bound", R"({"Cmd":"X","Data":)" + nest("[", "]", kMaxRequestDepth) + "}", true},
  };
  for (const Case& c : cases) {
    std::string answer;
    bool decoded = false;
    std::thread([&] {
      Fixture f;
      auto req = DecodeProcessCmd(c.text);
      // Carried out of the thread and asserted after the join, because a fatal assertion inside
      // the lambda would leave only the lambda, not the test.
      decoded = req.has_value();
      if (!req) return;
      EXPECT_EQ(!req->Refusal.empty(), c.refused) << c.name;
      f.writer.written.clear();
      f.session.emplace(f.writer, f.conn, std::vector<WsCommandHandler*>{f.app.get(), &f.devices},
                        nullptr);
      f.session->Analyze({}, *req);
      answer = f.writer.written.empty() ? "" : f.writer.written.back();
    }).join();
    ASSERT_TRUE(decoded) << c.name;
    if (c.refused) {
      // The refusal is answered with RefID 0 and an empty Cmd although the text names "X": nothing
      // of a refused envelope is kept.
      EXPECT_EQ(answer, EncodeAnswer(0, "", std::nullopt,
                                     base::Format("invalid request: nested deeper than %d levels",
                                                  kMaxRequestDepth)))
          << c.name;
    } else {
      // A request at the bound gets as far as the command lookup, where "X" is unknown to both
      // handlers. That error shows it was not stopped for its depth.
      EXPECT_NE(answer.find("command not found"), std::string::npos) << c.name;
    }
  }
}

// A parse that would pass its memory bound is refused as a request, never a crash; one
// within the bound decodes.
TEST(WsProtocol, ParseMemoryIsBounded) {
  // About 200 KB of text: 100,000 zeros and 99,999 commas. Its parse still does not fit in 1 MiB,
  // since each small number costs far more in memory than its two characters.
  std::string zeros = R"({"Cmd":"X","Data":[)";
  for (int i = 0; i < 100000; ++i) zeros += i == 0 ? "0" : ",0";
  zeros += "]}";
  // The opposite mix: 2000 strings of 500 letters, about 1 MB of text, where the characters
  // themselves outgrow a limit of 512 KiB.
  std::string strings = R"({"Cmd":"X","Data":[)";
  for (int i = 0; i < 2000; ++i) strings += (i == 0 ? "\"" : ",\"") + std::string(500, 'a') + "\"";
  strings += "]}";
  struct Case {
    std::string name;
    const std::string* text;
    size_t limit;
    bool refused;
  } cases[] = {
      {"zeros, 1 MiB", &zeros, 1u << 20, true},
      {"zeros, 8 MiB", &zeros, 8u << 20, false},
      {"strings, 512 KiB", &strings, 512u << 10, true},
      {"strings, 4 MiB", &strings, 4u << 20, false},
  };
  for (const Case& c : cases) {
    auto req = DecodeProcessCmd(*c.text, c.limit);
    ASSERT_TRUE(req) << c.name;
    if (c.refused) {
      EXPECT_EQ(req->Refusal, "invalid request: too large to decode") << c.name;
      EXPECT_TRUE(req->Cmd.empty()) << c.name;
    } else {
      EXPECT_EQ(req->Refusal, "") << c.name;
      EXPECT_EQ(req->Cmd, "X") << c.name;
      // The 19 characters are the envelope: 18 for {"Cmd":"X","Data": and one for the closing
      // brace. The rest must come through at its full length.
      EXPECT_EQ(req->Data.size() + 19, c.text->size()) << c.name;
    }
  }
}

// Answers spell the member RefID whatever the request used, and echo Cmd as it was sent. Command
// names, unlike member names, are matched with regard to case: getallparameters is not found. A
// device's reply to SendCommand travels as a quoted string, not as a nested object.
TEST(WsProtocol, AnswersInMemberOrder) {
  Fixture f;
  struct Case {
    std::string_view request, answer;
  } cases[] = {
      {R"({"RefId":5,"Cmd":"Unknown","Data":null})",
       R"({"RefID":5,"Cmd":"Unknown","Data":null,"Error":"command not found"})"},
      {R"({"refid":3,"Cmd":"getallparameters"})",
       R"({"RefID":3,"Cmd":"getallparameters","Data":null,"Error":"command not found"})"},
      {R"({"Cmd":"","Data":null})",
       R"({"RefID":0,"Cmd":"","Data":null,"Error":"Invalid JSON: data missing cmd"})"},
      {R"({"RefId":1})",
       R"({"RefID":1,"Cmd":"","Data":null,"Error":"Invalid JSON: data missing cmd"})"},
      {"null", R"({"RefID":0,"Cmd":"","Data":null,"Error":"Invalid JSON: data missing cmd"})"},
      {R"({"RefId":7,"Cmd":"GetAllParameters","Data":null})",
       R"({"RefID":7,"Cmd":"GetAllParameters","Data":{"Parameters":{"AdminPassword":"hidden"},)"
       R"("DeviceParameters":{"WebHTTPPort":51000},"Error":""},"Error":""})"},
      {R"({"RefId":8,"Cmd":"GetCurrentDevice","Data":"ignored"})",
       R"({"RefID":8,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})"},
      {R"({"RefId":9,"Cmd":"SendCommand"})",
       R"({"RefID":9,"Cmd":"SendCommand","Data":null,"Error":"SendCommand: invalid data"})"},
      {R"({"RefId":10,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{}"}})",
       R"({"RefID":10,"Cmd":"SendCommand","Data":"{\"get\":{}}","Error":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Ask(c.request), c.answer) << c.request;
}

TEST(WsProtocol, FailedWritesAnswerTheErrorThenFallBack) {
  Fixture f;
  // The first write fails, so the same answer is sent again with its Data kept and the write's
  // error text in Error.
  f.writer.fail_next = 1;
  f.Ask(R"({"RefId":2,"Cmd":"GetCurrentDevice"})");
  ASSERT_EQ(f.writer.written.size(), 2u);
  EXPECT_EQ(f.writer.written[1],
            R"({"RefID":2,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":"broken pipe"})");
  // Both the answer and its error form fail. The third write is a fixed text without RefID or Cmd.
  f.writer.fail_next = 2;
  f.Ask(R"({"RefId":3,"Cmd":"GetCurrentDevice"})");
  ASSERT_EQ(f.writer.written.size(), 3u);
  EXPECT_EQ(f.writer.written[2], R"({"Error":"Invalid JSON data"})");
  // A closed connection: dropped without a second answer.
  f.writer.fail_next = 1;
  f.writer.failure = ErrConnClosed();
  f.Ask(R"({"RefId":4,"Cmd":"GetCurrentDevice"})");
  EXPECT_EQ(f.writer.written.size(), 1u);
}

TEST(WsProtocol, LoginRuleWithAdministratorPassword) {
  // Declared before the fixture, so the gate outlives the session that is given its address.
  FakeGate gate("pw");
  Fixture f;
  const std::string set_name =
      R"({"RefId":1,"Cmd":"SetProcessorName","Data":{"Idx":0,"Name":"x"}})";
  const std::string refused =
      R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":"login required"})";
  EXPECT_EQ(f.Ask(set_name, &gate), refused);
  // SendCommand is judged by the command inside it: "set" needs a login, while "change" below
  // passes without one.
  EXPECT_EQ(
      f.Ask(R"({"RefId":2,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"set\":{\"a\":1}}"}})"),
      R"({"RefID":2,"Cmd":"SendCommand","Data":null,"Error":"login required"})");
  EXPECT_EQ(f.Ask(R"({"RefId":3,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"change\":{}}"}})"),
            R"({"RefID":3,"Cmd":"SendCommand","Data":"{\"get\":{}}","Error":""})");
  EXPECT_EQ(f.Ask(R"({"RefId":4,"Cmd":"CheckAdmin","Data":"wrong"})"),
            R"({"RefID":4,"Cmd":"CheckAdmin","Data":null,"Error":"invalid admin password"})");
  EXPECT_FALSE(f.session->LoggedIn());
  EXPECT_EQ(f.Ask(set_name), refused);
  // Moves past the one second that a first failed login costs, so no wait can decide the next
  // answer.
  f.now += std::chrono::seconds(1);
  // The password may come as a bare string, as in the wrong try above, or as an object with a
  // password member.
  EXPECT_EQ(f.Ask(R"({"RefId":5,"Cmd":"CheckAdmin","Data":{"password":"pw"}})"),
            R"({"RefID":5,"Cmd":"CheckAdmin","Data":null,"Error":""})");
  EXPECT_TRUE(f.session->LoggedIn());
  EXPECT_EQ(f.Ask(set_name), R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":""})");
  // The answers never carry the password.
  for (const auto& w : f.writer.written) EXPECT_EQ(w.find("\"pw\""), std::string::npos);

  // Without a password the remote socket is open, as before.
  FakeGate open("");
  // A second fixture is needed because the first session keeps its gate and is already logged in.
  Fixture g;
  EXPECT_EQ(g.Ask(set_name, &open),
            R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":""})");
}

// Refused logins make the peer address wait before the next try (1 s, 2 s, 4 s ... up to
// 32 s); tries inside the wait are refused without looking at the password; a good login
// ends the series. The count belongs to the address, not the connection: a new connection
// per guess waits the same. Past a few failures in a row from any addresses the whole
// server waits. The log has one line per report period, with a count of the rest.
TEST(WsProtocol, FailedLoginsAreThrottledPerAddressAndServerAcrossReconnects) {
  FakeGate gate("pw");
  std::chrono::steady_clock::time_point now{};
  LoginThrottle throttle([&] { return now; });
  plog::Init(4);
  // Each guess on a new connection, from the given address.
  auto login = [&](const char* pw, std::string peer = "127.0.0.1") {
    Fixture f;
    f.throttle = &throttle;
    f.peer = std::move(peer);
    f.now = now;
    return f.Ask(std::string(R"({"RefId":1,"Cmd":"CheckAdmin","Data":")") + pw + R"("})", &gate);
  };
  const std::string bad =
      R"({"RefID":1,"Cmd":"CheckAdmin","Data":null,"Error":"invalid admin password"})";
  const std::string ok = R"({"RefID":1,"Cmd":"CheckAdmin","Data":null,"Error":""})";
  auto wait = [](int s) {
    return R"({"RefID":1,"Cmd":"CheckAdmin","Data":null,"Error":"too many failed logins: try again in )" +
           std::to_string(s) + R"( s"})";
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(login("a"), bad);
  EXPECT_EQ(login("pw"), wait(1));  // the right password too, inside the wait
  // One millisecond of the wait is left and is reported as 1 s: the remainder is rounded up, so
  // the page is not told 0 s.
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(login("pw"), wait(1));
  now += std::chrono::milliseconds(1);
  // Tries refused inside the wait neither extended it nor counted: "b" is the second failure and
  // earns 2 s, not more.
  EXPECT_EQ(login("b"), bad);
  EXPECT_EQ(login("c"), wait(2));
  EXPECT_EQ(login("pw", "127.0.0.2"), ok);  // another address, the server still free
  now += std::chrono::seconds(2);
  // The good login from the other address did not clear this one's count: "d" is its third failure
  // and earns 4 s.
  EXPECT_EQ(login("d"), bad);
  EXPECT_EQ(login("e"), wait(4));
  // Steps of 40 s are longer than the longest wait, so each guess is judged on its password and
  // counted.
  for (int i = 0; i < 10; ++i) {  // the wait stops growing at 32 s
    now += std::chrono::seconds(40);
    EXPECT_EQ(login("x"), bad);
  }
  // This address now has 13 failures. With 31 s gone one second is left, which puts the wait at 32
  // s.
  now += std::chrono::seconds(31);
  EXPECT_EQ(login("pw"), wait(1));
  now += std::chrono::seconds(1);
  EXPECT_EQ(login("pw"), ok);
  // A new series starts at 1 s again.
  EXPECT_EQ(login("y"), bad);
  EXPECT_EQ(login("pw"), wait(1));
  now += std::chrono::seconds(1);
  EXPECT_EQ(login("pw"), ok);

  // One guess from each of many addresses: past the free failures the whole server waits,
  // the right password from a fresh address too.
  for (int i = 0; i < kServerFreeFailures; ++i) {
    EXPECT_EQ(login("z", "10.0.0." + std::to_string(i)), bad) << i;
  }
  // The failure after the free ones is still judged, and it starts the server's wait at 1 s; the
  // next one doubles it to 2 s.
  EXPECT_EQ(login("z", "10.0.1.1"), bad);
  EXPECT_EQ(login("pw", "10.0.1.2"), wait(1));
  now += std::chrono::seconds(1);
  EXPECT_EQ(login("z", "10.0.1.3"), bad);
  EXPECT_EQ(login("pw", "10.0.1.4"), wait(2));
  now += std::chrono::seconds(2);
  EXPECT_EQ(login("pw", "10.0.1.5"), ok);

  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARN  Websocket: administrator login refused (invalid admin password) from "
                     "127.0.0.1, 1 in a row; next try in 1 s; 1 refused from 1 addresses"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\"x\""), std::string::npos);  // never the password
  // 21 refusals over 440 s of test time: far fewer lines than refusals.
  size_t lines = 0;
  for (size_t at = log.find("login refused"); at != std::string::npos;
       at = log.find("login refused", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 2u);
  EXPECT_LT(lines, 21u);
}

// The check is a list of what is allowed, so anything doubtful is refused. For SendCommand the
// inner text is examined: one "set" beside a "get" refuses the whole command, and so do an empty
// object, text that is not JSON and missing data.
TEST(WsProtocol, UnloggedAccessTable) {
  struct Case {
    std::string_view cmd, data;
    bool allowed;
  } cases[] = {
      {"GetAllParameters", "null", true},
      {"GetCurrentDevice", "null", true},
      {"GetDeviceParameters", "null", true},
      {"NewClient", R"({"Idx":0})", true},
      {"CloseClient", R"({"Idx":0})", true},
      {"CheckAdmin", R"("x")", true},
      {"SendCommand", R"({"Idx":0,"Cmd":"{\"get\":{\"vu\":null}}"})", true},
      {"SendCommand", R"({"idx":0,"cmd":"{\"change\":{},\"_info\":{}}"})", true},
      {"SendCommand", R"({"Idx":0,"Cmd":"{\"get\":{},\"set\":{}}"})", false},
      {"SendCommand", R"({"Idx":0,"Cmd":"{\"load\":\"p\"}"})", false},
      {"SendCommand", R"({"Idx":0,"Cmd":"not json"})", false},
      {"SendCommand", R"({"Idx":0,"Cmd":"{}"})", false},
      {"SendCommand", "null", false},
      {"SetProcessorName", R"({"Idx":0,"Name":"x"})", false},
      {"SetAllParameters", "{}", false},
      {"setupAdmin", "{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WsSession::AllowedUnlogged(c.cmd, c.data), c.allowed) << c.cmd << " " << c.data;
  }
}

// A notice without data still carries Data as null, and data is passed in as ready JSON text. In
// close texts a known code such as 1000 shows its name, while another code shows the peer's reason
// after a colon.
TEST(WsProtocol, NoticesAndCloseTexts) {
  EXPECT_EQ(EncodeNotice("ReloadDevice"), R"({"Cmd":"ReloadDevice","Data":null})");
  EXPECT_EQ(EncodeNotice("UpdateTheme", JsonString("round_dark")),
            R"({"Cmd":"UpdateTheme","Data":"round_dark"})");
  EXPECT_EQ(CloseErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(CloseErrorText(4000, "bye"), "websocket: close 4000: bye");
}

}  // namespace
}  // namespace qor
