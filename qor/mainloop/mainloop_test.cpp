#include "qor/mainloop/mainloop.h"

#include <gtest/gtest.h>

namespace qor::mainloop {
namespace {

TEST(RemoteOverride, TableOfCases) {
  struct Case {
    const char* value;
    bool set, enable;
    std::string address;
    uint32_t port;
  };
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

}  // namespace
}  // namespace qor::mainloop
