/*
 * Exercises the C functions of the watermark bridge end to end, creating embedders, configuring
 * them, running audio through and destroying them. Most tests follow one path: Create yields a
 * handle, setters run before Initialize, audio comes from a buffer (live) or an input file (file),
 * Finalize closes the run, and Destroy takes the handle back. What the embedder reports on the way
 * arrives in a Client, which stores the callback arguments so that the test can compare them
 * afterwards. File embedders call back from a worker thread, so the Client's records are guarded
 * by a mutex.
 */
#include "wmbridge/wmbridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/snap_common.h"
#include "outside/snap/embedder_core.h"

namespace {

// Comma-separated id:name pairs. The channel list calls give them back in this order, names North
// and South beside ids 11 and 12. The online creations below ask for "South", so that name has to
// stay in the list.
constexpr const char* kLicence = "11:North,12:South";

// One shape serves both callbacks. An event fills a with its kind, b with its value and leaves c
// at 0. A report fills a with its status, c with its length and leaves b at 0.
struct Call {
  intptr_t a, b;
  std::string text;  // the argument that carries a text
  intptr_t c;
  std::thread::id thread;
};

// The user pointer of every handle in these tests: records both callbacks.
struct Client {
  // Guards both vectors, since a callback may run on the embedder's worker thread while the test
  // thread reads.
  std::mutex mutex;
  std::vector<Call> events;
  std::vector<Call> reports;
  // Returned from both callbacks. It is read under the lock there but set without it, so set it
  // before any embedder can call back.
  intptr_t answer = 0;

  // The signature has integers where pointers travel, so the text is cast back here. It is read up
  // to its terminating zero and must not be null, because a std::string is built from it.
  static intptr_t OnEvent(void* user, intptr_t event, intptr_t value, intptr_t text) {
    auto* self = static_cast<Client*>(user);
    std::lock_guard lock(self->mutex);
    // The text is copied into a std::string, so the record does not depend on the pointer staying
    // valid after the callback returns.
    self->events.push_back(
        {event, value, reinterpret_cast<const char*>(text), 0, std::this_thread::get_id()});
    return self->answer;
  }
  // Unlike an event, a report comes with its length, which sets how many bytes are copied; no
  // terminating zero is needed.
  static intptr_t OnReport(void* user, intptr_t status, intptr_t text, intptr_t length) {
    auto* self = static_cast<Client*>(user);
    std::lock_guard lock(self->mutex);
    self->reports.push_back(
        {status, 0, std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)),
         length, std::this_thread::get_id()});
    return self->answer;
  }
  // Returns a copy made under the lock, so a test can walk the result while the worker thread goes
  // on appending to the original.
  std::vector<Call> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<Call> Reports() {
    std::lock_guard lock(mutex);
    return reports;
  }
  // Takes no lock of its own, because Events() takes it. std::mutex is not recursive, so locking
  // here as well would deadlock.
  std::vector<intptr_t> EventKinds() {
    std::vector<intptr_t> kinds;
    for (const auto& e : Events()) kinds.push_back(e.a);
    return kinds;
  }
};

// Matches a whole line, not a part of one: "bits=2" is not found in a report holding "bits=24".
// The newline put in front lets the first line match too, while a last line without a closing
// newline is not found.
bool HasLine(const std::string& report, const std::string& line) {
  return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
}

// The offline creation functions take the licence as an integer. A null text passes through as a
// null pointer value, which one of the failure cases relies on.
intptr_t Arg(const char* text) {
  return reinterpret_cast<intptr_t>(text);
}

enum class Kind { kLive, kOnlineLive, kFile, kOnlineFile };

