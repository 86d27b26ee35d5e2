// Per-test folders for the storage tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/base/file.h"

namespace castplug::testing {

struct StorageFolder : testkit::TempDir {
  StorageFolder() : testkit::TempDir("storage") {}
};

// A file that cannot be read gives an empty text, the same as an empty file.
inline std::string ReadText(const std::filesystem::path& path) {
  return base::ReadWholeFile(path.string()).value_or(std::string());
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text can be read back at
  // once.
  std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace castplug::testing
