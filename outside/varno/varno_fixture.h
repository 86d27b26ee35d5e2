// Shared set-up of the tests: the built variants of the library, the entries of
// the full build, a captured logger, and an instance with its update loop running
// on a thread of its own, as a host runs it.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abi/varno_api.h"
#include "outside/varno/test_support.h"

namespace varno_test {

inline std::string VariantPath(const std::string& variant) {
  return std::string(VARNO_BUILD_DIR) + "/" + variant + "/kelmor.r7.varno.so";
}

// Holds the log lines of the whole test process. Everything is static because the logger callback
// has no user argument through which an object could be reached.
struct LogCapture {
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<int32_t, std::string>>& Lines() {
    static std::vector<std::pair<int32_t, std::string>> lines;
    return lines;
  }
  // The update loop runs on a thread of its own, so lines can arrive while a test is searching;
  // both sides take the mutex. A null text is stored as an empty line.
  static void Callback(int32_t severity, const char* text) {
    std::lock_guard lock(Mutex());
    Lines().emplace_back(severity, text != nullptr ? text : "");
  }
  // Searches for a substring in all lines so far, those of earlier tests included, as nothing here
  // empties the list. Look for a text that only the test at hand can cause.
  static bool Contains(const std::string& part) {
    std::lock_guard lock(Mutex());
    for (const auto& [s, t] : Lines()) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// One entry resolved by name; null when the variant lacks it.
#define VARNO_ENTRY(name)            \
  decltype(&::varnor7_##name) name = \
      reinterpret_cast<decltype(&::varnor7_##name)>(lib.Symbol("varnor7_" #name))

// Every entry of a build of the library, resolved by name.
struct Api {
  explicit Api(const std::string& variant = "varno") : lib(VariantPath(variant)) {}
  // Must stay ahead of the entries: members are initialised in order of declaration, and each
  // entry calls lib.Symbol.
  Library lib;
  // Declares a pointer member GetVersion with the type of varnor7_GetVersion. The decltype only
  // reads the declaration, so the test program need not link against the library; a null entry
  // must not be called.
  VARNO_ENTRY(GetVersion);
  VARNO_ENTRY(GetChunkSizeInFrames);
  VARNO_ENTRY(GetPossibleChunkSizeInFrames);
  VARNO_ENTRY(GetChannelCount);
  VARNO_ENTRY(GetAudioInputCount);
  VARNO_ENTRY(GetAudioOutputCount);
  VARNO_ENTRY(GetSampleRate);
  VARNO_ENTRY(SetLogSeverity);
  VARNO_ENTRY(SetLoggerCallback);
  VARNO_ENTRY(NewParameters);
  VARNO_ENTRY(FreeParameters);
  VARNO_ENTRY(SetParameter);
  VARNO_ENTRY(GetParameter);
  VARNO_ENTRY(FreeParameterValue);
  VARNO_ENTRY(NewBus);
  VARNO_ENTRY(FreeBus);
  VARNO_ENTRY(SetInstanceBus);
  VARNO_ENTRY(SetPresetManager);
  VARNO_ENTRY(InitProcess2);
  VARNO_ENTRY(InitProcess3);
  VARNO_ENTRY(GetProcessChunkFrames);
  VARNO_ENTRY(TerminateProcess);
  VARNO_ENTRY(ExitProcess);
  VARNO_ENTRY(StartUpdateThread);
  VARNO_ENTRY(WaitUpdateThreadReady);
  VARNO_ENTRY(StopUpdateThread);
  VARNO_ENTRY(ProcessAudio);
  VARNO_ENTRY(ProcessAudio_Planar);
  VARNO_ENTRY(GetBufferIn);
  VARNO_ENTRY(GetBufferOut);
  VARNO_ENTRY(GetEstimatedDelay);
  VARNO_ENTRY(SaveState);
  VARNO_ENTRY(SetMetadata);
  VARNO_ENTRY(GetMetadataInfos);
  VARNO_ENTRY(FreeMetadataInfos);
  VARNO_ENTRY(PresetManager_InformChange);
  VARNO_ENTRY(NewClient);
  VARNO_ENTRY(DeleteClient);
  VARNO_ENTRY(ProcessJson);
  VARNO_ENTRY(FreeJsonAnswer);
  VARNO_ENTRY(Webserver);
  VARNO_ENTRY(Webserver_Stop);
  VARNO_ENTRY(Webserver_Status);
  VARNO_ENTRY(Webserver_tcp2);
  VARNO_ENTRY(AudioConvertFrom);
  VARNO_ENTRY(AudioConvertTo);
  VARNO_ENTRY(StereoToMono);
  VARNO_ENTRY(MonoToStereo);
  VARNO_ENTRY(StereoToMono_Planar);
  VARNO_ENTRY(MonoToStereo_Planar);
  VARNO_ENTRY(AudioMonoFromLiveStereo);
  VARNO_ENTRY(AudioMonoToLiveStereo);
  VARNO_ENTRY(GetAudioConverter);
  VARNO_ENTRY(FreeAudioConverter);
  VARNO_ENTRY(AudioConverter_From);
  VARNO_ENTRY(AudioConverter_To);
};

// Loads the library once per process, on the first call. The second static then installs the
// logger a single time, after api exists, so messages from the first instance on are captured.
inline Api& FullApi() {
  static Api api;
  static const bool logging = [] {
    api.SetLoggerCallback(&LogCapture::Callback);
    api.SetLogSeverity(10);
    return true;
  }();
  (void)logging;
  return api;
}

// A fresh storage directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string, and the result is the
    // finished path.
    std::string pattern = (std::filesystem::temp_directory_path() / "varno_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing from a
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An instance created as the host does, with its update loop on its own thread.
class RunningInstance {
 public:
  // Brings an instance to the point where it answers requests: create it, start its loop, wait for
  // the loop, then open a client. The parameters are released as soon as the instance exists.
  // Failures throw, so a constructed object has a handle that is not null.
  RunningInstance(Api& api, const std::string& storage, const std::string& state_name,
                  uint32_t frames = 256)
      : api_(api) {
    void* params = api.NewParameters();
    api.SetParameter(params, "STATE_FILENAME", state_name.c_str());
    handle_ = api.InitProcess3(storage.c_str(), params, frames);
    api.FreeParameters(params);
    if (handle_ == nullptr) throw std::runtime_error("InitProcess3 failed");
    // StartUpdateThread stays in the loop until StopUpdateThread is called, hence the extra
    // thread. Capturing this is sound because the class can be neither copied nor moved.
    update_ = std::thread([this] { api_.StartUpdateThread(handle_, 0); });
    if (api.WaitUpdateThreadReady(handle_, 3000) != 0) throw std::runtime_error("not ready");
    client_ = api.NewClient(handle_);
  }
  // The order matters: the client goes before its instance, the loop is told to stop before join,
  // which would otherwise wait forever, and the handle is released only when no loop uses it.
  ~RunningInstance() {
    api_.DeleteClient(client_);
    api_.StopUpdateThread(handle_);
    update_.join();
    api_.ExitProcess(handle_);
  }

  void* handle() const { return handle_; }

  // The answer text and the save flag of one request.
  std::pair<std::string, int32_t> Json(const std::string& request) {
    int32_t flag = 0;
    char* answer = api_.ProcessJson(client_, request.c_str(), &flag);
    // Copied before the answer goes back to the library, which owns the memory.
    std::string text = answer != nullptr ? answer : "";
    api_.FreeJsonAnswer(answer);
    return {text, flag};
  }

  // Parse copies the strings into the document, so the temporary answer may go. The save flag is
  // dropped, and an answer that is not JSON leaves a document with a parse error.
  rapidjson::Document JsonDoc(const std::string& request) {
    rapidjson::Document doc;
    doc.Parse(Json(request).first.c_str());
    return doc;
  }

 private:
  Api& api_;
  void* handle_ = nullptr;
  void* client_ = nullptr;
  std::thread update_;
};

}  // namespace varno_test
