/*
 * Runs the JSON exchange against two loaded sub-plug-ins and compares the result text, the success
 * flag and the captured log. The fixture loads both for each test: plugins_[0] has settings and
 * answers real commands, while plugins_[1] sends back the text a test hands it, which allows
 * malformed replies. Several tests clear the log just before the exchange they examine, so that
 * earlier lines do not count.
 */
#include "castplug/subplug/plugin_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "castplug/subplug/plugin_registry.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

using testing::LogCount;
using testing::StartLogCapture;

// The order of the loaded names matters, since the tests pick a sub-plug-in by its index. A failed
// ASSERT in SetUp makes GoogleTest skip the test body, so the tests can rely on both entries.
class PluginJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLogCapture();
    for (const char* short_name : {"kantar", "kantar_echo"}) {
      auto plugin = std::make_shared<CHostedPlugin>(short_name, TextMap{}, host_.record());
      ASSERT_TRUE(plugin->LoadPluginLibrary(std::string("kelmor.") + short_name + ".so",
                                            CastplugDirectory()));
      ASSERT_TRUE(plugin->CreateInstance("a", "b", "c", "d", u"", 64));
      plugins_.push_back(plugin);
    }
  }

  // The echo stand-in answers {"get":{"raw":<text>}} with the text as it is.
  PluginJsonAnswer Raw(const std::string& answer) {
    auto client = plugins_[1]->NewClient();
    JsonDocument value(rapidjson::kObjectType);
    value.AddMember("raw", JsonValue(answer.c_str(), value.GetAllocator()), value.GetAllocator());
    return ExchangeJsonWithPlugin(*client, "get", value);
  }

  // Declared before plugins_ and so destroyed after them, since the sub-plug-ins were given its
  // record.
  pluginhost::PluginHost host_;
  std::vector<std::shared_ptr<CHostedPlugin>> plugins_;
};

// The first row shows the writer's limit on decimals: 0.12345678901234567 comes back with 13
// places. Rows with "set" or "Get" fail because the command sent is "get"; a password in such a
// reply is masked before it is quoted. The last row starts with a UTF-8 byte order mark, which is
// skipped.
TEST_F(PluginJsonTest, AnswersByTheirFirstMember) {
  const std::string hidden = kPasswordHidden;
  struct Case {
    std::string answer;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"get":{"level":0.12345678901234567,"on":true}})", true,
       R"({"level":0.1234567890123,"on":true})"},
      {R"({"get":[1,2]})", true, "[1,2]"},
      {R"({"OK":false,"get":1})", true, ""},
      {R"({"ERROR":"no such member"})", false, "no such member"},
      {R"({"ERROR":{"message":"bad value","code":3}})", false, "bad value"},
      {R"({"ERROR":{"code":3}})", false, ""},
      {R"({"ERROR":7})", false, ""},
      {R"({"set":{"on":true}})", false, R"(bad plugin answer: {"set":{"on":true}})"},
      {R"({"Get":1})", false, R"(bad plugin answer: {"Get":1})"},
      {R"({"set":{"password":"hunter2","on":1}})", false,
       R"(bad plugin answer: {"set":{"password":")" + hidden + R"(","on":1}})"},
      {"", false, "ProcessJson parse error: The document is empty."},
      {"nonsense", false, "ProcessJson parse error: Invalid value."},
      {R"({"OK":1} {"OK":1})", false,
       "ProcessJson parse error: The document root must not be followed by other values."},
      {"\xEF\xBB\xBF{\"get\":5}", true, "5"},
  };
  for (const Case& c : cases) {
    PluginJsonAnswer a = Raw(c.answer);
    EXPECT_EQ(a.ok, c.ok) << c.answer;
    EXPECT_EQ(a.text, c.text) << c.answer;
  }
}

