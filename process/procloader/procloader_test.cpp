/*
 * Drives the binding against real shared libraries and checks both its answers and the calls that
 * reach the library. Load turns a Config into a Process, which then makes parameters, buses,
 * converters, web servers and instances. A fixture::Control opens the same library file, sets
 * switches that make its entries fail or answer differently, and reads back the counters and texts
 * they record, so a switch has to be set before the call it influences. The search tests use no
 * Control: they place files in the working directory or beside the program and judge the path or
 * error that Load reports.
 */
#include "process/procloader/procloader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "process/dynlib/dynlib.h"
#include "process/procloader/binding.h"
#include "process/procloader/testdata/fixture.h"

namespace fs = std::filesystem;
using procloader::Config;

namespace {

// A temporary working directory for the search tests; the old one comes back after.
class TempCwd {
 public:
  TempCwd() {
    // The process id keeps parallel test runs apart, the counter keeps several objects in one run
    // apart.
    dir_ = fs::temp_directory_path() /
           ("procloader_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(dir_);
    // The old directory has to be read before the switch, or the destructor would return to the
    // temporary one.
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~TempCwd() {
    // Leaves the directory before deleting it, so that the process never stands in a removed
    // working directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_, old_;
};

// Writes 128 bytes without an ELF magic number. That is longer than the 64-byte ELF header, so the
// dynamic loader complains about an invalid header and not about a file that is too short. The
// temporary stream closes at the end of the statement, so the bytes are on file when the caller
// loads it.
void WriteJunk(const fs::path& path) {
  std::ofstream(path) << std::string(128, 'x');
}

// The place the search tries first. Tests that put a file here must remove it again, as TempCwd
// does not clean it up.
fs::path ProgramDir() {
  return fs::path(dynlib::GetThisLibraryPath()).parent_path();
}

TEST(ProcloaderConfig, LibraryNameAndFile) {
  struct Case {
    std::string library, name, file;
  } cases[] = {
      {"kelmor.r7.varno", "kelmor.r7.varno.so", "kelmor.r7.varno.so"},
      {"/opt/k/kelmor.r7.varno", "kelmor.r7.varno.so", "/opt/k/kelmor.r7.varno.so"},
      {"sub/lib.so", "lib.so.so", "sub/lib.so.so"},
  };
  // The suffix is appended even when the name already ends in .so, so "sub/lib.so" gives
  // "lib.so.so". GetLibraryName drops the directory, and LibraryFile puts it back in front.
  for (const auto& c : cases) {
    const Config config{"N", c.library, "p_", "s"};
    EXPECT_EQ(config.GetLibraryName(), c.name);
    EXPECT_EQ(procloader::internal::LibraryFile(c.library, config.GetLibraryName()), c.file);
  }
  // The library, prefix and last field stay out of the JSON; just the name is written.
  EXPECT_EQ((Config{"KELMOR R7", "x", "p", "s"}.MarshalJSON()), R"({"Name":"KELMOR R7"})");
}

TEST(ProcloaderSampleFormat, ValidityAndBytes) {
  // Runs past both ends of the valid codes 1 to 8, so that -1, 0, 9 and 10 show the answer for an
  // invalid format.
  for (int code = -1; code <= 10; ++code) {
    const auto f = static_cast<procloader::SampleFormat>(code);
    // Codes 1 and 2 take 2 bytes, 3 and 4 take 3, 5 to 8 take 4. For code 3 the sum is 2 + 2 / 2 =
    // 3, and for code 2 it is 2 + 1 / 2 = 2, because the division drops the fraction. Invalid
    // codes expect 0.
    const int want = code >= 1 && code <= 8 ? (code <= 4 ? 2 + (code - 1) / 2 : 4) : 0;
    EXPECT_EQ(procloader::IsValid(f), want != 0) << code;
    EXPECT_EQ(procloader::Bytes(f), want) << code;
  }
}

TEST(ProcloaderSearch, NotFoundNamesTheBareFile) {
  // An empty working directory makes sure that no file of that name is found there.
  TempCwd cwd;
  auto p = procloader::Load(Config{"KELMOR", "kelmor.r7.varno", "varnor7_", "r7"});
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::IsError(p.error(), procloader::ErrNotFound()));
  EXPECT_EQ(p.error().Message(), "dynamic library not found: kelmor.r7.varno.so");
}

TEST(ProcloaderSearch, WorkingDirectoryIsSecondBesideProgramFirst) {
  TempCwd cwd;
  // The process id in the name avoids a clash in the program's directory, which other runs may
  // share.
  const std::string name = "searchlib_" + std::to_string(getpid());
  // The two places get different fixture variants under one name, and the reported path tells
  // which was taken.
  fs::copy_file(FX_full, cwd.dir() / (name + ".so"));
  auto p = procloader::Load(Config{"S", name, "fx_", "s"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->GetLibraryPath(), (cwd.dir() / (name + ".so")).string());

  // A file beside the program wins over the one in the working directory.
  const fs::path beside = ProgramDir() / (name + ".so");
  fs::copy_file(FX_minimal, beside);
  auto q = procloader::Load(Config{"S", name, "fx_", "s"});
  // Removed before the assertions, since a failed ASSERT returns at once and would leave the file
  // behind for later searches. The library stays mapped after its file is unlinked.
  fs::remove(beside);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ((*q)->GetLibraryPath(), beside.string());
}

TEST(ProcloaderSearch, FailuresOfDistinctFilesAreJoined) {
  TempCwd cwd;
  const std::string name = "junk_" + std::to_string(getpid());
  const fs::path in_cwd = cwd.dir() / (name + ".so");
  WriteJunk(in_cwd);
  // With a single bad file the message holds a single entry, although the search reaches that file
  // by two routes.
  auto one = procloader::Load(Config{"J", name, "fx_", "j"});
  ASSERT_FALSE(one);
  EXPECT_TRUE(base::IsError(one.error(), procloader::ErrCanNotBeLoaded()));
  // The bare name resolves to the same file as the working-directory candidate.
  EXPECT_EQ(one.error().Message(),
            "dynamic library can not be loaded: " + in_cwd.string() + ": invalid ELF header");

  const fs::path beside = ProgramDir() / (name + ".so");
  WriteJunk(beside);
  // Now two different files fail. The message lists them in search order, the program's directory
  // first, with "; " between them.
  auto two = procloader::Load(Config{"J", name, "fx_", "j"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "dynamic library can not be loaded: " + beside.string() +
                                       ": invalid ELF header; " + in_cwd.string() +
                                       ": invalid ELF header");

  // With the program's directory as working directory the one file fails once.
  fs::current_path(ProgramDir());
  auto same = procloader::Load(Config{"J", name, "fx_", "j"});
  // Goes back and deletes the junk file before the assertions, which may leave the test early.
  fs::current_path(cwd.dir());
  fs::remove(beside);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(),
            "dynamic library can not be loaded: " + beside.string() + ": invalid ELF header");
}

TEST(ProcloaderLoad, MissingRequiredEntryFails) {
  // This variant lacks fx_AudioConvertTo, an entry the binding cannot do without, so Load itself
  // fails instead of a later call.
  fixture::Control fx(FX_noconvto);
  auto p = procloader::Load(fx.config());
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::IsError(p.error(), procloader::ErrMissingFunction()));
  const std::string msg = p.error().Message();
  // Searching backwards from position 0 can match at the start of the text alone, so this checks a
  // prefix.
  EXPECT_EQ(msg.rfind("missing function in dynamic library: symbol not found: ", 0), 0u) << msg;
  // The rest of the message comes from the dynamic loader and holds more than the symbol name,
  // hence the search for a fragment.
  EXPECT_NE(msg.find("undefined symbol: fx_AudioConvertTo"), std::string::npos) << msg;
}

TEST(ProcloaderLoad, FactsAndNativeAddresses) {
  fixture::Control fx(FX_full);
  auto p = procloader::Load(fx.config());
  ASSERT_TRUE(p) << p.error().Message();
  auto& proc = **p;
  EXPECT_EQ(proc.GetName(), "Fixture");
  EXPECT_EQ(proc.GetVersion(), "fx 1.2.3");
  EXPECT_EQ(proc.GetSampleRate(), 48000u);
  EXPECT_EQ(proc.GetChannelCount(), 2u);
  EXPECT_EQ(proc.GetAudioInputCount(), 1u);
  EXPECT_EQ(proc.GetAudioOutputCount(), 3u);
  EXPECT_EQ(proc.GetChunkSizeInFrames(), 64u);
  // The library ends its list with a 0, which must not show up in the result.
  EXPECT_EQ(proc.GetPossibleChunkSizeInFrames(), (std::vector<uint32_t>{64, 128, 256}));
  // A null list from an exported entry means an empty result. That differs from a library without
  // the entry, where the default chunk size is reported.
  fx.Set("possible_null");
  EXPECT_TRUE(proc.GetPossibleChunkSizeInFrames().empty());
  EXPECT_TRUE(proc.HasWebServer());

  // RTLD_NOLOAD gives a handle only if the library is already loaded, so the addresses compared
  // below belong to the copy that Load opened. It still adds a reference, which the dlclose at the
  // end gives back.
  void* h = dlopen(FX_full, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(proc.GetAudioConvertFrom_Native()),
            dlsym(h, "fx_AudioConvertFrom"));
  EXPECT_EQ(reinterpret_cast<void*>(proc.GetAudioConvertTo_Native()),
            dlsym(h, "fx_AudioConvertTo"));
  EXPECT_EQ(reinterpret_cast<void*>(proc.GetProcessAudio_Planar_Native()),
            dlsym(h, "fx_ProcessAudio_Planar"));
  EXPECT_EQ(reinterpret_cast<void*>(proc.GetAudioMonoToLiveStereo_Native()),
            dlsym(h, "fx_AudioMonoToLiveStereo"));
  dlclose(h);
}

// Walks through the entries a library may leave out. Load succeeds, and the absence shows when a
// feature is used: as ErrMissingFunction, as an empty or default answer, or as plain success for
// Terminate.
TEST(ProcloaderLoad, LibraryWithoutOptionalEntries) {
  fixture::Control fx(FX_minimal);
  auto p = procloader::Load(fx.config());
  ASSERT_TRUE(p) << p.error().Message();
  auto& proc = **p;
  // Without the list entry the default of 64 frames is the one possible size.
  EXPECT_EQ(proc.GetPossibleChunkSizeInFrames(), std::vector<uint32_t>{64});
  EXPECT_FALSE(proc.HasWebServer());
  auto bus = proc.NewBus();
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error(), procloader::ErrMissingFunction());
  auto conv = proc.NewAudioConverter(procloader::SampleFormat::Int16LSB, 0, 0, 0, 0);
  ASSERT_FALSE(conv);
  EXPECT_EQ(conv.error(), procloader::ErrMissingFunction());

  auto params = proc.NewParameters();
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)->SetPresetManager(nullptr, false).error(), procloader::ErrMissingFunction());
  auto tcp = proc.Webserver(1, 0, "x", 0, **params);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error(), procloader::ErrMissingFunction());

  // Without InitProcess3 the frames must match the library's default.
  auto wrong = proc.CreateInstance2(**params, "/tmp/store", 0, 128);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), procloader::ErrUnsupportedFrames());
  // The frame count is checked before the library is asked, so the init entry was not reached.
  EXPECT_EQ(fx.Get("init2"), 0);

  auto inst = proc.CreateInstance2(**params, "/tmp/store", 0, 64);
  ASSERT_TRUE(inst) << inst.error().Message();
  auto& in = **inst;
  EXPECT_EQ(fx.Get("init2"), 1);
  EXPECT_EQ(fx.Text("init_dir"), "/tmp/store");
  EXPECT_EQ(in.GetChunkFrames(), 64u);
  EXPECT_EQ(in.SaveState().error(), procloader::ErrMissingFunction());
  EXPECT_EQ(in.PresetManager_InformChange("p", 1).error(), procloader::ErrMissingFunction());
  EXPECT_EQ(in.SetMetadata("k", "v").error(), procloader::ErrMissingFunction());
  EXPECT_TRUE(in.GetMetadataInfos().empty());
  EXPECT_EQ(in.Webserver(8080, 0).error(), procloader::ErrMissingFunction());
  // With no terminate entry there is nothing to ask, and that counts as success.
  EXPECT_TRUE(in.Terminate());
  EXPECT_EQ(fx.Get("terminate"), 0);
  in.Close();
  EXPECT_EQ(fx.Get("exit"), 1);
}

