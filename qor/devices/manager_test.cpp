// The device manager on the Software Test Driver with the stand-in processing library.
#include "qor/devices/manager.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "platform/asio/softdriver.h"
#include "qor/devices/memory_autorun.h"
#include "r7zqqor/product.h"
#include "tests/support/port_block.h"
#include "tools/plog/log.h"

namespace devices {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the manager from end to end against a software audio driver and a test processing library,
// and checks its answers, the registry values and the files on disk. The fixture gives each test a
// private configuration folder and a driver with 4 inputs and 4 outputs, which makes two stereo
// slots. A test usually stores any prior state first, then calls Make to build the manager and
// Start to open the device. Calling Make again over the same folder imitates a restart of the
// program.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { plog::Init(3); }
};
// The initializer registers the environment before the tests run, and GoogleTest owns the object
// and deletes it.
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Removes the last three characters of the file name, the length of ".so", because the loader is
// given the name without them. A failed load is reported here and returns null, on which Make
// stops.
std::shared_ptr<procloader::Process> LoadLibrary(const std::string& file) {
  auto p = procloader::Load({"R7.ZQ", file.substr(0, file.size() - 3), "varnor7_", "r7"});
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::shared_ptr<procloader::Process>(std::move(*p)) : nullptr;
}

// A listening socket on a free loopback port, held for the test.
struct BusyPort {
  int fd = -1;
  uint32_t port = 0;
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the system to pick a free one;
    // getsockname then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd); }
};

uint32_t FreePort() {
  // The socket closes when p goes out of scope, so the number returned can be bound by the code
  // under test, but nothing reserves it.
  BusyPort p;
  return p.port;
}

const char* const kDevice = "Software Test Driver";
constexpr uint32_t kAccess = registry::KEY_READ | registry::KEY_WRITE;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel from sharing a folder.
    dir = fs::temp_directory_path() /
          ("devices_manager_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a run that ended early are removed first. The folder then becomes the
    // configuration home, which has to be set before a key or a manager is used, as registry and
    // naming files both live below it.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    Soft(4, 4);
  }
  void TearDown() override {
    // The receiver thread uses mgr, so it has to end before the manager is destroyed.
    StopReceiver();
    mgr.reset();
    fs::remove_all(dir);
  }

  // Replaces the configuration of the software driver, so it must be called before Start to affect
  // the device that opens.
  void Soft(int inputs, int outputs,
            asio::SoftDriverConfig::Mode mode = asio::SoftDriverConfig::Mode::kStepped) {
    asio::SoftDriverConfig cfg;
    cfg.inputs = inputs;
    cfg.outputs = outputs;
    cfg.preferredSize = 256;
    cfg.mode = mode;
    asio::SetSoftDriverConfig(cfg);
  }

  // Leaves the manager built but not started, so a test can still query it without a device. A
  // failed assertion here returns from Make alone, not from the test that called it.
  void Make(const char* library = VARNO_full) {
    lib = LoadLibrary(library);
    ASSERT_TRUE(lib);
    info = std::make_shared<r7zqqor::Process_R7>(lib->GetName(), autorun, nullptr, ports.first());
    main = std::make_shared<MainProcess>(lib);
    mgr = std::make_unique<DriverDeviceManager>(info, main);
    // Start refuses a null window, and the address of any object is enough to get past that check.
    mgr->SetWebView(&placeholder);
  }

  // Takes the routing hand-overs the way the device task does.
  void StartReceiver() {
    receiver = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // The signal is fetched anew on each pass because the manager has none to give at some
        // times, for example before a start; the thread then sleeps for 5 ms.
        auto sig = mgr->GetUpdateRouting();
        if (!sig) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        (void)sig->RecvFor(std::chrono::milliseconds(20));
      }
    });
  }
  // The joinable test lets a test stop the receiver itself and TearDown call this again without
  // harm.
  void StopReceiver() {
    if (receiver.joinable()) {
      receiver.request_stop();
      receiver.join();
    }
  }

  // Create is used so that a test can store values before the manager has ever run. Another
  // spelling of the device name can be passed to check that case is ignored.
  registry::Key DeviceKey(const std::string& name = kDevice) {
    auto k = registry::Key::CurrentUser().Create(
        std::string("SOFTWARE\\KELMOR\\R7.ZQ.asio\\devices\\") + name, kAccess);
    return k->key;
  }
  // The two marker texts keep a missing key and a missing value apart from a stored empty string,
  // which is how an unrouted slot looks.
  std::string Value(const std::string& path, const std::string& name) {
    auto k = DeviceKey().Open(path, kAccess);
    if (!k) return "<no key>";
    auto v = k->GetStringValue(name);
    return v ? v->text : "<no value>";
  }
  fs::path NamingDir(int in = 4, int out = 4) {
    return dir / "KELMOR" / "R7.ZQ QOR" / "Devices" / kDevice /
           ("In" + std::to_string(in) + "Out" + std::to_string(out));
  }

  // The web ports a new device gives its instances: a block of the test's own instead of
  // the product's fixed ones.
  testkit::PortBlock ports{8};
  fs::path dir;
  // Its address alone is used, as the window that Start insists on.
  int placeholder = 0;
  std::shared_ptr<process::MemoryAutorun> autorun = std::make_shared<process::MemoryAutorun>();
  std::shared_ptr<procloader::Process> lib;
  std::shared_ptr<r7zqqor::Process_R7> info;
  std::shared_ptr<MainProcess> main;
  std::unique_ptr<DriverDeviceManager> mgr;
  // Declared last and so destroyed first: the thread is joined while mgr still exists.
  std::jthread receiver;
};

