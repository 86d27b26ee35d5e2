// A small library for the loader's tests: one plain export, and the module path as
// seen from code inside a library.
#include <cstring>
#include <string>

#include "process/dynlib/dynlib.h"

extern "C" __attribute__((visibility("default"))) int dynlib_test_answer() {
  return 42;
}

extern "C" __attribute__((visibility("default"))) void dynlib_test_own_path(char* out,
                                                                            size_t size) {
  const std::string path = dynlib::GetThisLibraryPath();
  std::strncpy(out, path.c_str(), size - 1);
  out[size - 1] = '\0';
}
