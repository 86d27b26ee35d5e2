// Logging set up and used by a static constructor, before main and before the
// bridge's own globals of other translation units may have been constructed.
#include <gtest/gtest.h>

#include "tools/plog/log.h"

namespace {

const bool g_set_up_early = [] {
  plog::Init(4);
  plog::InitModulesSeverity();
  plog::Info("logged from a static constructor");
  return true;
}();

TEST(PlogStaticInit, SetUpDuringStaticInitialisationWorks) {
  EXPECT_TRUE(g_set_up_early);
  EXPECT_EQ(plog::GetSeverity(), 4);
}

}  // namespace
