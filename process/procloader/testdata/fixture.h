// Test-side access to the fixture library's steering exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "process/dynlib/dynlib.h"
#include "process/procloader/procloader.h"

namespace fixture {

// Steers one fixture library and reads what it recorded. The dynamic loader keeps one copy per
// file, so these exports see the same state that calls through the binding change. Two Controls on
// one file share that state, and creating or destroying either clears it.
class Control {
 public:
  // `path` is the fixture file; `library` the same without ".so", as a Config wants it.
  explicit Control(std::string path) : path_(std::move(path)) {
    auto st = lib_.Load(path_);
    // A constructor cannot use the ASSERT macros, so the failure is recorded and the code runs on.
    if (!st) ADD_FAILURE() << st.error().Message();
    reset_ = reinterpret_cast<void (*)()>(lib_.MustSymbol("fx_test_reset"));
    set_ = reinterpret_cast<void (*)(const char*, int64_t)>(lib_.MustSymbol("fx_test_set"));
    get_ = reinterpret_cast<int64_t (*)(const char*)>(lib_.MustSymbol("fx_test_get"));
    set_text_ =
        reinterpret_cast<void (*)(const char*, const char*)>(lib_.MustSymbol("fx_test_set_text"));
    text_ = reinterpret_cast<void (*)(const char*, char*, size_t)>(lib_.MustSymbol("fx_test_text"));
    log_ = reinterpret_cast<void (*)(int32_t, const char*)>(lib_.MustSymbol("fx_test_log"));
    pm_ = reinterpret_cast<void (*)(const char*, const char*, const char*)>(
        lib_.MustSymbol("fx_test_pm_call"));
    // An earlier test may have left switches or counters in a library that is still loaded.
    reset_();
  }
  ~Control() { reset_(); }

  procloader::Config config() const {
    // Cuts the three characters of ".so", because the binding appends them again.
    return procloader::Config{"Fixture", path_.substr(0, path_.size() - 3), "fx_", "fx"};
  }
  void Reset() { reset_(); }
  void Set(const char* key, int64_t v = 1) { set_(key, v); }
  int64_t Get(const char* key) { return get_(key); }
  void SetText(const char* key, const char* v) { set_text_(key, v); }
  std::string Text(const char* key) {
    char buf[4096];
    // Longer texts are cut to 4095 characters.
    text_(key, buf, sizeof buf);
    return buf;
  }
  void Log(int32_t severity, const char* text) { log_(severity, text); }
  std::string Preset(const char* op, const char* a = "", const char* b = "") {
    // The answer comes back through the recorded text, as the export returns nothing.
    pm_(op, a, b);
    return Text("pm_result");
  }

 private:
  std::string path_;
  dynlib::Library lib_;
  void (*reset_)();
  void (*set_)(const char*, int64_t);
  int64_t (*get_)(const char*);
  void (*set_text_)(const char*, const char*);
  void (*text_)(const char*, char*, size_t);
  void (*log_)(int32_t, const char*);
  void (*pm_)(const char*, const char*, const char*);
};

}  // namespace fixture
