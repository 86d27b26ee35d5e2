// Golden files of the parameter-description tests: a whole written document compared with
// the file kept in testdata/. With VARS_UPDATE_GOLDEN set the file is rewritten instead
// (review the change before committing it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace castplug::vars::testing {

inline std::string ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(VARS_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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