// Hides the different parameter lists of the four creation functions. The offline ones take the
// licence through Arg, while the online ones take it as a plain text and add a server name and the
// channel "South". Client's two callbacks and the client itself as user pointer go to all four, so
// the client must outlive the handle.
int32_t Create(Kind kind, Client* client, EmbedderHandle** out, const char* licence = kLicence) {
  switch (kind) {
    case Kind::kLive:
      return WmBridge_CreateSnapLiveAudioEmbedder(Arg(licence), 48000, Client::OnEvent,
                                                  Client::OnReport, client, out);
    case Kind::kOnlineLive:
      return WmBridge_CreateOnlineSnapLiveAudioEmbedder(
          "wm.example", licence, 48000, "South", Client::OnEvent, Client::OnReport, client, out);
    case Kind::kFile:
      return WmBridge_CreateSnapFileAudioEmbedder(Arg(licence), 48000, Client::OnEvent,
                                                  Client::OnReport, client, out);
    case Kind::kOnlineFile:
      return WmBridge_CreateOnlineSnapFileAudioEmbedder(
          "wm.example", licence, 48000, "South", Client::OnEvent, Client::OnReport, client, out);
  }
  // Reached only with a value outside the enum, since each enumerator returns from its own case.
  return -1;
}

bool IsLive(Kind kind) {
  return kind == Kind::kLive || kind == Kind::kOnlineLive;
}

// Destruction distinguishes live from file but not online from offline, so two functions cover the
// four kinds.
int32_t Destroy(Kind kind, EmbedderHandle** handle) {
  return IsLive(kind) ? WmBridge_DestroySnapLiveAudioEmbedder(handle)
                      : WmBridge_DestroySnapFileAudioEmbedder(handle);
}

class WmBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart when several test processes run
    // at once and share the temporary directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("wmbridge_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A 16-bit stereo 48 kHz input file; its sample bytes are returned.
  std::vector<unsigned char> WriteInput(const std::string& path, int64_t frames) {
    snap::WavFormat format{48000, 16, 2, false};
    // 16-bit stereo takes 4 bytes a frame, so 20000 frames make 80000 bytes.
    std::vector<unsigned char> data(static_cast<size_t>(frames * format.BytesPerFrame()));
    // The bytes run 1, 14, 27 and so on, wrapping at 256. As 13 is odd, the pattern repeats only
    // after 256 bytes, so audio that is shifted or swapped by a few bytes does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
    // A failed write marks the test as failed but does not stop it, because the fatal ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_TRUE(snap::WriteWavFile(path, format, data.data(), frames));
    return data;
  }

  std::filesystem::path dir_;
};

