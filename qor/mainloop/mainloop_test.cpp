/*
 * Checks how two environment values are parsed and that a restart request does not block. Both
 * parser tests walk a table and trace each row, so a failure names its input. The restart test
 * relies on no main loop having been started here.
 */
#include "qor/mainloop/mainloop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace qor::mainloop {
namespace {

TEST(RemoteOverride, TableOfCases) {
  struct Case {
    const char* value;
    bool set, enable;
    std::string address;
    uint32_t port;
  };
  // Port 0 and an empty address are accepted; 65536, one past the 16-bit range, makes the whole
  // value count as unset.
  const Case cases[] = {
      {nullptr, false, false, "", 0},
      {"", false, false, "", 0},
      {"off", false, false, "", 0},
      {"127.0.0.1:51000", true, true, "127.0.0.1", 51000},
      {"127.0.0.1:0", true, true, "127.0.0.1", 0},
      {":51000", true, true, "", 51000},
      {"[::1]:8080", true, true, "::1", 8080},
      {"127.0.0.1", false, false, "", 0},
      {"127.0.0.1:65536", false, false, "", 0},
      {"127.0.0.1:80x", false, false, "", 0},
      {"127.0.0.1:", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const RemoteOverride o = ParseRemoteOverride(c.value);
    EXPECT_EQ(o.set, c.set);
    EXPECT_EQ(o.enable, c.enable);
    EXPECT_EQ(o.address, c.address);
    EXPECT_EQ(o.port, c.port);
  }
}

TEST(AllowedHosts, TableOfCases) {
  using Names = std::vector<std::string>;
  // Only commas separate: "two words, x" keeps its inner blank, "b,a,b" its order and duplicate.
  const struct {
    const char* value;
    Names names;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"studio", {"studio"}},
      {"studio,desk.example", {"studio", "desk.example"}},
      {"  studio , desk.example  ", {"studio", "desk.example"}},
      {",studio,,desk,", {"studio", "desk"}},
      {" , ,", {}},
      {",", {}},
      {"b,a,b", {"b", "a", "b"}},
      {"two words, x", {"two words", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(ParseAllowedHosts(c.value), c.names);
  }
}

TEST(DoRestartServerWeb, ReturnsAtOnceWithoutADeviceTask) {
  // Nobody receives the request: it must be dropped, not wait for a receiver.
  auto call = std::async(std::launch::async, [] { DoRestartServerWeb(); });
  // wait_for returns as soon as the call ends, so only a blocked call uses up the five seconds.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "DoRestartServerWeb waited for a device task that does not exist";
}

}  // namespace
}  // namespace qor::mainloop