// The bus entries are bound in order up to the first absent one. Here FreeBus is absent, so NewBus
// before it works, while SetInstanceBus after it stays unbound although the library exports it.
TEST(ProcloaderLoad, BusGroupEndsAtFreeBus) {
  fixture::Control fx(FX_nofreebus);
  auto p = procloader::Load(fx.config());
  ASSERT_TRUE(p) << p.error().Message();
  auto bus = (*p)->NewBus();
  ASSERT_TRUE(bus);
  EXPECT_EQ(fx.Get("new_bus"), 1);
  auto params = (*p)->NewParameters();
  ASSERT_TRUE(params);
  (*params)->SetBus(**bus);
  EXPECT_EQ(fx.Get("set_bus"), 0);  // SetInstanceBus is exported but not bound
  (*bus)->Close();
  EXPECT_NE((*bus)->Native(), nullptr);  // nothing to free it with
}

// A converter needs its whole group of entries. With the To entry absent the request is refused
// before the library is asked, which the zero counter shows; otherwise a converter would exist
// that works in one direction.
TEST(ProcloaderLoad, ConverterGroupEndsAtAbsentEntry) {
  fixture::Control fx(FX_convnoto);
  auto p = procloader::Load(fx.config());
  ASSERT_TRUE(p) << p.error().Message();
  auto conv = (*p)->NewAudioConverter(procloader::SampleFormat::Int16LSB, 1, 2, 3, 4);
  ASSERT_FALSE(conv);
  EXPECT_EQ(conv.error(), procloader::ErrMissingFunction());
  EXPECT_EQ(fx.Get("get_converter"), 0);
}