// An answer that parses but is not an object with a member is read like one that does not
// parse: the same failure text and the same log line.
TEST_F(PluginJsonTest, AnswersThatAreNotANonEmptyObject) {
  // Each of these parses, so the parser leaves no error text and the shape check supplies it. The
  // log quotes the answer as written, even the blanks of " { } ".
  for (const char* answer : {"[1]", "null", R"("str")", "{}", " { } ", "5"}) {
    testing::ClearLog();
    PluginJsonAnswer a = Raw(answer);
    EXPECT_FALSE(a.ok) << answer;
    EXPECT_EQ(a.text, "ProcessJson parse error: not a non-empty JSON object") << answer;
    EXPECT_EQ(testing::LogLinesWith(std::string("  message was: ") + answer).size(), 1u) << answer;
  }
}

// With "null" as the member the echo gives no text back, and the empty text fails in the parser
// like any other unreadable answer.
TEST_F(PluginJsonTest, NoAnswerIsAnEmptyDocument) {
  auto client = plugins_[1]->NewClient();
  JsonDocument value(rapidjson::kObjectType);
  value.AddMember("null", true, value.GetAllocator());
  PluginJsonAnswer a = ExchangeJsonWithPlugin(*client, "get", value);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "ProcessJson parse error: The document is empty.");
}

// Infinity has no JSON form, so the writer refuses it and the exchange returns before Request. The
// log is cleared after the client exists, so the two zero counts cover the exchange alone.
TEST_F(PluginJsonTest, ANonFiniteValueNeverReachesTheSubPlugin) {
  auto client = plugins_[0]->NewClient();
  JsonDocument value(rapidjson::kObjectType);
  value.AddMember("level", std::numeric_limits<double>::infinity(), value.GetAllocator());
  testing::ClearLog();
  PluginJsonAnswer a = ExchangeJsonWithPlugin(*client, "set", value);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "failed create request for set");
  EXPECT_EQ(LogCount("ProcessJson"), 0u);
  EXPECT_EQ(LogCount("NewClient"), 0u);
}

// A sub-plug-in's answer is taken up to kMaxPluginAnswerBytes; a longer one is refused with
// the sub-plug-in named, and the next answer is read again.
TEST_F(PluginJsonTest, AnswersPastTheLimitAreRefused) {
  auto client = plugins_[1]->NewClient();
  client->name = "e";
  // Builds an answer of exactly the given size: head is 8 bytes and the closing quote and brace 2,
  // so 100 bytes take 90 x's. Below 10 bytes the unsigned subtraction would wrap.
  auto answer_of = [&](size_t bytes) {
    const std::string head = R"({"get":")";
    const std::string text = head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    JsonDocument value(rapidjson::kObjectType);
    value.AddMember("raw", JsonValue(text.c_str(), value.GetAllocator()), value.GetAllocator());
    return ExchangeJsonWithPlugin(*client, "get", value);
  };
  // The limit itself is accepted. Without {"get": and the last brace, 8 bytes together, the quoted
  // value is left: 8388608 - 8 = 8388600.
  const PluginJsonAnswer at_limit = answer_of(kMaxPluginAnswerBytes);
  EXPECT_TRUE(at_limit.ok);
  EXPECT_EQ(at_limit.text.size(), kMaxPluginAnswerBytes - 8);  // the value, quoted
  const PluginJsonAnswer past = answer_of(kMaxPluginAnswerBytes + 1);
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.text, "ProcessJson answer of sub-plug-in e larger than 8388608 bytes, refused");
  EXPECT_EQ(LogCount("Sub-plug-in e answered get with more than 8388608 bytes: refused"), 1u);
  // A refusal does not stick: the same client reads a short answer next, and its too-large flag is
  // down again.
  EXPECT_TRUE(answer_of(100).ok);
  EXPECT_FALSE(client->answer_too_large());
}

