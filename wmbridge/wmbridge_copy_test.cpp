// Drives copies of wmbridge.so loaded at run time: one in a folder without the
// file SDK, one loaded by a relative name from a folder that has it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wmbridge/wmbridge.h"

namespace {

// The exports of one loaded copy of the bridge.
struct Bridge {
  void* module = nullptr;
  decltype(&WmBridge_CreateSnapLiveAudioEmbedder) create_live = nullptr;
  decltype(&WmBridge_CreateSnapFileAudioEmbedder) create_file = nullptr;
  decltype(&WmBridge_CreateOnlineSnapFileAudioEmbedder) create_online_file = nullptr;
  decltype(&WmBridge_DestroySnapLiveAudioEmbedder) destroy_live = nullptr;
  decltype(&WmBridge_DestroySnapFileAudioEmbedder) destroy_file = nullptr;
  decltype(&WmBridge_Initialize) initialize = nullptr;
  decltype(&WmBridge_AddAudioBuffer) add_audio = nullptr;
  decltype(&WmBridge_Finalize) finalize = nullptr;
  decltype(&WmBridge_GetVersion) version = nullptr;
  decltype(&WmBridge_File_GetVersion) file_version = nullptr;

  template <typename F>
  void Bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(module, name));
    ASSERT_NE(fn, nullptr) << name;
  }
  void Load(const char* path) {
    module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    Bind(create_live, "WmBridge_CreateSnapLiveAudioEmbedder");
    Bind(create_file, "WmBridge_CreateSnapFileAudioEmbedder");
    Bind(create_online_file, "WmBridge_CreateOnlineSnapFileAudioEmbedder");
    Bind(destroy_live, "WmBridge_DestroySnapLiveAudioEmbedder");
    Bind(destroy_file, "WmBridge_DestroySnapFileAudioEmbedder");
    Bind(initialize, "WmBridge_Initialize");
    Bind(add_audio, "WmBridge_AddAudioBuffer");
    Bind(finalize, "WmBridge_Finalize");
    Bind(version, "WmBridge_GetVersion");
    Bind(file_version, "WmBridge_File_GetVersion");
  }
};

constexpr const char* kLicence = "11:North";

intptr_t CountEvent(void* user, intptr_t, intptr_t, intptr_t) {
  ++*static_cast<int*>(user);
  return 0;
}

TEST(WmBridgeCopy, MissingFileSdkAnswersOneAndLiveKeepsWorking) {
  // The real file SDK sits in the working directory and on LD_LIBRARY_PATH;
  // the bridge must not pick it up from either.
  ASSERT_EQ(chdir(WMBRIDGE_BUILD_DIR), 0);
  ASSERT_EQ(access("SnapFileAudioEmbedderSDK.so", R_OK), 0);
  Bridge b;
  ASSERT_NO_FATAL_FAILURE(b.Load(WMBRIDGE_NOFILE_COPY));

  auto* const sentinel = reinterpret_cast<EmbedderHandle*>(uintptr_t{0x77});
  EmbedderHandle* h = sentinel;
  EXPECT_EQ(
      b.create_file(reinterpret_cast<intptr_t>(kLicence), 48000, nullptr, nullptr, nullptr, &h),
      WMBRIDGE_NO_FILE_SDK);
  EXPECT_EQ(b.create_online_file("wm.example", kLicence, 48000, "", nullptr, nullptr, nullptr, &h),
            WMBRIDGE_NO_FILE_SDK);
  EXPECT_EQ(h, sentinel);
  EXPECT_STREQ(b.file_version(), "");

  int events = 0;
  EmbedderHandle* live = nullptr;
  ASSERT_EQ(b.create_live(reinterpret_cast<intptr_t>(kLicence), 48000, CountEvent, nullptr, &events,
                          &live),
            0);
  ASSERT_EQ(b.initialize(live), 0);
  std::vector<int16_t> audio(2 * 48000);
  ASSERT_EQ(b.add_audio(live, audio.data(), audio.data(), 48000), 0);
  ASSERT_EQ(b.finalize(live, 0), 0);
  EXPECT_EQ(events, 3);  // initialised, one segment, finalised
  EXPECT_EQ(b.destroy_file(&live), WMBRIDGE_WRONG_KIND);
  EXPECT_EQ(b.destroy_live(&live), 0);
  // The live SDK is not beside this copy: the linked one answers.
  EXPECT_STREQ(b.version(), "SNAP live embedder 1.0.0");
}

TEST(WmBridgeCopy, BridgeLoadedByRelativeNameFindsItsOwnFolder) {
  ASSERT_EQ(chdir(WMBRIDGE_COPIES_DIR), 0);
  Bridge b;
  ASSERT_NO_FATAL_FAILURE(b.Load("./withfilesdk/wmbridge.so"));
  // Once the current directory changes, the relative name no longer leads to
  // the bridge's folder; the file SDK is still found there.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_STREQ(b.file_version(), "SNAP file embedder 1.0.0");
  EmbedderHandle* h = nullptr;
  ASSERT_EQ(b.create_file(reinterpret_cast<intptr_t>(kLicence), 0, nullptr, nullptr, nullptr, &h),
            0);
  EXPECT_EQ(b.destroy_live(&h), WMBRIDGE_WRONG_KIND);
  EXPECT_EQ(b.destroy_file(&h), 0);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