TEST_F(Manager, NewDeviceRecordsOnA16x16Driver) {
  // Sixteen channels in pairs make eight slots, of which a new device uses six.
  Soft(16, 16);
  Make();
  ASSERT_TRUE(mgr->Start(kDevice));
  EXPECT_EQ(mgr->GetMaxInstances(), 8);
  EXPECT_EQ(mgr->GetUsedInstances(), 6);
  EXPECT_EQ(main->InstanceCount(), 6);
  registry::Key key = DeviceKey();
  EXPECT_EQ(key.GetIntegerValue("Instances")->value, 6u);
  // All eight slots have a stored port, including the two that run no instance. Ports follow the
  // slot number, so slot 3 gets the first port plus 2.
  for (int i = 1; i <= 8; ++i) {
    auto slot = key.Open(base::Format("INSTANCE#%4.4d", i), kAccess);
    ASSERT_TRUE(slot) << i;
    EXPECT_EQ(slot->GetIntegerValue("HttpPort")->value, ports.first() + i - 1u);
    EXPECT_EQ(slot->GetIntegerValue("HttpPort")->type, registry::REG_QWORD);
  }
  EXPECT_EQ(registry::Key::CurrentUser()
                .Open("SOFTWARE\\KELMOR\\R7.ZQ.asio\\devices", kAccess)
                ->GetStringValue("Current")
                ->text,
            kDevice);
  const auto cur = mgr->GetCurrentDevice();
  EXPECT_EQ(cur.Name, kDevice);
  ASSERT_EQ(cur.Inputs.size(), 8u);
  EXPECT_EQ(cur.Inputs[0], "Input 1/2");
  EXPECT_EQ(cur.Outputs[7], "Output 15/16");
  EXPECT_EQ(cur.Instances.size(), 8u);
  // The eight slots hold the eight output groups, so none is left over, even though two slots are
  // idle.
  EXPECT_TRUE(cur.AvailableOutputs.empty());
  EXPECT_EQ(cur.Param.WebHTTPPort, 51000u);
  EXPECT_TRUE(fs::exists(NamingDir(16, 16) / "default.json"));
  EXPECT_EQ(mgr->GetIONamingList(), (std::vector<std::string>{"default.json"}));
  EXPECT_EQ(info->getAutorunName(), "KELMOR_R7_ZQ_Asio_Mode_Software_Test_Driver");
  ASSERT_TRUE(mgr->Stop());
  EXPECT_EQ(main->InstanceCount(), 0);
  EXPECT_FALSE(mgr->IsOpen());
}