// Gives each test a freshly loaded process and a parameter set on the full fixture. Instances made
// in a test body are locals, so they are gone before the parameters and the process.
class ProcloaderFull : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = procloader::Load(fx.config());
    // A failed ASSERT in SetUp makes the framework skip the test body, so the bodies may use proc
    // and par unchecked.
    ASSERT_TRUE(p) << p.error().Message();
    proc = std::move(*p);
    auto params = proc->NewParameters();
    ASSERT_TRUE(params);
    par = std::move(*params);
  }
  // Creates an instance with an update argument of 7. A function that returns a value cannot use
  // ASSERT, so it notes the failure and returns null, and callers assert on the result.
  std::unique_ptr<procloader::Instance> MakeInstance(uint32_t frames = 64) {
    auto inst = proc->CreateInstance2(*par, "/tmp/fx", 7, frames);
    EXPECT_TRUE(inst) << inst.error().Message();
    return inst ? std::move(*inst) : nullptr;
  }

  // Declared first and so destroyed last: the counters are reset after par and proc have made
  // their final calls into the library.
  fixture::Control fx{FX_full};
  std::unique_ptr<procloader::Process> proc;
  std::unique_ptr<procloader::Parameters> par;
};

TEST_F(ProcloaderFull, ParametersGetSetAndClose) {
  EXPECT_EQ(par->Get("unknown"), "");
  EXPECT_EQ(fx.Get("free_param_value"), 1);  // also for the null answer
  par->Set("STATE_FILENAME", "/tmp/state.json");
  EXPECT_EQ(par->Get("STATE_FILENAME"), "/tmp/state.json");
  EXPECT_EQ(fx.Get("free_param_value"), 2);
  // No metadata at all is reported as absent, not as an empty map. The first Add creates it, and a
  // repeated key overwrites the older value.
  EXPECT_FALSE(par->GetInitialMetadata());
  par->AddInitialMetadata("title", "one");
  par->AddInitialMetadata("title", "two");
  ASSERT_TRUE(par->GetInitialMetadata());
  EXPECT_EQ(par->GetInitialMetadata()->at("title"), "two");
  par->Close();
  // Close clears the handle, so the second call finds nothing to free and the counter stays at 1.
  par->Close();
  EXPECT_EQ(fx.Get("free_params"), 1);
  EXPECT_EQ(par->Native(), nullptr);

  fx.Set("params_fail");
  auto failed = proc->NewParameters();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), procloader::ErrFailed());
}

