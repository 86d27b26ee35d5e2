// The binding against the stand-in processing library and plug-in libraries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "process/procloader/procloader.h"

namespace fs = std::filesystem;

namespace {

// Assumes a three-character extension: "libx.so" becomes "libx". The prefix set here is the one
// that MissingRequiredEntry expects in the error text.
procloader::Config VarnoConfig(const std::string& file) {
  // The library is given without its extension, as the product names it.
  return procloader::Config{"KELMOR R7", file.substr(0, file.size() - 3), "varnor7_", "r7"};
}

// Binds a loopback socket to port 0, so the kernel picks an unused port, and reads the choice back
// with getsockname. The socket is closed before returning so that the server under test can bind
// the port itself.
uint32_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns the whole reply, or an empty string when the connection fails, so a search for the
// status code then fails too. The request is HTTP/1.0 without keep-alive because the read loop
// ends only when the server closes the connection.
std::string HttpGet(uint32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
  }
  close(fd);
  return reply;
}

class Varno : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  void SetUp() override {
    storage = fs::temp_directory_path() / ("varno_binding_" + std::to_string(getpid()));
    fs::create_directories(storage);
  }
  void TearDown() override { fs::remove_all(storage); }

  // Records a failed load and returns null, since the ASSERT macros work only in functions that
  // return void. The caller has to check the pointer before using it.
  std::unique_ptr<procloader::Process> LoadOk(const char* file) {
    auto p = procloader::Load(VarnoConfig(file));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
  // The parameters are needed only for the creation and are closed before its result is checked,
  // so both outcomes close them.
  std::unique_ptr<procloader::Instance> Create(procloader::Process& p, uint32_t frames) {
    auto params = p.NewParameters();
    EXPECT_TRUE(params);
    if (!params) return nullptr;
    (*params)->Set("STATE_FILENAME", (storage / "state.json").string());
    auto inst = p.CreateInstance2(**params, storage.string(), 0, frames);
    (*params)->Close();
    EXPECT_TRUE(inst) << inst.error().Message();
    return inst ? std::move(*inst) : nullptr;
  }

  fs::path storage;
};

TEST_F(Varno, FactsAndInstanceWithInitProcess3) {
  auto p = LoadOk(VARNO_full);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetName(), "KELMOR R7");
  EXPECT_FALSE(p->GetVersion().empty());
  EXPECT_GT(p->GetSampleRate(), 0u);
  EXPECT_GT(p->GetChannelCount(), 0u);
  EXPECT_TRUE(p->HasWebServer());
  const auto frames = p->GetPossibleChunkSizeInFrames();
  ASSERT_FALSE(frames.empty());
  // Asks for a listed size explicitly, to show that the request reaches the instance. The float
  // buffer must hold all channels of one chunk: 512 frames of 2 channels would make 1024 floats.
  const uint32_t pick = frames.back();
  auto inst = Create(*p, pick);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->GetChunkFrames(), pick);
  EXPECT_EQ(inst->BufferInFloats().size(), size_t{pick} * p->GetChannelCount());

  auto client = inst->NewClient();
  ASSERT_TRUE(client);
  const auto answer = (*client)->ProcessJSONString(R"({"get":{"processorname":""}})");
  EXPECT_NE(answer.text.find("processorname"), std::string::npos) << answer.text;
  (*client)->Close();
  EXPECT_TRUE(inst->SaveState());
  inst->Close();
}

TEST_F(Varno, InitProcess2WhenInit3IsAbsent) {
  auto p = LoadOk(VARNO_noinit3);
  ASSERT_TRUE(p);
  const uint32_t def = p->GetChunkSizeInFrames();
  auto params = p->NewParameters();
  ASSERT_TRUE(params);
  // Twice the default must be refused with this exact error, while the default itself still gives
  // an instance below.
  auto wrong = p->CreateInstance2(**params, storage.string(), 0, def * 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), procloader::ErrUnsupportedFrames());
  auto inst = Create(*p, def);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->GetChunkFrames(), def);
}