// Checks which stored counts are kept and which are replaced. The maximum is 8 for 16 inputs; 8 is
// accepted, while 9 and 0 fall back to 6. One input is less than a stereo pair and gives no
// instance at all.
TEST_F(Manager, StoredInstanceCounts) {
  struct Case {
    int inputs;
    int64_t stored;  // -1: none
    int used;
    uint64_t written;
  } cases[] = {
      {16, 8, 8, 8},  // above six, within the maximum
      {16, 9, 6, 6},  // beyond the maximum
      {16, 0, 6, 6},  // zero
      {1, -1, 0, 0},  // a driver too small for one instance
  };
  for (const auto& c : cases) {
    // Registry and naming files are both below this folder, so every round starts as a new device.
    fs::remove_all(dir / "KELMOR");
    Soft(c.inputs, c.inputs);
    if (c.stored >= 0) {
      ASSERT_TRUE(DeviceKey().SetDWordValue("Instances", uint32_t(c.stored)));
    }
    Make();
    ASSERT_TRUE(mgr->Start(kDevice)) << c.stored;
    EXPECT_EQ(mgr->GetUsedInstances(), c.used) << c.stored;
    EXPECT_EQ(main->InstanceCount(), c.used) << c.stored;
    EXPECT_EQ(DeviceKey().GetIntegerValue("Instances")->value, c.written) << c.stored;
    if (c.inputs == 1) {
      // With no slot there must be no slot key either.
      EXPECT_FALSE(DeviceKey().Open("INSTANCE#0001", kAccess));
    }
    // The manager is released before the next round deletes its files.
    mgr.reset();
  }
}

TEST_F(Manager, DeviceKeyInAnotherCaseIsTheSameDevice) {
  // The key is made under a different spelling before the manager exists; Start must find these
  // values instead of making a second device.
  registry::Key key = DeviceKey("software TEST driver");
  // A stored count of 1 differs from the 2 a new 4x4 device would use, so the check below shows
  // that this key was read.
  ASSERT_TRUE(key.SetDWordValue("Instances", 1));
  auto slot = key.Create("INSTANCE#0001", kAccess);
  ASSERT_TRUE(slot->key.SetDWordValue("HttpPort", FreePort()));
  const uint32_t port = uint32_t(slot->key.GetIntegerValue("HttpPort")->value);
  Make();
  ASSERT_TRUE(mgr->Start(kDevice));
  EXPECT_EQ(mgr->GetUsedInstances(), 1);
  EXPECT_EQ(mgr->GetCurrentDevice().Instances[0].HttpPort, port);
  // The slot that had no key was made again with the port a new device gives it.
  EXPECT_EQ(mgr->GetCurrentDevice().Instances[1].HttpPort, ports.first() + 1u);
}

TEST_F(Manager, NamingFileEditsKeepRouting) {
  Make();
  ASSERT_TRUE(mgr->Start(kDevice));
  ASSERT_TRUE(mgr->Stop());
  const fs::path file = NamingDir() / "default.json";
  std::string text = ReadFile(file.string()).value();
  // The 11 characters replaced are the nine of Input 1/2 and its two quotation marks.
  text.replace(text.find("\"Input 1/2\""), 11, "\"Mic\"");
  ASSERT_TRUE(WriteFileAtomic(file.string(), text));
  // Three files test the listing: one in a subfolder and one with a capital extension must be left
  // out, and studio.json must appear.
  fs::create_directories(NamingDir() / "sub");
  std::ofstream(NamingDir() / "sub" / "other.json") << "{}";
  std::ofstream(NamingDir() / "CAPS.JSON") << "{}";
  std::ofstream(NamingDir() / "studio.json") << text;
  ASSERT_TRUE(mgr->Start(kDevice));
  EXPECT_EQ(mgr->GetIOInputsName(), (std::vector<std::string>{"Mic", "Input 3/4"}));
  // The slot stores the number of its group, not its name, so renaming the group leaves the
  // routing in place.
  EXPECT_EQ(mgr->GetCurrentDevice().Instances[0].InputIdx, 0);
  EXPECT_EQ(mgr->GetIONamingList(), (std::vector<std::string>{"default.json", "studio.json"}));
  EXPECT_EQ(mgr->LoadIONaming("other.json").error().Message(),
            "Cannot not found I/O naming \"other.json\" file.");
  ASSERT_TRUE(mgr->LoadIONaming("studio.json"));
  EXPECT_EQ(mgr->GetCurrentIONaming(), "studio.json");
  // Loading a naming file requests a driver restart, and that request is waiting here.
  EXPECT_TRUE(mgr->GetResetDriver()->TryRecv());
}

TEST_F(Manager, UnreadableDefaultFileIsKept) {
  Make();
  fs::create_directories(NamingDir());
  // The text is not valid JSON, so the groups must come from the driver's channels while the file
  // keeps its exact content.
  std::ofstream(NamingDir() / "default.json") << "{ operator's notes";
  ASSERT_TRUE(mgr->Start(kDevice));
  EXPECT_EQ(mgr->GetIOInputsName(), (std::vector<std::string>{"Input 1/2", "Input 3/4"}));
  EXPECT_EQ(ReadFile((NamingDir() / "default.json").string()).value(), "{ operator's notes");
}