TEST_F(ProcloaderFull, BusWithFullGroup) {
  auto bus = proc->NewBus();
  ASSERT_TRUE(bus);
  par->SetBus(**bus);
  EXPECT_EQ(fx.Get("set_bus"), 1);
  (*bus)->Close();
  (*bus)->Close();
  EXPECT_EQ(fx.Get("free_bus"), 1);
  fx.Set("bus_fail");
  EXPECT_EQ(proc->NewBus().error(), procloader::ErrFailed());
}

// When the library exports InitProcess3, creation goes through it with the wanted frame count and
// leaves InitProcess2 alone.
TEST_F(ProcloaderFull, CreateWithInitProcess3) {
  par->AddInitialMetadata("artist", "A");
  par->AddInitialMetadata("title", "T");
  auto inst = MakeInstance(128);
  ASSERT_TRUE(inst);
  EXPECT_EQ(fx.Get("init3"), 1);
  EXPECT_EQ(fx.Get("init2"), 0);
  EXPECT_EQ(fx.Get("init3_frames"), 128);
  // The normal wait for the update thread is 3 seconds; FILE_MODE changes it.
  EXPECT_EQ(fx.Get("wait_ms"), 3000);
  EXPECT_EQ(fx.Get("update_argument"), 7);
  EXPECT_EQ(inst->GetChunkFrames(), 128u);
  // 128 frames of 2 channels make 256 floats.
  EXPECT_EQ(inst->BufferInFloats().size(), 256u);
  // The span is a view of the library's own buffer, not a copy, so it must not be used after
  // Close.
  EXPECT_EQ(inst->BufferOutFloats().data(), inst->GetBufferOut());
  // The fixture has a fixed delay of 7, which is unrelated to the update argument of 7.
  EXPECT_EQ(inst->GetEstimatedDelay(), 7u);
  // The two initial entries collected in the parameters were passed on to the instance during
  // creation.
  EXPECT_EQ(fx.Get("set_metadata"), 2);
  EXPECT_EQ(inst->GetMetadataInfos(),
            (std::map<std::string, std::string>{{"artist", "A"}, {"title", "T"}}));
  EXPECT_EQ(fx.Get("free_metadata"), 1);
  inst->Close();
  // The fixture counts this when its update thread leaves its wait. Seeing 1 directly after Close
  // shows that Close stops the thread and lets it finish before the instance is given up.
  EXPECT_EQ(fx.Get("update_ended"), 1);
  EXPECT_EQ(fx.Get("exit"), 1);
  EXPECT_EQ(inst->Native(), nullptr);
  inst->Close();
  EXPECT_EQ(fx.Get("exit"), 1);
  EXPECT_EQ(fx.Get("stop_update"), 1);
}