// A library that lacks an optional group still loads: the missing bus shows as an error from
// NewBus, the missing web server as a false HasWebServer.
TEST_F(Varno, VariantsWithoutOptionalGroups) {
  auto nobus = LoadOk(VARNO_nobus);
  ASSERT_TRUE(nobus);
  EXPECT_EQ(nobus->NewBus().error(), procloader::ErrMissingFunction());
  auto noweb = LoadOk(VARNO_noweb);
  ASSERT_TRUE(noweb);
  EXPECT_FALSE(noweb->HasWebServer());
  auto bus = LoadOk(VARNO_full)->NewBus();
  ASSERT_TRUE(bus);
  (*bus)->Close();
}

TEST_F(Varno, MissingRequiredEntry) {
  auto p = procloader::Load(VarnoConfig(VARNO_missing));
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::IsError(p.error(), procloader::ErrMissingFunction()));
  // The message has to name the full export, prefix included, so that a user can tell which entry
  // the library lacks.
  EXPECT_NE(p.error().Message().find("varnor7_GetSampleRate"), std::string::npos)
      << p.error().Message();
}

TEST_F(Varno, UpdateThreadThatNeverGetsReadyTimesOut) {
  auto p = LoadOk(VARNO_neverready);
  ASSERT_TRUE(p);
  auto params = p->NewParameters();
  ASSERT_TRUE(params);
  // Loading succeeds here; the timeout must come from creating the instance, which has to give up
  // instead of blocking for ever.
  auto inst = p->CreateInstance2(**params, storage.string(), 0, p->GetChunkSizeInFrames());
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error(), procloader::ErrTimeout());
}

TEST_F(Varno, InstanceWebServerStartStopStatus) {
  auto p = LoadOk(VARNO_full);
  ASSERT_TRUE(p);
  auto inst = Create(*p, p->GetChunkSizeInFrames());
  ASSERT_TRUE(inst);
  const uint32_t port = FreePort();
  auto server = inst->Webserver(port, 0);
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_TRUE((*server)->Status().running);
  EXPECT_NE(HttpGet(port).find("200"), std::string::npos);
  ASSERT_TRUE((*server)->Stop(std::chrono::nanoseconds(1)));
  // Status must stay callable on a stopped server, and further down even after the instance itself
  // was closed.
  EXPECT_FALSE((*server)->Status().running);
  // A second server is left to Close.
  auto again = inst->Webserver(FreePort(), 0);
  ASSERT_TRUE(again);
  inst->Close();
  EXPECT_FALSE((*again)->Status().running);
}

TEST(VarnoPlugins, StandInGetters) {
  auto full = procloader::LoadPlugin(procloader::PluginConfig{
      "Tarvel", std::string(PLUGSTUB_full).substr(0, std::string(PLUGSTUB_full).size() - 3), "zq"});
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ((*full)->GetVersion(), "2.0.1");
  EXPECT_EQ((*full)->GetName(), "KELMOR Tarvel.ZQ");
  EXPECT_EQ((*full)->GetFlags().value(), 1u);
  EXPECT_EQ((*full)->GetChannelCount().value(), 2u);
  EXPECT_EQ((*full)->GetAudioInputCount().value(), 1u);
  EXPECT_EQ((*full)->GetAudioOutputCount().value(), 0u);
  EXPECT_EQ((*full)->GetSampleRate().value(), 48000u);
  EXPECT_EQ((*full)->GetInsertPosition().value(), 16u);

  const std::string partial = PLUGSTUB_partial;
  auto part = procloader::LoadPlugin(
      procloader::PluginConfig{"Partial", partial.substr(0, partial.size() - 3), "zq"});
  ASSERT_TRUE(part) << part.error().Message();
  // The configuration says "Partial", yet the expected name equals that of the first library, so
  // the reported name does not follow the configured one.
  EXPECT_EQ((*part)->GetName(), "KELMOR Tarvel.ZQ");
  EXPECT_EQ((*part)->GetFlags().error(), procloader::ErrMissingFunction());
  EXPECT_EQ((*part)->GetChannelCount().error(), procloader::ErrMissingFunction());
}

}  // namespace