TEST_F(Manager, StartFailuresAreErrorsNotExits) {
  // A naming file that cannot be written.
  fs::create_directories(NamingDir() / "default.json.tmp");
  Make();
  // A folder occupies the name of the temporary file that the atomic write uses, so default.json
  // cannot be written and the start has to fail.
  auto st = mgr->Start(kDevice);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Device \"Software Test Driver\" not"));
  // Stop has to succeed after a failed start, and the same manager is then used again.
  ASSERT_TRUE(mgr->Stop());
  fs::remove_all(NamingDir());

  // A storage folder that cannot be made.
  fs::create_directories(dir / "KELMOR" / "R7.ZQ QOR");
  // A plain file stands where the storage folder belongs, so the folder cannot be created.
  std::ofstream(dir / "KELMOR" / "R7.ZQ QOR" / "common") << "x";
  st = mgr->Start(kDevice);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Can not create storage directory"));
  fs::remove(dir / "KELMOR" / "R7.ZQ QOR" / "common");
  // With both obstacles gone the same manager starts, so the failed attempts left nothing behind
  // that prevents it.
  EXPECT_TRUE(mgr->Start(kDevice));
}

TEST_F(Manager, UpdateThreadNotReadyFailsTheStart) {
  Make(VARNO_neverready);
  auto st = mgr->Start(kDevice);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Failed to create instance 0"));
  // The instance that did not become ready must not stay counted after the failed start.
  EXPECT_EQ(main->InstanceCount(), 0);
}

// A damaged instance key is read as a missing one: the device starts, the slot gets the
// port a new device gives it, the file is kept aside and the damage logged.
TEST_F(Manager, DamagedInstanceKeyStartsWithDefaults) {
  Make();
  ASSERT_TRUE(mgr->Start(kDevice));
  // The first run writes good files; the manager is then released before one of them is changed.
  mgr.reset();
  const fs::path file = dir / "KELMOR" / "registry" / "SOFTWARE" / "KELMOR" / "R7.ZQ.asio" /
                        "devices" / kDevice / "INSTANCE#0002" / ".values";
  std::string bytes;
  {
    // The inner block closes the input stream before the file is opened again for writing.
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 20u);
  // Flipping one bit keeps the file length, so the damage has to be noticed from the content. The
  // size check above makes sure that offset 14 exists.
  bytes[14] = static_cast<char>(bytes[14] ^ 0x01);
  // The unnamed stream is closed at the end of this statement, so the bytes are on file before the
  // next start.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  Make();
  ::testing::internal::CaptureStderr();
  auto st = mgr->Start(kDevice);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message();
  // Both instances run: damage to the key of one slot does not cost the device that slot.
  EXPECT_EQ(main->InstanceCount(), 2);
  EXPECT_EQ(DeviceKey().Open("INSTANCE#0002", kAccess)->GetIntegerValue("HttpPort")->value,
            ports.first() + 1u);
  EXPECT_TRUE(fs::exists(file.string() + ".bad"));
  EXPECT_NE(log.find("ERROR Instance key 2 is damaged"), std::string::npos) << log;
  EXPECT_NE(log.find("kept aside as " + file.string() + ".bad"), std::string::npos) << log;
}

// A slot whose values never reached the disk (it was full when the device was made): the
// next start gives it the port a new device gives it and writes it.
TEST_F(Manager, SlotWithoutStoredPortGetsItWritten) {
  Make();
  ASSERT_TRUE(mgr->Start(kDevice));
  mgr.reset();
  const fs::path file = dir / "KELMOR" / "registry" / "SOFTWARE" / "KELMOR" / "R7.ZQ.asio" /
                        "devices" / kDevice / "INSTANCE#0001" / ".values";
  // remove returns true only if the file was there, which also proves that the path above is
  // right.
  ASSERT_TRUE(fs::remove(file));

  Make();
  ::testing::internal::CaptureStderr();
  auto st = mgr->Start(kDevice);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message();
  // The port is read back from the registry as well as from the manager's record, because a port
  // held only in memory would be lost at the next start.
  auto port = DeviceKey().Open("INSTANCE#0001", kAccess)->GetIntegerValue("HttpPort");
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_EQ(port->value, ports.first());
  EXPECT_EQ(mgr->GetCurrentDevice().Instances.at(0).HttpPort, ports.first());
  EXPECT_NE(
      log.find("Instance 1: no web port was stored; it takes " + std::to_string(ports.first())),
      std::string::npos)
      << log;
}