TEST_F(ProcloaderFull, FileModeWaitsLonger) {
  // The presence of the parameter decides, not its value: "0" lengthens the wait to 20 seconds
  // just as "1" does.
  for (const char* value : {"0", "1"}) {
    par->Set("FILE_MODE", value);
    auto inst = MakeInstance();
    ASSERT_TRUE(inst);
    EXPECT_EQ(fx.Get("wait_ms"), 20000) << value;
  }
}

TEST_F(ProcloaderFull, CreationFailures) {
  fx.Set("init_fail");
  auto failed = proc->CreateInstance2(*par, "/tmp/fx", 0, 64);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), procloader::ErrFailed());
  // Without an instance no update thread may be started.
  EXPECT_EQ(fx.Get("update_started"), 0);

  fx.Set("init_fail", 0);
  // The fixture then reports at once that it is not ready, so the timeout path runs without the
  // real wait.
  fx.Set("never_ready");
  auto late = proc->CreateInstance2(*par, "/tmp/fx", 0, 64);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), procloader::ErrTimeout());
  // A late failure has to undo the whole start: terminate, stop the thread, let it end and release
  // the instance, one time each.
  EXPECT_EQ(fx.Get("terminate"), 1);
  EXPECT_EQ(fx.Get("stop_update"), 1);
  EXPECT_EQ(fx.Get("update_ended"), 1);
  EXPECT_EQ(fx.Get("exit"), 1);
}

