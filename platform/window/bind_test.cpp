/*
 * Checks how callables are bound to names the page can call, and how the data folder is chosen.
 * The binding tests register functions on a RunningHeadless window, start it, then pass a name and
 * a JSON array of arguments to Call, which yields a status and a JSON text. Status 0 carries the
 * result and -1 carries the error message as a JSON string. The folder tests feed candidate paths
 * straight to DataFolderFrom and DataFolder and compare what comes out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "platform/window/test_window.h"

namespace webview {
namespace {

// Sent both ways through kJsonFields. The "point" rows below show that member names match whatever
// their case, that an unlisted member is skipped, and that an empty optional is written as null.
struct Point {
  int X = 0;
  std::string Label;
  std::optional<std::vector<int>> Tags;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("X", &Point::X), json::F("Label", &Point::Label), json::F("Tags", &Point::Tags));
};

TEST(BindTest, RefusesWhatCanNotBeBound) {
  RunningHeadless h;
  auto not_function = h.window->Bind("a", 5);
  ASSERT_FALSE(not_function);
  EXPECT_EQ(not_function.error().Message(), "only functions can be bound");

  auto three = h.window->Bind("b", [] { return std::tuple<int, int, int>{1, 2, 3}; });
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(), "function may only return a value or a value+error");
  // A refused Bind must leave no trace, so neither "a" nor "b" may be registered with the kit.
  EXPECT_TRUE(h.kit->Page().BoundNames().empty());
}

struct Case {
  const char* name;
  const char* args;
  int status;
  // JSON text, so an expected string carries its own quotes. Null means that just the start of the
  // error is compared.
  const char* value;
};

TEST(BindTest, ArgumentsAndResults) {
  RunningHeadless h;
  ASSERT_TRUE(h.window->Bind("add", [](int a, int b) { return a + b; }));
  // Variadic takes zero or more trailing arguments: ["x",1,2] gives head "x", then ",1" and ",2",
  // so "x,1,2". With [] even head is missing, which is a mismatch.
  ASSERT_TRUE(h.window->Bind("join", [](std::string head, Variadic<int> rest) {
    for (int v : rest.values) head += "," + std::to_string(v);
    return head;
  }));
  // A Status has no value to hand over, so success reaches the page as null.
  ASSERT_TRUE(h.window->Bind("check", [](bool fail) -> base::Status {
    if (fail) return base::Fail(base::Error::New("boom"));
    return {};
  }));
  ASSERT_TRUE(h.window->Bind("half", [](int v) -> base::Result<int> {
    if (v % 2) return base::Fail(base::Error::New("odd"));
    return v / 2;
  }));
  // The second element decides the outcome: 5 comes with nullopt and resolves to 5, while -5 comes
  // with an error, which is reported in place of the value.
  ASSERT_TRUE(h.window->Bind("pair", [](int v) {
    return std::tuple<int, std::optional<base::Error>>{
        v, v < 0 ? std::optional(base::Error::New("negative")) : std::nullopt};
  }));
  // Bind accepts this because there are two results; that the second is no error type shows up
  // when the function is called.
  ASSERT_TRUE(h.window->Bind("notError", [] { return std::tuple<int, std::string>{1, "x"}; }));
  ASSERT_TRUE(h.window->Bind("nothing", [](std::string) {}));
  ASSERT_TRUE(h.window->Bind("point", [](Point p) {
    p.X += 1;
    return p;
  }));
  // JSON has no form for NaN, so the failure comes from encoding the result, after the function
  // itself has succeeded.
  ASSERT_TRUE(h.window->Bind("nan", [] { return std::nan(""); }));
  // RawJson accepts an argument of whatever JSON type, so an array and an object together count as
  // 2.
  ASSERT_TRUE(
      h.window->Bind("count", [](Variadic<json::RawJson> all) { return all.values.size(); }));
  h.Start();

  const Case cases[] = {
      {"add", "[1,2]", 0, "3"},
      {"add", "[1]", -1, "\"function arguments mismatch\""},
      {"add", "[1,2,3]", -1, "\"function arguments mismatch\""},
      {"add", "[\"a\",2]", -1, "\"json: cannot decode string into int\""},
      {"add", "[1.5,2]", -1, "\"json: cannot decode number 1.5 into int\""},
      {"add", "[1,", -1, nullptr},
      {"join", "[\"x\"]", 0, "\"x\""},
      {"join", "[\"x\",1,2]", 0, "\"x,1,2\""},
      {"join", "[]", -1, "\"function arguments mismatch\""},
      {"join", "[\"x\",true]", -1, "\"json: cannot decode bool into int\""},
      {"check", "[false]", 0, "null"},
      {"check", "[true]", -1, "\"boom\""},
      {"half", "[4]", 0, "2"},
      {"half", "[3]", -1, "\"odd\""},
      {"pair", "[5]", 0, "5"},
      {"pair", "[-5]", -1, "\"negative\""},
      {"notError", "[]", -1, "\"second return value must be an error\""},
      {"nothing", "[\"a\"]", 0, "null"},
      {"point", "[{\"x\":1,\"LABEL\":\"a\",\"other\":3}]", 0,
       "{\"X\":2,\"Label\":\"a\",\"Tags\":null}"},
      {"point", "[{\"X\":1,\"Tags\":[1]}]", 0, "{\"X\":2,\"Label\":\"\",\"Tags\":[1]}"},
      {"point", "[{\"X\":\"1\"}]", -1, "\"json: cannot decode string into int\""},
      {"nan", "[]", -1, "\"json: unsupported value\""},
      {"count", "[]", 0, "0"},
      {"count", "[[1,\"a\"],{\"k\":null}]", 0, "2"},
      {"missing", "[]", -1, "\"missing is not a function\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    PageReply r = h.Call(c.name, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.value) {
      EXPECT_EQ(r.value, c.value);
    } else {
      // rfind with position 0 tests for a prefix. The leading quote belongs to it because the
      // message is itself a JSON string.
      EXPECT_EQ(r.value.rfind("\"json: ", 0), 0u) << r.value;
    }
  }
}

TEST(BindTest, BoundFunctionsRunOnTheWindowThread) {
  RunningHeadless h;
  std::thread::id seen;
  // seen is written on the window's thread; the test reads it after Call has returned the reply,
  // so the two accesses do not overlap.
  ASSERT_TRUE(h.window->Bind("where", [&] { seen = std::this_thread::get_id(); }));
  h.Start();
  EXPECT_EQ(h.Call("where", "[]").status, 0);
  EXPECT_EQ(seen, h.thread.get_id());
}

TEST(DataFolderTest, FromEnvironmentOrUserDataFolder) {
  const std::string long_path = "/tmp/" + std::string(255, 'a');  // 260 units: too long
  const std::string fits = "/tmp/" + std::string(254, 'a');       // 259 units
  // The rows follow the order of choice: a non-empty env value that fits, then an absolute
  // data_home plus the program name, then .local/share under home. A relative data_home is passed
  // over, and with nothing to go on the result is an error. The env pointers borrow from the
  // strings above, which must outlive the table.
  struct {
    const char* env;
    std::string data_home, home;
    std::string want;  // empty: an error
  } cases[] = {
      {"/tmp/adm1", "", "/home/u", "/tmp/adm1"},
      {fits.c_str(), "", "/home/u", fits},
      {long_path.c_str(), "", "/home/u", "/home/u/.local/share/audiohost"},
      {nullptr, "/data", "/home/u", "/data/audiohost"},
      {"", "relative", "/home/u", "/home/u/.local/share/audiohost"},
      {nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = DataFolderFrom(c.env, "audiohost", c.data_home, c.home);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DataFolderTest, AGivenFolderStandsInForTheVariable) {
  const std::string long_path = "/tmp/" + std::string(255, 'a');  // too long, as above
  EXPECT_EQ(DataFolder("/tmp/adm2").value_or(""), "/tmp/adm2");
  auto fallback = DataFolder(long_path);
  ASSERT_TRUE(fallback);
  // The folder chosen instead depends on the environment of the test run, so the check is just
  // that the overlong path was not used.
  EXPECT_NE(*fallback, long_path);
}

}  // namespace
}  // namespace webview