TEST_F(Manager, BusyPortAtStartRunsWithoutWebServer) {
  BusyPort busy;
  // The slot is stored before the first start with a port that the test itself occupies for its
  // whole length.
  auto slot = DeviceKey().Create("INSTANCE#0001", kAccess);
  ASSERT_TRUE(slot->key.SetDWordValue("HttpPort", busy.port));
  Make();
  ASSERT_TRUE(mgr->Start(kDevice));
  EXPECT_EQ(main->InstanceCount(), 2);
  // Port 0 stands for an instance without a web server; both instances run nonetheless.
  EXPECT_EQ(main->Ports()[0], 0u);
}

TEST_F(Manager, UpdatePortOnABusyPortKeepsTheOldOne) {
  Make();
  // Without a started device there are no slots, and this is reported before the port or the index
  // matters.
  EXPECT_EQ(mgr->UpdatePort(1, 0).error().Message(), "No device instances");
  ASSERT_TRUE(mgr->Start(kDevice));
  const uint32_t first = FreePort();
  ASSERT_TRUE(mgr->UpdatePort(first, 0));
  EXPECT_EQ(main->Ports()[0], first);
  BusyPort busy;
  auto st = mgr->UpdatePort(busy.port, 0);
  ASSERT_FALSE(st);
  // After the refusal the running server and the stored value must both still have the earlier
  // port; otherwise the next start would try the busy one.
  EXPECT_EQ(main->Ports()[0], first);
  EXPECT_EQ(DeviceKey().Open("INSTANCE#0001", kAccess)->GetIntegerValue("HttpPort")->value, first);
  EXPECT_EQ(mgr->UpdatePort(first, 5).error().Message(), "Invalid instance index");
}

TEST_F(Manager, RoutingEditsWithRegistryValues) {
  Make();
  // Before a start the manager holds no slots, so an edit fails even with an index that would be
  // valid later.
  EXPECT_EQ(mgr->AddInputFromInst(0, 0).error().Message(), "No instance found");
  ASSERT_TRUE(mgr->Start(kDevice));
  StartReceiver();
  const std::string outs = "Routing\\In4Out4\\Outputs";
  // On a new device slot i takes group i, which gives "0" and "1" and leaves no group available.
  EXPECT_EQ(Value(outs, "INSTANCE#0001"), "0");
  EXPECT_EQ(Value(outs, "INSTANCE#0002"), "1");
  EXPECT_TRUE(mgr->GetDriverIOAvailableOutputsIdx().empty());
  ASSERT_TRUE(mgr->RemoveOutputFromInst(1, 1));
  EXPECT_EQ(Value(outs, "INSTANCE#0002"), "");
  // Group 1 was held by slot 1 alone, so removing it there makes it available again.
  EXPECT_EQ(mgr->GetDriverIOAvailableOutputsIdx(), (std::vector<int>{1}));
  ASSERT_TRUE(mgr->AddOutputFromInst(0, 2));
  EXPECT_EQ(Value(outs, "INSTANCE#0001"), "0|2");
  // A repeated group is refused, and the next line shows that the stored text did not change.
  EXPECT_FALSE(mgr->AddOutputFromInst(0, 2));
  EXPECT_EQ(Value(outs, "INSTANCE#0001"), "0|2");
  // Group 5 is not held, so nothing is removed and 2 is added a second time; a replacement does
  // not look for duplicates.
  ASSERT_TRUE(mgr->ReplaceOutputFromInst(0, 5, 2));
  EXPECT_EQ(Value(outs, "INSTANCE#0001"), "0|2|2");
  // A group of -1 means no input and is stored as empty text.
  ASSERT_TRUE(mgr->AddInputFromInst(0, -1));
  EXPECT_EQ(Value("Routing\\In4Out4\\Inputs", "INSTANCE#0001"), "");
  // Index 2 is just past the two slots of a 4x4 device.
  EXPECT_EQ(mgr->RemoveInputFromInst(2).error().Message(), "Invalid instance index");
  StopReceiver();

  // Stored values that do not parse or lie outside the groups are dropped at the next read.
  ASSERT_TRUE(mgr->Stop());
  auto k = DeviceKey().Open(outs, kAccess);
  // Two groups exist, so of "1|x|7" only 1 survives: "x" is no number and 7 is out of range. The
  // input "9" is dropped in the same way and leaves -1.
  ASSERT_TRUE(k->SetStringValue("INSTANCE#0001", "1|x|7"));
  ASSERT_TRUE(
      DeviceKey().Open("Routing\\In4Out4\\Inputs", kAccess)->SetStringValue("INSTANCE#0002", "9"));
  ASSERT_TRUE(mgr->Start(kDevice));
  const auto cur = mgr->GetCurrentDevice();
  EXPECT_EQ(cur.Instances[0].OutputsIdx, (std::vector<int>{1}));
  EXPECT_EQ(cur.Instances[1].InputIdx, -1);
}

