#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "abi/snap_file_sdk.h"
#include "abi/snap_live_sdk.h"
#include "outside/snap/embedder_core.h"

namespace {

using namespace KantarMedia;

struct Event {
  intptr_t kind;
  intptr_t value;
  std::string text;
};

class RecordingListener : public IEmbedderListener {
 public:
  intptr_t OnEvent(intptr_t event, intptr_t value, const char* text) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, value, text});
    return 0;
  }
  intptr_t OnReport(intptr_t status, const char* text, intptr_t length) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({status, length, std::string(text, static_cast<size_t>(length))});
    return 0;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Event> reports_;
};

std::string TempPath(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("snap_sdk_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST(ChannelList, ParsesLicences) {
  struct Case {
    const char* licence;
    bool valid;
    std::vector<std::string> names;
    std::vector<int32_t> ids;
  } cases[] = {
      {"101:Radio One", true, {"Radio One"}, {101}},
      {"1:A,22:B b,333:C", true, {"A", "B b", "C"}, {1, 22, 333}},
      {nullptr, false, {}, {}},
      {"", false, {}, {}},
      {"A", false, {}, {}},
      {"1:", false, {}, {}},
      {":A", false, {}, {}},
      {"1:A,", false, {}, {}},
      {"x1:A", false, {}, {}},
      {"99999999999:A", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.licence ? c.licence : "(null)");
    auto list = snap::ChannelList::FromLicence(c.licence);
    ASSERT_EQ(list.has_value(), c.valid);
    if (!c.valid) continue;
    const char* const* names = nullptr;
    const int32_t* ids = nullptr;
    int32_t count = -1;
    ASSERT_EQ(list->Names(&names, &count), AUDIOSDK_OK);
    ASSERT_EQ(count, static_cast<int32_t>(c.names.size()));
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(names[i], c.names[i]);
    ASSERT_EQ(list->Ids(&ids, &count), AUDIOSDK_OK);
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(ids[i], c.ids[i]);
    EXPECT_EQ(list->Selected(), c.names[0]);
  }
}

TEST(Wav, WritesAndReadsBackEveryFormat) {
  struct Case {
    int32_t bits, channels;
    bool is_float;
  } cases[] = {{16, 1, false}, {16, 2, false}, {24, 2, false}, {32, 6, false}, {32, 2, true}};
  for (const auto& c : cases) {
    snap::WavFormat f{44100, c.bits, c.channels, c.is_float};
    std::vector<unsigned char> data(static_cast<size_t>(f.BytesPerFrame() * 1000));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    std::string path = TempPath("roundtrip.wav");
    ASSERT_TRUE(snap::WriteWavFile(path, f, data.data(), 1000));
    snap::WavReader reader;
    ASSERT_TRUE(reader.Open(path));
    EXPECT_EQ(reader.Format().bits, c.bits);
    EXPECT_EQ(reader.Format().channels, c.channels);
    EXPECT_EQ(reader.Format().is_float, c.is_float);
    EXPECT_EQ(reader.Format().sample_rate, 44100);
    ASSERT_EQ(reader.Frames(), 1000);
    std::vector<unsigned char> back(data.size() + 16);
    ASSERT_EQ(reader.Read(back.data(), 2000), 1000);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
    EXPECT_EQ(reader.Read(back.data(), 10), 0);
  }
}

TEST(Wav, RejectsWhatIsNotPcmWav) {
  std::string path = TempPath("bad.wav");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("RIFF\x04\0\0\0WAVEjunk", f);
  std::fclose(f);
  snap::WavReader reader;
  EXPECT_FALSE(reader.Open(path));
  snap::WavReader missing;
  EXPECT_FALSE(missing.Open(TempPath("none.wav")));
}

TEST(LiveSdk, PassesAudioThroughAndRaisesSegments) {
  RecordingListener listener;
  ISnapLiveAudioEmbedder* e = nullptr;
  ASSERT_EQ(KantarMedia_CreateSnapLiveAudioEmbedder("7:Seven", 48000, &listener, &e, nullptr),
            AUDIOSDK_OK);
  ISnapLiveAudioFormat* format = nullptr;
  ASSERT_EQ(e->GetAudioFormat(&format), AUDIOSDK_OK);
  ASSERT_EQ(format->SetChannels(1), AUDIOSDK_OK);
  ASSERT_EQ(e->Initialize(), AUDIOSDK_OK);
  std::vector<int16_t> in(30000), out(30000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i);
  ASSERT_EQ(e->AddAudioBuffer(in.data(), out.data(), 30000), AUDIOSDK_OK);
  EXPECT_EQ(in, out);
  ASSERT_EQ(e->AddAudioBuffer(in.data(), out.data(), 30000), AUDIOSDK_OK);
  EXPECT_EQ(KantarMedia_DestroySnapLiveAudioEmbedder(&e), AUDIOSDK_ERROR_BUSY);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Finalize(), AUDIOSDK_OK);
  auto events = listener.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, kSnapEventInitialized);
  EXPECT_EQ(events[0].text, "rate=48000 bits=16 channels=1 channel=Seven");
  EXPECT_EQ(events[1].kind, kSnapEventSegment);
  EXPECT_EQ(events[1].value, 1);
  EXPECT_EQ(events[2].kind, kSnapEventFinalized);
  EXPECT_EQ(events[2].value, 60000);
  EXPECT_EQ(KantarMedia_DestroySnapLiveAudioEmbedder(&e), AUDIOSDK_OK);
  EXPECT_EQ(e, nullptr);
}