TEST_F(PluginJsonTest, CommandsOfARealSubPlugin) {
  auto client = plugins_[0]->NewClient();
  // A default document holds null, so the request is {"get":null}.
  JsonDocument null_value;
  PluginJsonAnswer get = ExchangeJsonWithPlugin(*client, "get", null_value);
  EXPECT_TRUE(get.ok);
  EXPECT_EQ(get.text, R"({"on":true,"level":-40.0,"station":"none","password":"secret"})");

  JsonDocument set;
  ASSERT_TRUE(JsonParse(R"({"station":"RADIO1","level":-30})", set));
  EXPECT_TRUE(ExchangeJsonWithPlugin(*client, "set", set).ok);
  EXPECT_NE(ExchangeJsonWithPlugin(*client, "get", null_value).text.find(R"("station":"RADIO1")"),
            std::string::npos);

  JsonDocument bad;
  ASSERT_TRUE(JsonParse(R"({"volume":1})", bad));
  PluginJsonAnswer refused = ExchangeJsonWithPlugin(*client, "set", bad);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "bad member volume");

  PluginJsonAnswer info = ExchangeJsonWithPlugin(*client, "_info", null_value);
  EXPECT_TRUE(info.ok);
  EXPECT_NE(info.text.find(R"("name":"kantar")"), std::string::npos) << info.text;

  PluginJsonAnswer unknown = ExchangeJsonWithPlugin(*client, "reboot", null_value);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "unknown command reboot");
}

// An answer may hold settings: what reaches the log is masked, parsed or not, and bounded.
TEST_F(PluginJsonTest, UnreadableAnswersAreLoggedMasked) {
  const std::string m = std::string("\"") + kPasswordHidden + "\"";
  struct Case {
    std::string answer;
    std::string logged;
  } cases[] = {
      {R"({"password":"hunter2")", "{\"password\":" + m},
      {R"({"x":1,"sshprivkey":"-----BEGIN KEY" )", "{\"x\":1,\"sshprivkey\":" + m + " "},
      {R"({"pass\u0077ord":"hunter2",})", "{\"pass\\u0077ord\":" + m + ",}"},
      {R"({"password":12345,)", "{\"password\":" + m + ","},
      {R"({"password":{"v":"hunter2"})", "{\"password\":" + m},
      {R"([{"password":"hunter2"}])", "[{\"password\":" + m + "}]"},
  };
  for (const Case& c : cases) {
    testing::ClearLog();
    EXPECT_FALSE(Raw(c.answer).ok) << c.answer;
    auto lines = testing::LogLinesWith("  message was: ");
    ASSERT_EQ(lines.size(), 1u) << c.answer;
    EXPECT_TRUE(lines[0].ends_with("  message was: " + c.logged)) << lines[0];
  }

  const std::string secret = "SECRET-AT-THE-END";
  // The 4000 blanks push the password far into the text, so the log line must be cut, shown by
  // "...", before reaching it.
  const std::string answer =
      "{\"settings\":{" + std::string(4000, ' ') + "\"password\":\"" + secret + "\"";
  testing::ClearLog();
  PluginJsonAnswer a = Raw(answer);
  EXPECT_FALSE(a.ok);
  auto lines = testing::LogLinesWith("  message was: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(secret), std::string::npos);
  EXPECT_LT(lines[0].size(), kPluginAnswerQuoteLimit + 64);
  EXPECT_NE(lines[0].find("..."), std::string::npos);

  // This one is well formed but answers another command, so the bound is checked on the returned
  // text instead of the log.
  const std::string big = "{\"set\":{\"list\":\"" + std::string(4000, 'x') + "\"}}";
  PluginJsonAnswer bad = Raw(big);
  EXPECT_FALSE(bad.ok);
  EXPECT_LT(bad.text.size(), kPluginAnswerQuoteLimit + 64);
  EXPECT_TRUE(bad.text.starts_with("bad plugin answer: {\"set\":{\"list\":\"xxx"));
}

}  // namespace
}  // namespace castplug