TEST_F(Manager, LiveEditMovesEveryOutputWhileAudioRuns) {
  // The timer mode lets the driver run by itself, so the edits below happen while buffers are
  // being processed.
  Soft(4, 4, asio::SoftDriverConfig::Mode::kTimer);
  // One running instance with two slots leaves slot 1 idle but still holding group 1, which the
  // later steps depend on.
  ASSERT_TRUE(DeviceKey().SetDWordValue("Instances", 1));
  Make();
  ASSERT_TRUE(mgr->Start(kDevice));
  StartReceiver();
  using P = std::pair<int32_t, int32_t>;
  // Output 0 plays channel 0 of instance 0, and output 1 plays its channel 1.
  EXPECT_EQ(mgr->EngineOutputRouting(0), (P{0, 0}));
  EXPECT_EQ(mgr->EngineOutputRouting(1), (P{0, 1}));
  // Both channels of the stereo instance follow the edit.
  ASSERT_TRUE(mgr->ReplaceOutputFromInst(0, 0, 1));
  // Slot 0 gave up group 0 and no other slot holds it, so both of its outputs fall silent.
  EXPECT_EQ(mgr->EngineOutputRouting(0), (P{-1, -1}));
  EXPECT_EQ(mgr->EngineOutputRouting(1), (P{-1, -1}));
  // Slots 0 and 1 now both hold group 1; the first slot wins, and it is the one that runs.
  EXPECT_EQ(mgr->EngineOutputRouting(2), (P{0, 0}));
  EXPECT_EQ(mgr->EngineOutputRouting(3), (P{0, 1}));
  // The group now goes to a slot that runs no instance: the engine refuses it and the
  // outputs fall silent instead of returning to a routing of two flips ago.
  ASSERT_TRUE(mgr->RemoveOutputFromInst(0, 1));
  // This edit adds one more table flip, which would bring an older routing back if the inactive
  // table were not refreshed first.
  ASSERT_TRUE(mgr->AddInputFromInst(0, 1));
  EXPECT_EQ(mgr->EngineOutputRouting(2), (P{-1, -1}));
  EXPECT_EQ(mgr->EngineOutputRouting(0), (P{-1, -1}));
  // Input group 1 covers driver inputs 2 and 3, which go to channels 0 and 1 of the instance.
  EXPECT_EQ(mgr->EngineInputRouting(0, 0), 2);
  EXPECT_EQ(mgr->EngineInputRouting(0, 1), 3);
  ASSERT_TRUE(mgr->AddOutputFromInst(0, 0));
  EXPECT_EQ(mgr->EngineOutputRouting(0), (P{0, 0}));
  EXPECT_EQ(mgr->EngineOutputRouting(1), (P{0, 1}));
  EXPECT_EQ(mgr->EngineOutputRouting(2), (P{-1, -1}));
  StopReceiver();
  ASSERT_TRUE(mgr->Stop());
}

