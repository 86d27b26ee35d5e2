// castplug.so as a host sees it: loaded with dlopen, read through its exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "abi/kelmor_plugin.h"

namespace {

// Loads the library once for the whole suite and keeps the descriptor for the tests. The library's
// state, such as log severity and start count, therefore carries over from one test to the next,
// and a test that moves these sets them back.
class Plugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call. RTLD_LOCAL keeps
    // the library's symbols out of the global scope, so they are reached through the handle.
    handle_ = dlopen(CASTPLUG_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto init = reinterpret_cast<PluginInitFn>(dlsym(handle_, "KELMOR_Plugin_Init"));
    ASSERT_NE(init, nullptr);
    d_ = init();
  }
  template <typename T>
  static T Export(const char* name) {
    // dlsym gives null for an unknown name, and nothing checks T against the real signature, so
    // the caller must spell it exactly.
    return reinterpret_cast<T>(dlsym(handle_, name));
  }
  static inline void* handle_ = nullptr;
  static inline const PluginDescriptor* d_ = nullptr;
};

// The callback is a plain function pointer without a context argument, hence the static list. Each
// text is copied into a string, so it may go away after the call.
struct HostLog {
  static inline std::vector<std::pair<int32_t, std::string>> lines;
  static void Callback(int32_t severity, const char* text) { lines.emplace_back(severity, text); }
};

TEST_F(Plugin, GettersReadTheOneRecord) {
  auto init = Export<PluginInitFn>("KELMOR_Plugin_Init");
  EXPECT_EQ(init(), d_);
  EXPECT_EQ(d_->size, 432u);
  EXPECT_EQ(d_->abi_version, 9);
  EXPECT_STREQ(Export<const char* (*)()>("KELMOR_Plugin_GetName")(), "KELMOR Tarvel.ZQ");
  // Compares pointers, not text: the getter must return the record's own string.
  EXPECT_EQ(Export<const char* (*)()>("KELMOR_Plugin_GetName")(), d_->name);
  EXPECT_STREQ(Export<const char* (*)()>("KELMOR_Plugin_GetVersion")(), "2.0.1");
  EXPECT_EQ(d_->version_code, 0x02000001u);
  EXPECT_EQ(Export<uint16_t (*)()>("KELMOR_Plugin_GetFlags")(), 1);
  EXPECT_EQ(Export<uint8_t (*)()>("KELMOR_Plugin_GetInsertPosition")(), 16);
  EXPECT_EQ(Export<uint32_t (*)()>("KELMOR_Plugin_GetChannelCount")(), 2u);
  EXPECT_EQ(Export<uint32_t (*)()>("KELMOR_Plugin_GetAudioInputCount")(), 1u);
  EXPECT_EQ(Export<uint32_t (*)()>("KELMOR_Plugin_GetAudioOutputCount")(), 0u);
  EXPECT_EQ(Export<uint32_t (*)()>("KELMOR_Plugin_GetSampleRate")(), 48000u);
  EXPECT_EQ(d_->default_chunk_frames, 64u);
}

TEST_F(Plugin, EntrySlotsLieAt56Plus8i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(d_);
  // Reads a slot by its byte offset, as a host built against the same layout would: slot 3 lies at
  // 56 + 24 = 80 and slot 30 at 56 + 240 = 296.
  auto slot = [&](size_t i) {
    void* p;
    std::memcpy(&p, bytes + 56 + 8 * i, sizeof p);
    return p;
  };
  EXPECT_EQ(slot(0), reinterpret_cast<void*>(d_->StaticInit));
  EXPECT_EQ(slot(3), reinterpret_cast<void*>(d_->SetLoggerCallback));
  EXPECT_EQ(slot(9), reinterpret_cast<void*>(d_->FreeParameterValue));
  EXPECT_EQ(slot(30), reinterpret_cast<void*>(d_->GetPossibleChunkSizeInFrames));
  uint32_t size;
  std::memcpy(&size, bytes, 4);
  EXPECT_EQ(size, 432u);
}

TEST_F(Plugin, ExportsOnlyThePluginInterface) {
  const std::string command = std::string("nm -D --defined-only ") + CASTPLUG_SO;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  int exported = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[400] = {};
    // Skips the address and takes the type letter and name; lines without all three parts are
    // passed over. The width 399 leaves room for the null character.
    if (std::sscanf(line, "%*s %c %399s", &type, name) != 2) continue;
    // Only global code, data and weak symbols count; other types are ignored.
    if (type != 'T' && type != 'D' && type != 'B' && type != 'W' && type != 'V') continue;
    const std::string n(name);
    if (n.starts_with("KELMOR_Plugin_")) {
      ++exported;
      continue;
    }
    // Records the failure without leaving the loop, so one run lists each stray symbol.
    ADD_FAILURE() << "exported: " << n;
  }
  pclose(pipe);
  EXPECT_EQ(exported, 9);
}