TEST(FileSdk, CopiesTheInputFileOnItsWorker) {
  snap::WavFormat f{48000, 24, 2, false};
  const int64_t frames = 10000;
  std::vector<unsigned char> data(static_cast<size_t>(frames * f.BytesPerFrame()));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
  std::string in = TempPath("in.wav"), out = TempPath("out.wav"), report = TempPath("report.txt");
  ASSERT_TRUE(snap::WriteWavFile(in, f, data.data(), frames));

  RecordingListener listener;
  ISnapFileAudioEmbedder* e = nullptr;
  ASSERT_EQ(
      CreateOnlineSnapFileAudioEmbedder(&listener, &e, "wm.example", "5:Five,6:Six", 48000, "Six"),
      AUDIOSDK_OK);
  ASSERT_EQ(e->SetInputFileName(in.c_str()), AUDIOSDK_OK);
  ASSERT_EQ(e->EnableRecord(out.c_str()), AUDIOSDK_OK);
  ASSERT_EQ(e->SetReportPath(report.c_str()), AUDIOSDK_OK);
  ASSERT_EQ(e->Initialize(), AUDIOSDK_OK);
  EXPECT_EQ(e->Finalize(), AUDIOSDK_ERROR_NOT_SUPPORTED);  // online form takes an option
  EXPECT_EQ(KantarMedia_DestroySnapFileAudioEmbedder(&e), AUDIOSDK_ERROR_BUSY);
  ASSERT_EQ(e->Finalize(1), AUDIOSDK_OK);

  snap::WavReader reader;
  ASSERT_TRUE(reader.Open(out));
  ASSERT_EQ(reader.Frames(), frames);
  std::vector<unsigned char> back(data.size());
  ASSERT_EQ(reader.Read(back.data(), frames), frames);
  EXPECT_EQ(back, data);

  auto events = listener.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().kind, kSnapEventInitialized);
  EXPECT_EQ(events[events.size() - 2].kind, kSnapEventFileDone);
  EXPECT_EQ(events[events.size() - 2].value, frames);
  EXPECT_EQ(events.back().kind, kSnapEventFinalized);
  auto reports = listener.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].text.find("channel=Six\n"), std::string::npos);
  EXPECT_NE(reports[0].text.find("frames=10000\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(report));
  EXPECT_EQ(KantarMedia_DestroySnapFileAudioEmbedder(&e), AUDIOSDK_OK);
}

TEST(Sdks, EachLibraryAnswersItsOwnVersion) {
  for (auto [path, version] : {std::pair{SNAP_LIVE_SDK_PATH, "SNAP live embedder 1.0.0"},
                               std::pair{SNAP_FILE_SDK_PATH, "SNAP file embedder 1.0.0"}}) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(module, "KantarMedia_GetVersion"));
    ASSERT_NE(fn, nullptr);
    EXPECT_STREQ(fn(), version);
  }
}

}  // namespace