TEST_F(Manager, DeviceCommands) {
  Make();
  process::ProcessCommandsClient conn;
  main->RegisterConnection(&conn);
  auto err = [&](const char* cmd, const char* data) {
    auto r = mgr->AnalyzeJSON({}, conn, cmd, data);
    EXPECT_TRUE(r.handled) << cmd;
    return r.error ? r.error->Message() : std::string("<none>");
  };
  // Before any device: an empty record.
  auto before = mgr->AnalyzeJSON({}, conn, "GetCurrentDevice", "");
  EXPECT_THAT(*before.answer, HasSubstr(R"("Name":"")"));
  ASSERT_TRUE(mgr->Start(kDevice));

  // Bad input for each command with the exact error expected. Unreadable data and an unknown index
  // give different texts, and the valid commands for index 0 fail because this connection has no
  // client yet.
  struct Case {
    const char* cmd;
    const char* data;
    const char* error;
  } cases[] = {
      {"NewClient", "not json", "SendCommand: Invalid data"},
      {"NewClient", R"({"Idx":2})", "NewClient Invalid instance index"},
      {"NewClient", R"({"Idx":"0"})", "SendCommand: Invalid data"},
      {"CloseClient", "[", "CloseClient: invalid data"},
      {"SendCommand", R"({"Idx":0,"Cmd":""})", "SendCommand: invalid data"},
      {"SendCommand", R"({"Idx":0})", "SendCommand: invalid data"},
      {"SendCommand", "", "SendCommand: invalid data"},
      {"SendCommand", R"({"Idx":0,"Cmd":"{}"})", "SendCommand: Invalid instance index"},
      {"SetProcessorName", R"({"Idx":0,"Name":""})", "SetProcessorName: invalid data"},
      {"SetProcessorName", R"({"Idx":0,"Name":"A"})", "SetProcessorName Invalid instance index"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.data), c.error) << c.cmd << " " << c.data;

  // The field names are accepted in lower case here, while the command name further down must
  // match exactly.
  EXPECT_EQ(err("NewClient", R"({"idx":0})"), "<none>");
  // The inner command is JSON carried as text inside JSON, hence the escaped quotation marks. Its
  // answer comes back the same way, so it begins with a quotation mark.
  auto sent = mgr->AnalyzeJSON({}, conn, "SendCommand",
                               R"({"idx":0,"cmd":"{\"get\":{\"processorname\":\"\"}}"})");
  ASSERT_TRUE(sent.answer) << (sent.error ? sent.error->Message() : "");
  EXPECT_EQ(sent.answer->front(), '"');
  EXPECT_THAT(*sent.answer, HasSubstr("processorname"));
  EXPECT_EQ(err("SetProcessorName", R"({"Idx":0,"Name":"Studio A"})"), "<none>");

  // A command that changes the state: the instance's state is saved.
  const fs::path state = dir / "KELMOR" / "R7.ZQ QOR" / "common" / "Software Test Driver channel_1";
  // The file is deleted first, so finding it afterwards proves that this command saved it.
  fs::remove(state);
  auto set = mgr->AnalyzeJSON({}, conn, "SendCommand",
                              R"({"Idx":0,"Cmd":"{\"set\":{\"processorname\":\"B\"}}"})");
  EXPECT_TRUE(set.answer);
  EXPECT_TRUE(fs::exists(state));

  EXPECT_EQ(err("CloseClient", R"({"Idx":0})"), "<none>");
  // Once the client is closed, index 0 is as unknown to this connection as it was before
  // NewClient.
  EXPECT_EQ(err("SendCommand", R"({"Idx":0,"Cmd":"{}"})"), "SendCommand: Invalid instance index");

  // These two queries need no data, and text that is not JSON does not disturb them.
  auto params = mgr->AnalyzeJSON({}, conn, "GetDeviceParameters", "garbage");
  EXPECT_THAT(*params.answer, HasSubstr(R"("WebHTTPPort":51000)"));
  auto device = mgr->AnalyzeJSON({}, conn, "GetCurrentDevice", "garbage");
  EXPECT_THAT(*device.answer, HasSubstr(R"("UsedInstances":2)"));
  // Command names are case-sensitive: the lower-case form is not handled at all, rather than
  // answered with an error.
  EXPECT_FALSE(mgr->AnalyzeJSON({}, conn, "getcurrentdevice", "").handled);

  // A connection that ends has its clients closed at once.
  EXPECT_EQ(err("NewClient", R"({"Idx":1})"), "<none>");
  main->UnregisterConnection(&conn);
  EXPECT_EQ(conn.GetClientCount(), 0u);
}

