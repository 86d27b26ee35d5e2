// Golden files of the parameter-description tests: a whole written document compared with
// the file kept in testdata/. With VARS_UPDATE_GOLDEN set the file is rewritten instead
// (review the change before committing it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/base/file.h"

namespace castplug::vars::testing {

inline std::string ReadTestFile(const std::string& name) {
  auto read = base::ReadWholeFile(std::string(VARS_TESTDATA) + "/" + name);
  EXPECT_TRUE(read.has_value()) << name;
  return read.value_or(std::string());
}

inline void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(VARS_TESTDATA) + "/" + name;
  if (std::getenv("VARS_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text << "\n";
    return;
  }
  EXPECT_EQ(ReadTestFile(name), text + "\n") << "golden file " << path;
}

}  // namespace castplug::vars::testing