TEST_F(ProcloaderFull, MetadataKeyWithoutValueEndsTheWalk) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->SetMetadata("a", "1"));
  // The fixture now returns a, 1, broken, null, after, x, null. The walk stops at the null value:
  // "broken" is dropped and "after" is not reached, yet the array is still freed.
  fx.Set("meta_broken");
  EXPECT_EQ(inst->GetMetadataInfos(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(fx.Get("free_metadata"), 1);
}

TEST_F(ProcloaderFull, SaveTerminateInformChange) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->SaveState());
  // A result of 0 is success for SaveState and Terminate alike; -1 and 3 stand for failures.
  fx.Set("save_result", -1);
  EXPECT_EQ(inst->SaveState().error(), procloader::ErrFailed());
  EXPECT_TRUE(inst->Terminate());
  fx.Set("terminate_result", 3);
  EXPECT_FALSE(inst->Terminate());
  EXPECT_EQ(fx.Get("terminate"), 2);
  // The accented letter and the symbol outside Latin-1 show that the name survives the way from
  // UTF-8 to UTF-16 and back.
  ASSERT_TRUE(inst->PresetManager_InformChange("Préset ☃", 4));
  EXPECT_EQ(fx.Text("inform_name"), "Préset ☃");
  EXPECT_EQ(fx.Get("inform_kind"), 4);
  inst->Close();
  EXPECT_TRUE(inst->Terminate());  // closed: the library is not asked
  EXPECT_EQ(fx.Get("terminate"), 2);
}