TEST_F(WmBridgeTest, CreateAndDestroyEveryKind) {
  for (Kind kind : {Kind::kLive, Kind::kOnlineLive, Kind::kFile, Kind::kOnlineFile}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Client client;
    EmbedderHandle* h = nullptr;
    ASSERT_EQ(Create(kind, &client, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Destroy(kind, &h), 0);
    // Destroy takes the address of the handle so that it can null it, which is what makes the
    // repeated call below harmless.
    EXPECT_EQ(h, nullptr);
    // A second destroy finds the caller's handle null.
    EXPECT_EQ(Destroy(kind, &h), WMBRIDGE_NULL_HANDLE);
    EXPECT_EQ(Destroy(kind, nullptr), WMBRIDGE_NULL_HANDLE);
  }
}

TEST_F(WmBridgeTest, FailedCreationReturnsTheSdkCodeAndLeavesOutAlone) {
  struct Case {
    Kind kind;
    const char* licence;
    int32_t code;
  } cases[] = {
      {Kind::kLive, nullptr, AUDIOSDK_ERROR_LICENCE},
      {Kind::kOnlineLive, "garbage", AUDIOSDK_ERROR_LICENCE},
      {Kind::kFile, "", AUDIOSDK_ERROR_LICENCE},
      {Kind::kOnlineFile, "1:North", AUDIOSDK_ERROR_INVALID_ARGUMENT},  // no channel "South"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Client client;
    // An arbitrary non-null value that is compared but not dereferenced. Starting from null could
    // not tell an untouched output from one that was set to null.
    auto* const sentinel = reinterpret_cast<EmbedderHandle*>(uintptr_t{0x5a5a});
    EmbedderHandle* h = sentinel;
    EXPECT_EQ(Create(c.kind, &client, &h, c.licence), c.code);
    EXPECT_EQ(h, sentinel);
    // Nowhere to put a handle: no embedder is made.
    EXPECT_EQ(Create(c.kind, &client, nullptr), WMBRIDGE_NULL_HANDLE);
  }
  Client client;
  EmbedderHandle* h = nullptr;
  // The licence is good this time and the sample rate of 22050 is what gets refused; other tests
  // create embedders with 48000 and 44100.
  EXPECT_EQ(
      WmBridge_CreateSnapLiveAudioEmbedder(Arg(kLicence), 22050, nullptr, nullptr, &client, &h),
      AUDIOSDK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(h, nullptr);
}

using Forwarder = std::function<int32_t(EmbedderHandle*)>;

// Pairs a call with its name, which is printed when an expectation in one of the loops fails. The
// handle is the single open parameter; the other arguments are fixed in the lambda.
struct NamedForwarder {
  const char* name;
  Forwarder call;
};

std::vector<NamedForwarder> LiveOnly() {
  return {{"ResynchronizeTimecode",
           [](EmbedderHandle* h) { return WmBridge_ResynchronizeTimecode(h, 5); }}};
}

// Nothing here may run on a live handle with success, since OperationsOfTheOtherKindAnswerTen
// expects a refusal from each entry.
std::vector<NamedForwarder> FileOnly() {
  return {
      {"SetFileOffset", [](EmbedderHandle* h) { return WmBridge_SetFileOffset(h, 1); }},
      {"SetUniqueContentId", [](EmbedderHandle* h) { return WmBridge_SetUniqueContentId(h, "x"); }},
      {"SetMetadataFilePath",
       [](EmbedderHandle* h) { return WmBridge_SetMetadataFilePath(h, "/m"); }},
      {"SetFileDuration", [](EmbedderHandle* h) { return WmBridge_SetFileDuration(h, 1); }},
      {"SetReportPath", [](EmbedderHandle* h) { return WmBridge_SetReportPath(h, "/r"); }},
      {"SetInputFileName", [](EmbedderHandle* h) { return WmBridge_SetInputFileName(h, "/i"); }},
      {"SetReportStatus", [](EmbedderHandle* h) { return WmBridge_SetReportStatus(h, 1); }},
  };
}

std::vector<NamedForwarder> Common() {
  // Static, so that the lambdas can use these variables without capturing them and they still
  // exist once this function has returned.
  static const char* const* names;
  static const int32_t* ids;
  static int32_t count;
  // Room for two frames of 16-bit stereo, matching the frame count of 2 passed to AddAudioBuffer.
  static int16_t samples[4];
  return {
      {"SetBitsPerSample", [](EmbedderHandle* h) { return WmBridge_SetBitsPerSample(h, 16); }},
      {"SetChannels", [](EmbedderHandle* h) { return WmBridge_SetChannels(h, 2); }},
      {"GetChannelNameList",
       [](EmbedderHandle* h) { return WmBridge_GetChannelNameList(h, &names, &count); }},
      {"GetChannelNameIDList",
       [](EmbedderHandle* h) { return WmBridge_GetChannelNameIDList(h, &ids, &count); }},
      {"SetChannelName", [](EmbedderHandle* h) { return WmBridge_SetChannelName(h, "North"); }},
      {"Initialize", [](EmbedderHandle* h) { return WmBridge_Initialize(h); }},
      {"Finalize", [](EmbedderHandle* h) { return WmBridge_Finalize(h, 0); }},
      {"AddAudioBuffer",
       [](EmbedderHandle* h) { return WmBridge_AddAudioBuffer(h, samples, samples, 2); }},
      {"EnableRecord", [](EmbedderHandle* h) { return WmBridge_EnableRecord(h, nullptr); }},
      {"SetThreadCPUAffinity",
       [](EmbedderHandle* h) { return WmBridge_SetThreadCPUAffinity(h, 1); }},
      {"SetThreadPriority", [](EmbedderHandle* h) { return WmBridge_SetThreadPriority(h, 1); }},
      {"AddMetadata", [](EmbedderHandle* h) { return WmBridge_AddMetadata(h, "k", "v"); }},
      {"SendReport", [](EmbedderHandle* h) { return WmBridge_SendReport(h, "c"); }},
  };
}

TEST_F(WmBridgeTest, EveryForwarderAnswersTwoForANullHandle) {
  std::vector<NamedForwarder> all = Common();
  for (auto list : {LiveOnly(), FileOnly()}) all.insert(all.end(), list.begin(), list.end());
  // 13 common, 1 live and 7 file entries. Adding a forwarder to one of the lists means raising
  // this number.
  ASSERT_EQ(all.size(), 21u);
  for (const auto& f : all) EXPECT_EQ(f.call(nullptr), WMBRIDGE_NULL_HANDLE) << f.name;
}

TEST_F(WmBridgeTest, OperationsOfTheOtherKindAnswerTen) {
  Client client;
  EmbedderHandle* live = nullptr;
  EmbedderHandle* file = nullptr;
  ASSERT_EQ(Create(Kind::kLive, &client, &live), 0);
  ASSERT_EQ(Create(Kind::kFile, &client, &file), 0);
  for (const auto& f : LiveOnly()) EXPECT_EQ(f.call(file), WMBRIDGE_WRONG_KIND) << f.name;
  for (const auto& f : FileOnly()) EXPECT_EQ(f.call(live), WMBRIDGE_WRONG_KIND) << f.name;
  // Nothing reached an embedder: no event, and the file embedder's settings
  // are untouched.
  EXPECT_TRUE(client.Events().empty());
  ASSERT_EQ(WmBridge_SendReport(file, nullptr), 0);
  auto reports = client.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(HasLine(reports[0].text, "offset=0"));
  // HasLine compares the whole line, so this holds only if the value after the equals sign is
  // empty.
  EXPECT_TRUE(HasLine(reports[0].text, "input="));
  EXPECT_EQ(WmBridge_DestroySnapLiveAudioEmbedder(&live), 0);
  EXPECT_EQ(WmBridge_DestroySnapFileAudioEmbedder(&file), 0);
}

TEST_F(WmBridgeTest, DestroyOfTheOtherKindAnswersTenAndFreesNothing) {
  Client client;
  EmbedderHandle* live = nullptr;
  EmbedderHandle* file = nullptr;
  ASSERT_EQ(Create(Kind::kLive, &client, &live), 0);
  ASSERT_EQ(Create(Kind::kFile, &client, &file), 0);
  // Copies of both handles, to show that a refused destroy does not null the caller's pointer as a
  // successful one does.
  EmbedderHandle* const live_before = live;
  EmbedderHandle* const file_before = file;
  EXPECT_EQ(WmBridge_DestroySnapLiveAudioEmbedder(&file), WMBRIDGE_WRONG_KIND);
  EXPECT_EQ(WmBridge_DestroySnapFileAudioEmbedder(&live), WMBRIDGE_WRONG_KIND);
  EXPECT_EQ(live, live_before);
  EXPECT_EQ(file, file_before);
  // Both handles, with their listeners, still work.
  EXPECT_EQ(WmBridge_SendReport(file, "file"), 0);
  EXPECT_EQ(WmBridge_SendReport(live, "live"), 0);
  // Both handles share one client, so the two reports are counted together.
  EXPECT_EQ(client.Reports().size(), 2u);
  EXPECT_EQ(WmBridge_DestroySnapFileAudioEmbedder(&file), 0);
  EXPECT_EQ(WmBridge_DestroySnapLiveAudioEmbedder(&live), 0);
}

TEST_F(WmBridgeTest, RefusedDestroyKeepsTheListenerAlive) {
  std::string input = Path("in.wav");
  WriteInput(input, 9000);
  for (Kind kind : {Kind::kLive, Kind::kFile}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Client client;
    EmbedderHandle* h = nullptr;
    ASSERT_EQ(Create(kind, &client, &h), 0);
    if (!IsLive(kind)) {
      ASSERT_EQ(WmBridge_SetInputFileName(h, input.c_str()), 0);
    }
    ASSERT_EQ(WmBridge_Initialize(h), 0);
    EmbedderHandle* const before = h;
    // Between Initialize and Finalize an embedder refuses destruction with the busy code. The
    // handle stays valid and has to be finalized before the next attempt.
    EXPECT_EQ(Destroy(kind, &h), AUDIOSDK_ERROR_BUSY);
    ASSERT_EQ(h, before);
    // The embedder lives on and still reaches the client through the listener.
    if (IsLive(kind)) {
      // One second of 16-bit stereo at 48000 Hz, two samples a frame. The same buffer serves as
      // input and output.
      std::vector<int16_t> audio(2 * 48000);
      ASSERT_EQ(WmBridge_AddAudioBuffer(h, audio.data(), audio.data(), 48000), 0);
    }
    ASSERT_EQ(WmBridge_Finalize(h, 0), 0);
    EXPECT_EQ(client.EventKinds().back(), KantarMedia::kSnapEventFinalized);
    // The same call that was refused above succeeds now that the run is finalized.
    EXPECT_EQ(Destroy(kind, &h), 0);
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(WmBridgeTest, LiveEmbedderForwardsEveryOperation) {
  Client client;
  EmbedderHandle* h = nullptr;
  ASSERT_EQ(Create(Kind::kLive, &client, &h), 0);

  const char* const* names = nullptr;
  const int32_t* ids = nullptr;
  int32_t count = 0;
  // The bridge hands out pointers to its lists, and the test reads them without freeing anything.
  ASSERT_EQ(WmBridge_GetChannelNameList(h, &names, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "North");
  EXPECT_STREQ(names[1], "South");
  ASSERT_EQ(WmBridge_GetChannelNameIDList(h, &ids, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ids[0], 11);
  EXPECT_EQ(ids[1], 12);
  // "East" is not a name in the licence. The refusal does no lasting harm, as the next call
  // selects "South".
  EXPECT_EQ(WmBridge_SetChannelName(h, "East"), AUDIOSDK_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(WmBridge_SetChannelName(h, "South"), 0);

  // A refused value is followed by an accepted one here and for the priority below; the report
  // must later show the accepted values, 24 and 2.
  EXPECT_EQ(WmBridge_SetBitsPerSample(h, 20), AUDIOSDK_ERROR_FORMAT);
  ASSERT_EQ(WmBridge_SetBitsPerSample(h, 24), 0);
  ASSERT_EQ(WmBridge_SetChannels(h, 1), 0);
  std::string record = Path("live.wav");
  ASSERT_EQ(WmBridge_EnableRecord(h, record.c_str()), 0);
  ASSERT_EQ(WmBridge_SetThreadCPUAffinity(h, 0x5), 0);
  EXPECT_EQ(WmBridge_SetThreadPriority(h, 99), AUDIOSDK_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(WmBridge_SetThreadPriority(h, 2), 0);
  ASSERT_EQ(WmBridge_AddMetadata(h, "title", "Song"), 0);

  // Resynchronizing needs a running embedder, so the same call is refused here and accepted after
  // Initialize.
  EXPECT_EQ(WmBridge_ResynchronizeTimecode(h, 1), AUDIOSDK_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(WmBridge_Initialize(h), 0);
  // The format is fixed once Initialize has succeeded; channel count changes belong before it.
  EXPECT_EQ(WmBridge_SetChannels(h, 2), AUDIOSDK_ERROR_ALREADY_INITIALIZED);

  // 1.5 s of 24-bit mono passes through unchanged and completes one segment.
  std::vector<unsigned char> in(72000 * 3), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 31);
  ASSERT_EQ(WmBridge_AddAudioBuffer(h, in.data(), out.data(), 72000), 0);
  EXPECT_EQ(out, in);
  ASSERT_EQ(WmBridge_ResynchronizeTimecode(h, 90), 0);
  ASSERT_EQ(WmBridge_SendReport(h, "hello"), 0);
  // An offline embedder finalizes without the argument.
  ASSERT_EQ(WmBridge_Finalize(h, 7), 0);

  auto events = client.Events();
  // The refused calls above leave no trace: the four events are Initialized, Segment, Timecode and
  // Finalized, in the order of the calls that caused them.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].a, KantarMedia::kSnapEventInitialized);
  // The meaning of the value depends on the event: here it is the sample rate, for Timecode the
  // timecode that was passed in, and for Finalized the number of frames, 72000.
  EXPECT_EQ(events[0].b, 48000);
  EXPECT_EQ(events[0].text, "rate=48000 bits=24 channels=1 channel=South");
  EXPECT_EQ(events[1].a, KantarMedia::kSnapEventSegment);
  EXPECT_EQ(events[1].b, 1);
  EXPECT_EQ(events[1].text, "South");
  EXPECT_EQ(events[2].a, KantarMedia::kSnapEventTimecode);
  EXPECT_EQ(events[2].b, 90);
  EXPECT_EQ(events[3].a, KantarMedia::kSnapEventFinalized);
  EXPECT_EQ(events[3].b, 72000);

  auto reports = client.Reports();
  // The one report comes from SendReport. Finalizing an offline embedder adds none through the
  // callback, whereas an online one does.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].a, 0);
  EXPECT_EQ(reports[0].c, static_cast<intptr_t>(reports[0].text.size()));
  for (const char* line :
       {"kind=live", "online=0", "channel=South", "bits=24", "channels=1", "affinity=5",
        "priority=2", "frames=72000", "timecode=90", "metadata.title=Song", "comment=hello"}) {
    EXPECT_TRUE(HasLine(reports[0].text, line)) << line << "\n" << reports[0].text;
  }
  // Checked apart from the list above because the path is built at run time.
  EXPECT_TRUE(HasLine(reports[0].text, "record=" + record));

  snap::WavReader recorded;
  // The recording is opened while the handle still exists, so Finalize must already have completed
  // the file.
  ASSERT_TRUE(recorded.Open(record));
  EXPECT_EQ(recorded.Format().bits, 24);
  EXPECT_EQ(recorded.Frames(), 72000);
  EXPECT_EQ(WmBridge_DestroySnapLiveAudioEmbedder(&h), 0);
}

TEST_F(WmBridgeTest, OnlineFinalizeReceivesTheArgument) {
  for (Kind kind : {Kind::kOnlineLive, Kind::kOnlineFile}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string input = Path("in.wav");
    WriteInput(input, 100);
    Client client;
    EmbedderHandle* h = nullptr;
    ASSERT_EQ(Create(kind, &client, &h), 0);
    if (!IsLive(kind)) {
      ASSERT_EQ(WmBridge_SetInputFileName(h, input.c_str()), 0);
    }
    ASSERT_EQ(WmBridge_Initialize(h), 0);
    // No SendReport is called in this test, so the single report found below is the one that
    // Finalize itself causes. The live kind gets there without having received any audio.
    ASSERT_EQ(WmBridge_Finalize(h, 3), 0);
    auto reports = client.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(HasLine(reports[0].text, "finalize=3")) << reports[0].text;
    EXPECT_TRUE(HasLine(reports[0].text, "online=1"));
    EXPECT_TRUE(HasLine(reports[0].text, "server=wm.example"));
    EXPECT_TRUE(HasLine(reports[0].text, "channel=South"));
    EXPECT_EQ(Destroy(kind, &h), 0);
  }
}

TEST_F(WmBridgeTest, FileFormatInterfaceIsFetchedBeforeTheFirstFormatCall) {
  Client client;
  EmbedderHandle* h = nullptr;
  ASSERT_EQ(Create(Kind::kFile, &client, &h), 0);
  // Both settings are made on a fresh handle before Initialize, and a report can be requested at
  // that stage too, which is how the test reads them back.
  ASSERT_EQ(WmBridge_SetFileOffset(h, 480), 0);
  ASSERT_EQ(WmBridge_SetBitsPerSample(h, 16), 0);
  ASSERT_EQ(WmBridge_SendReport(h, nullptr), 0);
  auto reports = client.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(HasLine(reports[0].text, "offset=480"));
  EXPECT_TRUE(HasLine(reports[0].text, "bits=16"));
  EXPECT_EQ(WmBridge_DestroySnapFileAudioEmbedder(&h), 0);
}

TEST_F(WmBridgeTest, FileEmbedderProcessesAWavFile) {
  std::string input = Path("in.wav"), output = Path("out.wav"), report = Path("report.txt");
  std::vector<unsigned char> data = WriteInput(input, 20000);
  Client client;
  client.answer = 42;  // the SDK ignores what the listener returns
  EmbedderHandle* h = nullptr;
  ASSERT_EQ(Create(Kind::kFile, &client, &h), 0);

  const char* const* names = nullptr;
  int32_t count = 0;
  ASSERT_EQ(WmBridge_GetChannelNameList(h, &names, &count), 0);
  ASSERT_EQ(count, 2);
  const int32_t* ids = nullptr;
  ASSERT_EQ(WmBridge_GetChannelNameIDList(h, &ids, &count), 0);
  EXPECT_EQ(ids[1], 12);
  ASSERT_EQ(WmBridge_SetChannelName(h, "South"), 0);
  ASSERT_EQ(WmBridge_SetInputFileName(h, input.c_str()), 0);
  ASSERT_EQ(WmBridge_EnableRecord(h, output.c_str()), 0);
  ASSERT_EQ(WmBridge_SetReportPath(h, report.c_str()), 0);
  ASSERT_EQ(WmBridge_SetReportStatus(h, 3), 0);
  ASSERT_EQ(WmBridge_SetUniqueContentId(h, "ISRC-1"), 0);
  ASSERT_EQ(WmBridge_SetMetadataFilePath(h, "/srv/meta.xml"), 0);
  ASSERT_EQ(WmBridge_SetFileDuration(h, 416), 0);
  // The offset is only reported: frames=20000 and the comparison of the output with the full input
  // further down show that no audio is skipped.
  ASSERT_EQ(WmBridge_SetFileOffset(h, 100), 0);
  ASSERT_EQ(WmBridge_SetBitsPerSample(h, 16), 0);
  ASSERT_EQ(WmBridge_SetChannels(h, 2), 0);
  ASSERT_EQ(WmBridge_SetThreadCPUAffinity(h, 0x3), 0);
  ASSERT_EQ(WmBridge_SetThreadPriority(h, -1), 0);
  ASSERT_EQ(WmBridge_AddMetadata(h, "artist", "Band"), 0);
  // A file embedder reads its own input, so pushing a buffer is refused even though the pointers
  // and the frame count are good.
  EXPECT_EQ(WmBridge_AddAudioBuffer(h, data.data(), data.data(), 10), AUDIOSDK_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(WmBridge_Finalize(h, 0), AUDIOSDK_ERROR_NOT_INITIALIZED);

  ASSERT_EQ(WmBridge_Initialize(h), 0);
  // The argument 5 is dropped for an offline embedder; the report file must say finalize=0.
  ASSERT_EQ(WmBridge_Finalize(h, 5), 0);

  // Progress events come from the embedder's worker thread.
  auto events = client.Events();
  // The number of Progress events is not fixed, so the checks use the first two and the last two
  // positions. This assertion also keeps those indexes within range.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().a, KantarMedia::kSnapEventInitialized);
  EXPECT_EQ(events.front().text, "rate=48000 bits=16 channels=2 channel=South");
  EXPECT_EQ(events[1].a, KantarMedia::kSnapEventProgress);
  EXPECT_EQ(events[1].text, input);
  EXPECT_NE(events[1].thread, std::this_thread::get_id());
  // The last but one event, directly before Finalized. Reading it right after Finalize returns
  // relies on Finalize waiting until the worker has gone through the whole file.
  const Call& done = events[events.size() - 2];
  EXPECT_EQ(done.a, KantarMedia::kSnapEventFileDone);
  EXPECT_EQ(done.b, 20000);
  EXPECT_EQ(done.text, output);
  EXPECT_EQ(events.back().a, KantarMedia::kSnapEventFinalized);
  // Offline: no report through the callback; the report file is written.
  EXPECT_TRUE(client.Reports().empty());

  // Read before the handle is destroyed, so the report must be completely written by the time
  // Finalize returns.
  std::ifstream file(report);
  std::stringstream text;
  text << file.rdbuf();
  for (const char* line :
       {"kind=file", "online=0", "channel=South", "frames=20000", "offset=100", "duration=416",
        "content_id=ISRC-1", "metadata_file=/srv/meta.xml", "status=3", "affinity=3", "priority=-1",
        "metadata.artist=Band", "finalize=0"}) {
    EXPECT_TRUE(HasLine(text.str(), line)) << line << "\n" << text.str();
  }

  snap::WavReader reader;
  ASSERT_TRUE(reader.Open(output));
  std::vector<unsigned char> back(data.size());
  // Read counts frames, not bytes: 20000 frames fill the 80000 bytes of the buffer.
  ASSERT_EQ(reader.Read(back.data(), 20000), 20000);
  EXPECT_EQ(back, data);

  // A report can still be requested after Finalize, and this one does go through the callback.
  ASSERT_EQ(WmBridge_SendReport(h, "after"), 0);
  auto reports = client.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].a, 3);  // the report status
  EXPECT_TRUE(HasLine(reports[0].text, "comment=after"));
  EXPECT_EQ(WmBridge_DestroySnapFileAudioEmbedder(&h), 0);
}

TEST_F(WmBridgeTest, FileFormatMismatchIsTheSdksAnswer) {
  std::string input = Path("in.wav");
  WriteInput(input, 100);
  Client client;
  EmbedderHandle* h = nullptr;
  ASSERT_EQ(Create(Kind::kFile, &client, &h), 0);
  ASSERT_EQ(WmBridge_SetInputFileName(h, input.c_str()), 0);
  // The input file is stereo, so asking for one channel makes Initialize fail on the format.
  ASSERT_EQ(WmBridge_SetChannels(h, 1), 0);
  EXPECT_EQ(WmBridge_Initialize(h), AUDIOSDK_ERROR_FORMAT);
  // A failed Initialize leaves the embedder open to changes: the input can be replaced, a second
  // Initialize is judged afresh, and the destroy at the end succeeds without a Finalize.
  ASSERT_EQ(WmBridge_SetInputFileName(h, Path("missing.wav").c_str()), 0);
  EXPECT_EQ(WmBridge_Initialize(h), AUDIOSDK_ERROR_FILE);
  EXPECT_EQ(WmBridge_DestroySnapFileAudioEmbedder(&h), 0);
}

TEST_F(WmBridgeTest, NullCallbacksAreNotCalled) {
  std::string input = Path("in.wav");
  WriteInput(input, 5000);
  EmbedderHandle* live = nullptr;
  EmbedderHandle* file = nullptr;
  ASSERT_EQ(
      WmBridge_CreateSnapLiveAudioEmbedder(Arg(kLicence), 44100, nullptr, nullptr, nullptr, &live),
      0);
  // A file embedder can be created with a sample rate of 0 and still initializes with the 48 kHz
  // input below.
  ASSERT_EQ(
      WmBridge_CreateSnapFileAudioEmbedder(Arg(kLicence), 0, nullptr, nullptr, nullptr, &file), 0);
  ASSERT_EQ(WmBridge_Initialize(live), 0);
  // With no callback to receive it, the report still counts as sent and the call returns 0.
  ASSERT_EQ(WmBridge_SendReport(live, "x"), 0);
  ASSERT_EQ(WmBridge_Finalize(live, 0), 0);
  ASSERT_EQ(WmBridge_SetInputFileName(file, input.c_str()), 0);
  ASSERT_EQ(WmBridge_Initialize(file), 0);
  ASSERT_EQ(WmBridge_Finalize(file, 0), 0);
  EXPECT_EQ(WmBridge_DestroySnapLiveAudioEmbedder(&live), 0);
  EXPECT_EQ(WmBridge_DestroySnapFileAudioEmbedder(&file), 0);
}

TEST_F(WmBridgeTest, VersionsComeFromEachSdk) {
  // Neither version call takes a handle, so they work with no embedder created.
  EXPECT_STREQ(WmBridge_GetVersion(), "SNAP live embedder 1.0.0");
  EXPECT_STREQ(WmBridge_File_GetVersion(), "SNAP file embedder 1.0.0");
}

}  // namespace