TEST_F(Plugin, ParametersEntries) {
  d_->SetLoggerCallback(&HostLog::Callback);
  PluginParameters* p = d_->NewParameters();
  ASSERT_NE(p, nullptr);
  d_->SetParameter(p, "LOG_HEADER", "[one] ");
  d_->SetParameter(p, "LOG_HEADER", "[two] ");
  char* v = d_->GetParameter(p, "LOG_HEADER");
  EXPECT_STREQ(v, "[two] ");
  d_->FreeParameterValue(v);
  // An absent name gives an empty string, not null, and that string must be freed as well.
  v = d_->GetParameter(p, "ABSENT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "");
  d_->FreeParameterValue(v);
  HostLog::lines.clear();
  d_->SetParameter(p, nullptr, "x");
  // Building a string from the null name throws; the entry catches that, logs it and returns null,
  // so no exception reaches the host.
  EXPECT_EQ(d_->GetParameter(p, nullptr), nullptr);
  ASSERT_EQ(HostLog::lines.size(), 2u);
  EXPECT_EQ(HostLog::lines[0].second,
            "SetParameter: unexpected exception: basic_string: construction from null is not "
            "valid");
  EXPECT_TRUE(HostLog::lines[1].second.starts_with("GetParameter: unexpected exception: "));
  d_->FreeParameters(p);
  d_->FreeParameters(nullptr);
  d_->FreeParameterValue(nullptr);
  const uint32_t* sizes = d_->GetPossibleChunkSizeInFrames();
  std::vector<uint32_t> list;
  // The list has no count; a 0 ends it.
  for (; *sizes != 0; ++sizes) list.push_back(*sizes);
  EXPECT_EQ(list, (std::vector<uint32_t>{32, 48, 64, 128, 240, 256}));
  EXPECT_EQ(d_->GetStaticCapability(0), 1);
  EXPECT_EQ(d_->GetStaticCapability(1), 1);
}

TEST_F(Plugin, CheckCompatibility) {
  d_->SetLoggerCallback(&HostLog::Callback);
  // The line about an accepted host is logged with severity 9, so the level must be raised to see
  // it.
  d_->SetLogSeverity(9);
  struct Case {
    uint8_t family, version;
    uint32_t vars;
    int32_t result;
    const char* warning;
  };
  // Family 2 is refused without a log line. For the others the version is checked before the vars:
  // version 1 with vars 0 gives only the version warning. Version 4 with vars 9 is reported as
  // "has 0", whereas version 5 with vars 1 is reported as "has 1", so the vars field of the
  // version 4 host is not used.
  for (const Case& c :
       {Case{2, 6, 2, 0, nullptr},
        Case{3, 1, 0, 0, "This plugins needs a newer host (has 1 but need 2)"},
        Case{1, 4, 9, 0, "This plugins needs a newer host vars compatibility (has 0 but need 2)"},
        Case{1, 5, 1, 0, "This plugins needs a newer host vars compatibility (has 1 but need 2)"},
        Case{1, 5, 2, 1, nullptr}, Case{3, 7, 3, 1, nullptr}}) {
    PluginHostRecord host{};
    host.host_family = c.family;
    host.host_version = c.version;
    host.vars_compatibility = c.vars;
    HostLog::lines.clear();
    EXPECT_EQ(d_->CheckCompatibility(&host), c.result) << int(c.family) << " " << int(c.version);
    std::vector<std::string> warnings;
    for (const auto& [s, t] : HostLog::lines) {
      if (s == 3) warnings.push_back(t);
    }
    if (c.family == 2) {
      EXPECT_TRUE(HostLog::lines.empty());
    }
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    if (c.family != 2) {
      // Acceptance of the family is logged first, even when the version or vars check then refuses
      // the host.
      EXPECT_EQ(HostLog::lines.front(),
                std::make_pair(9, "Host family " + std::to_string(c.family) + " accepted"));
    }
  }
  d_->SetLogSeverity(4);
}

TEST_F(Plugin, StaticInitStartsCastioOnceAndCounts) {
  // The castio stand-in, loaded with castplug.so, counts its starts.
  auto castio_starts = Export<int32_t (*)()>("KELMOR_Castio_StartCount");
  // A lookup through the plug-in's handle also searches the libraries it depends on, which is how
  // this symbol is found.
  ASSERT_NE(castio_starts, nullptr);
  // Starts are compared with this value, not with 0, so earlier starts in the same process do not
  // matter.
  const int32_t before = castio_starts();
  EXPECT_NE(d_->StaticInit(), 0);  // count 0 -> 1: castio bound and started
  EXPECT_EQ(castio_starts(), before + 1);
  EXPECT_NE(d_->StaticInit(), 0);  // 1 -> 2: only the count moves
  d_->StaticExit();                // 2 -> 1
  EXPECT_NE(d_->StaticInit(), 0);  // 1 -> 2: still started, nothing started again
  EXPECT_EQ(castio_starts(), before + 1);
  d_->StaticExit();
  d_->StaticExit();                // back to 0
  EXPECT_NE(d_->StaticInit(), 0);  // 0 -> 1: the start step runs anew
  EXPECT_EQ(castio_starts(), before + 2);
  d_->StaticExit();
  // An unbalanced StaticExit leaves the count at 0: the next StaticInit starts again.
  d_->StaticExit();
  EXPECT_NE(d_->StaticInit(), 0);
  EXPECT_EQ(castio_starts(), before + 3);
  // Leaves the count at 0 for whichever test runs next.
  d_->StaticExit();
}

}  // namespace