// Serves bytes from a vector in pieces of at most `piece` bytes.
class VectorSource : public procloader::ByteSource {
 public:
  VectorSource(std::vector<float> data, size_t piece) : piece_(piece) {
    bytes_.resize(data.size() * sizeof(float));
    std::memcpy(bytes_.data(), data.data(), bytes_.size());
  }
  size_t Read(std::span<std::byte> buf, bool& failed) override {
    // Limited by the caller's buffer, the piece size and what is left. The 320 floats of the
    // streaming test are 1280 bytes, so pieces of 100 take 13 reads, the last one of 80 bytes.
    const size_t n = std::min({buf.size(), piece_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    // The end is flagged together with the last bytes, so a reader has to use the returned count
    // before it acts on the flag.
    if (pos_ == bytes_.size()) failed = true;
    return n;
  }

 private:
  std::vector<std::byte> bytes_;
  size_t piece_, pos_ = 0;
};

class VectorSink : public procloader::ByteSink {
 public:
  // The number is the index of the write to refuse, counted from 0; the default -1 matches no
  // index and accepts everything.
  explicit VectorSink(int fail_after = -1) : fail_after_(fail_after) {}
  bool Write(std::span<const std::byte> data) override {
    if (writes_++ == fail_after_) return false;
    const size_t old = floats.size();
    // Needs a byte count divisible by sizeof(float). A chunk of 512 bytes adds 128 floats.
    floats.resize(old + data.size() / sizeof(float));
    std::memcpy(floats.data() + old, data.data(), data.size());
    return true;
  }
  std::vector<float> floats;

 private:
  int fail_after_;
  int writes_ = 0;
};

// Checks that chunks are filled across short reads, and that a partly filled last chunk is still
// processed and written in full.
TEST_F(ProcloaderFull, ProcessAudioStreamsWholeChunks) {
  auto inst = MakeInstance();  // 64 frames x 2 channels
  ASSERT_TRUE(inst);
  const size_t chunk = 128;
  // Two and a half chunks, 320 floats, which leads to three calls and 384 floats of output.
  std::vector<float> input(chunk * 2 + chunk / 2);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
  VectorSource src(input, 100);  // pieces smaller than a chunk
  VectorSink sink;
  ASSERT_TRUE(inst->ProcessAudio(src, sink));
  ASSERT_EQ(sink.floats.size(), chunk * 3);
  for (size_t i = 0; i < input.size(); ++i) EXPECT_EQ(sink.floats[i], input[i] * 0.5f) << i;
  // The rest of the last chunk keeps the second chunk's samples.
  for (size_t i = input.size(); i < chunk * 3; ++i) {
    // For i = 320 the expected value is input[192] * 0.5 = 96.5, as the input buffer is not
    // cleared between chunks.
    EXPECT_EQ(sink.floats[i], input[i - chunk] * 0.5f) << i;
  }
  EXPECT_EQ(fx.Get("process_audio"), 3);

  VectorSource src2(input, 1000);
  VectorSink failing(1);
  // A refused write ends the stream but still counts as success.
  ASSERT_TRUE(inst->ProcessAudio(src2, failing));
  EXPECT_EQ(failing.floats.size(), chunk);
  // Two more calls than before: the second chunk was processed and then refused by the sink, and
  // the third was not started.
  EXPECT_EQ(fx.Get("process_audio"), 5);

  inst->BufferInFloats()[0] = 8.0f;
  inst->ProcessAudioInPlace();
  EXPECT_EQ(inst->BufferOutFloats()[0], 4.0f);
}

TEST_F(ProcloaderFull, JsonClient) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto c = inst->NewClient();
  ASSERT_TRUE(c);
  auto& client = **c;
  fx.SetText("answer", R"({"get":{}})");
  struct Case {
    int64_t flag;  // -1: the library leaves the flag alone
    bool save;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {2, false}};
  for (const auto& k : cases) {
    if (k.flag >= 0) fx.Set("json_flag", k.flag);
    const auto answer = client.ProcessJSONString(R"({"get":{"status":null}})");
    EXPECT_EQ(answer.text, R"({"get":{}})");
    EXPECT_EQ(answer.save, k.save) << k.flag;
  }
  EXPECT_EQ(fx.Text("last_request"), R"({"get":{"status":null}})");
  fx.Set("answer_null");
  EXPECT_EQ(client.ProcessJSONString("{}").text, "");
  // Four answers from the loop and the null one; a null answer is handed back for freeing too.
  EXPECT_EQ(fx.Get("free_answer"), 5);
  client.Close();
  client.Close();
  EXPECT_EQ(fx.Get("delete_client"), 1);

  fx.Set("client_fail");
  EXPECT_EQ(inst->NewClient().error(), procloader::ErrFailed());
}

TEST_F(ProcloaderFull, InstanceWebServers) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto first = inst->Webserver(8081, 0);
  auto second = inst->Webserver(8082, 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(fx.Get("web_port"), 8082);
  // The list of running servers is not part of the public interface, so the test reaches for the
  // implementation type.
  auto* impl = static_cast<procloader::internal::instance*>(inst.get());
  ASSERT_EQ(impl->Servers().size(), 2u);

  // A failed stop keeps the server in the list.
  fx.Set("stop_fail");
  // One nanosecond is less than a millisecond and reaches the library as 0.
  EXPECT_EQ((*second)->Stop(std::chrono::nanoseconds(1)).error(), procloader::ErrFailed());
  EXPECT_EQ(impl->Servers().size(), 2u);
  fx.Set("stop_fail", 0);
  ASSERT_TRUE((*second)->Stop(std::chrono::nanoseconds(1)));
  ASSERT_EQ(impl->Servers().size(), 1u);
  EXPECT_EQ(impl->Servers()[0]->Id(), (*first)->Id());
  // Both attempts are on record, the failed one included.
  EXPECT_EQ(fx.Text("web_stops"), "101/0,101/0");

  struct Case {
    int64_t flags;
    bool running, flag1;
  } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
  // Bit 0 of the status is running and bit 1 is flag1, so 3 sets both.
  for (const auto& k : cases) {
    fx.Set("web_status", k.flags);
    const auto s = (*first)->Status();
    EXPECT_EQ(s.running, k.running);
    EXPECT_EQ(s.flag1, k.flag1);
  }

  fx.Set("web_fail");
  EXPECT_EQ(inst->Webserver(9000, 0).error(), procloader::ErrFailed());
  EXPECT_EQ(impl->Servers().size(), 1u);
  fx.Set("web_fail", 0);
  // The returned server is dropped right away, but the instance keeps it in its list. Its id is
  // 102, because the failed start used up no number.
  ASSERT_TRUE(inst->Webserver(8083, 0));

  inst->Close();
  // Close stops the servers still listed in the order they were started, with 2000 ms for each.
  // Server 101 is not stopped again.
  EXPECT_EQ(fx.Text("web_stops"), "101/0,101/0,100/2000,102/2000");
}

TEST_F(ProcloaderFull, LibraryWebServerAndConverter) {
  auto server = proc->Webserver(7000, 1, "admin", 9, *par);
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(fx.Text("tcp2"), "7000/1/admin/9");
  EXPECT_EQ((*server)->Id(), 900u);
  EXPECT_TRUE((*server)->Stop(std::chrono::milliseconds(1500)));
  EXPECT_EQ(fx.Text("web_stops"), "900/1500");

  // The negative argument must arrive unchanged, which the recorded text shows.
  auto conv = proc->NewAudioConverter(procloader::SampleFormat::Int16LSB, -1, 2, 3, 4);
  ASSERT_TRUE(conv);
  EXPECT_EQ(fx.Text("converter_args"), "1/-1/2/3/4");
  // 16384 / 32768 is 0.5. On the way back 0.5 * 32767 is 16383.5, and the fraction is cut off, so
  // the sample does not return to 16384.
  const int16_t sample = 16384;
  float f = 0;
  (*conv)->From(std::as_bytes(std::span(&sample, 1)), std::span(&f, 1));
  EXPECT_FLOAT_EQ(f, 0.5f);
  int16_t back = 0;
  (*conv)->To(std::span<const float>(&f, 1), std::as_writable_bytes(std::span(&back, 1)));
  EXPECT_EQ(back, 16383);
  (*conv)->From({}, std::span(&f, 1));
  // Empty input is not passed to the library, so the count remains at the one earlier call.
  EXPECT_EQ(fx.Get("converter_from"), 1);
  (*conv)->Free();
  (*conv)->Free();
  EXPECT_EQ(fx.Get("free_converter"), 1);

  fx.Set("converter_fail");
  auto none = proc->NewAudioConverter(procloader::SampleFormat::Float32MSB, 0, 0, 0, 0);
  ASSERT_FALSE(none);
  // A null converter means that the combination is not supported, which has its own error, apart
  // from ErrFailed.
  EXPECT_EQ(none.error(), procloader::ErrNoConverter());
  EXPECT_EQ(none.error().Message(),
            "procloader: audio converter not available for these parameters");
}

}  // namespace