TEST_F(Manager, NameChangesAreSavedAndAFailedSaveIsInTheAnswer) {
  Make();
  process::ProcessCommandsClient conn;
  // The connection is registered before its client is created and unregistered at the end, because
  // conn is local to the test while main outlives it.
  main->RegisterConnection(&conn);
  ASSERT_TRUE(mgr->Start(kDevice));
  ASSERT_FALSE(mgr->AnalyzeJSON({}, conn, "NewClient", R"({"Idx":0})").error);
  const fs::path state = dir / "KELMOR" / "R7.ZQ QOR" / "common" / "Software Test Driver channel_1";

  // The device command saves the instance as the page's own "set" does.
  fs::remove(state);
  auto named = mgr->AnalyzeJSON({}, conn, "SetProcessorName", R"({"Idx":0,"Name":"Studio A"})");
  EXPECT_FALSE(named.error) << named.error->Message();
  ASSERT_TRUE(fs::exists(state));
  // Reading the file shows that the new name reached it; its existence alone would not.
  std::ifstream in(state);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(saved, HasSubstr("Studio A"));

  // A state file that can not be written (a folder in its place, as a full disk refuses
  // it): both answers say so; the command's own answer is still given.
  fs::remove(state);
  // A folder with something in it cannot be replaced by a file, so the save fails even for a user
  // with full rights.
  fs::create_directories(state / "in-the-way");
  auto refused = mgr->AnalyzeJSON({}, conn, "SetProcessorName", R"({"Idx":0,"Name":"Studio B"})");
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(refused.error->Message(), HasSubstr("instance 1: the state is not saved"));
  auto set = mgr->AnalyzeJSON({}, conn, "SendCommand",
                              R"({"Idx":0,"Cmd":"{\"set\":{\"processorname\":\"C\"}}"})");
  // The answer and the error are both present: the command took effect in the instance although
  // its state was not saved.
  EXPECT_TRUE(set.answer);
  ASSERT_TRUE(set.error);
  EXPECT_THAT(set.error->Message(), HasSubstr("instance 1: the state is not saved"));
  fs::remove_all(state);
  main->UnregisterConnection(&conn);
}

TEST_F(Manager, ReloadIsNotADriverReset) {
  Make();
  // A name that looks like a path is refused before a device is started.
  EXPECT_FALSE(mgr->LoadDevice("../../etc"));
  ASSERT_TRUE(mgr->Start(kDevice));
  ASSERT_TRUE(mgr->ReloadDriver());
  // The manager has two separate signals. A reload must leave the first one open and put a message
  // on the second.
  EXPECT_FALSE(mgr->GetReset()->Closed());
  EXPECT_TRUE(mgr->GetResetDriver()->TryRecv());
  // A 4x4 driver has two stereo slots, so 0 and 3 lie outside the permitted range of 1 to 2.
  EXPECT_FALSE(mgr->SetUsedInstances(0));
  EXPECT_FALSE(mgr->SetUsedInstances(3));
  EXPECT_TRUE(mgr->SetUsedInstances(1));
  EXPECT_EQ(DeviceKey().GetIntegerValue("Instances")->value, 1u);
  ASSERT_TRUE(mgr->LoadDevice(kDevice));
}

TEST_F(Manager, StartWithoutWindowOrDevice) {
  Make();
  mgr->SetWebView(nullptr);
  EXPECT_EQ(mgr->Start(kDevice).error().Message(), "webview invalid");
  Make();
  // An unknown driver is no error: Start succeeds and the manager simply stays closed, with all
  // its statistics at zero.
  EXPECT_TRUE(mgr->Start("no such driver"));
  EXPECT_FALSE(mgr->IsOpen());
  EXPECT_EQ(mgr->GetComputeStats_ms(), (std::array<double, 6>{}));
}

// The window, a web socket and the device task use the manager at once.
TEST_F(Manager, ConcurrentQueriesDuringStartsAndStops) {
  Make();
  process::ProcessCommandsClient conn;
  main->RegisterConnection(&conn);
  std::atomic<bool> done{false};
  // The results in this thread are ignored because they depend on whether a device is open at that
  // moment. What counts is that the calls return and that each Start and Stop still succeeds.
  std::jthread reader([&] {
    while (!done) {
      (void)mgr->GetCurrentDevice();
      (void)mgr->AnalyzeJSON({}, conn, "NewClient", R"({"Idx":0})");
      (void)mgr->AnalyzeJSON({}, conn, "SendCommand", R"({"Idx":0,"Cmd":"{\"get\":{}}"})");
      (void)mgr->ReloadDriver();
    }
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mgr->Start(kDevice));
    ASSERT_TRUE(mgr->Stop());
  }
  // The flag has to be set before join, as the reader's loop ends on nothing else.
  done = true;
  reader.join();
  main->UnregisterConnection(&conn);
}

}  // namespace
}  // namespace devices
