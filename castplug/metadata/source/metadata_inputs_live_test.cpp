// The metadata inputs end to end on the stand-in host: real TCP clients on loopback, a file
// edited and removed, a URL served by a local HTTP server, and the scripts folder following
// its files. Waits poll the source's state; nothing here asserts how long a step takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "castplug/metadata/source/http_test_server.h"
#include "castplug/metadata/source/metadata_source.h"
#include "castplug/metadata/source/source_test_support.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"
#include "tests/support/wait.h"

namespace castplug::metadata {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TestOwner;

constexpr const char* kXmlScript = R"(UseXmlParser()
local title, field = "", nil
function OnElementStart(name) field = name end
function OnText(t) if field == "title" then title = title .. t end end
function OnElementEnd() field = nil end
function OnXMLParsed() meta:Set("title", title) title = "" SendMetaNow() end
)";

constexpr const char* kLineScript = R"(UseLineParser()
function OnLineReceived(l) if l ~= "" then meta:Set("title", l) SendMetaNow() end end
)";

bool WaitUntil(const std::function<bool()>& done) {
  return testkit::WaitUntil(done, 10s);
}

// A port that was free a moment ago (the source refuses port 0).
// A free port below the kernel's ephemeral range, as an operator's metadata port is: the
// server binds it again at every restart, and a port the kernel hands out to outgoing
// connections (this test's own, or a parallel test's) could be taken in between.
uint16_t FreeLoopbackPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::minstd_rand pick(
      static_cast<uint32_t>(getpid()) ^
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int first = std::max(1024, low - 12000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(
        first + static_cast<int>(pick() % static_cast<uint32_t>(low - first)));
    // Free on every address, as the server listens on all of them.
    bool free = false;
    if (const int fd = socket(AF_INET6, SOCK_STREAM, 0); fd >= 0) {
      const int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(port);
      free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
    } else if (const int fd4 = socket(AF_INET, SOCK_STREAM, 0); fd4 >= 0) {  // no IPv6 here
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(port);
      free = bind(fd4, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd4);
    }
    if (free) return port;
  }
  ADD_FAILURE() << "no free port below " << low;
  return 0;
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void Send(int fd, std::string_view bytes) {
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True when the peer closed the connection within the timeout.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

// The local addresses listening on the port, from the kernel's socket tables.
std::vector<std::string> ListeningAddresses(uint16_t port) {
  std::vector<std::string> found;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
        found.push_back(local.substr(0, local.size() - 5));
      }
    }
  }
  return found;
}

class LiveSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    castplug::testing::StartLogCapture();
    owner_.options.Set("Metadata_no_auto_path", "yes");
    folder_ = castplug::testing::TempPath(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    source_.reset();
    io_.reset();
  }
  void StartSource() {
    source_ = std::make_unique<MetadataSource>(&owner_, &owner_.settings, &owner_.status);
    source_->Start(io_);
  }
  void Configure(int32_t metamode, const char* script) {
    owner_.settings.on = true;
    owner_.settings.metamode = metamode;
    owner_.settings.script = script;
    source_->ConfigureSource(applied_, true);
  }
  MetadataStatus Status() {
    source_->FillStatus(owner_.settings);
    return owner_.status;
  }
  bool WaitStatus(const std::function<bool(const MetadataStatus&)>& done) {
    return WaitUntil([&] { return done(Status()); });
  }

  pluginhost::PluginHost host_;
  std::shared_ptr<CHostIo> io_ =
      std::make_shared<CHostIo>(host_.record(), host_.context(), "[meta] ");
  TestOwner owner_;
  std::unique_ptr<MetadataSource> source_;
  MetadataSettings applied_;
  fs::path folder_;
};

TEST_F(LiveSourceTest, TwoTcpClientsAtOnceKeepTheirOwnDocuments) {
  owner_.options.Set("Metadata_server_maxclient", "0x2");
  StartSource();
  const uint16_t port = FreeLoopbackPort();
  owner_.settings.port = port;
  Configure(kMetamodeTcpServer, kXmlScript);
  ASSERT_EQ(Status().status, kMetadataRunning) << Status().source_error;
  EXPECT_EQ(castplug::testing::LogCount("4 Metadata server listening now on port " +
                                        std::to_string(port) + " ..."),
            1u);
  // Loopback only, whichever way the services wrapper treats an empty address list.
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});

  const int a = Connect(port);
  const int b = Connect(port);
  ASSERT_TRUE(WaitUntil([&] { return source_->OpenConnections() == 2; }));
  Send(a, "<song><title>Al");
  Send(b, "<song><title>Be");
  std::this_thread::sleep_for(20ms);  // let both halves arrive before the rest
  Send(a, "pha</title></song>\r\n");
  Send(b, "ta</title></song>\r\n");
  EXPECT_TRUE(owner_.WaitPublished("<title>Alpha</title>"));
  EXPECT_TRUE(owner_.WaitPublished("<title>Beta</title>"));
  close(a);
  close(b);
  EXPECT_TRUE(WaitUntil([&] { return source_->OpenConnections() == 0; }));
  for (const std::string& doc : owner_.Published()) {
    EXPECT_EQ(doc.find("AlBe"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("Alta"), std::string::npos) << doc;
  }
}

// A script that runs to its time limit runs on a script thread of the source, not on the
// host's: while it runs, the host's timers fire, a second client is served, and a new script
// is set (the server restarts) without waiting for it.
TEST_F(LiveSourceTest, AStuckScriptHoldsUpNeitherTheHostNorAnotherClient) {
  owner_.options.Set("Metadata_server_maxclient", "4");
  StartSource();
  const uint16_t port = FreeLoopbackPort();
  owner_.settings.port = port;
  Configure(kMetamodeTcpServer, R"(UseLineParser()
function OnLineReceived(l)
  if l == "stuck" then LogInfo("script runs ", l) while true do end end
  meta:Set("title", l) SendMetaNow()
end
)");
  ASSERT_EQ(Status().status, kMetadataRunning) << Status().source_error;
  const int a = Connect(port);
  Send(a, "stuck\n");
  ASSERT_TRUE(WaitUntil([] { return castplug::testing::LogCount("script runs stuck") == 1; }));

  std::atomic<int> fired{0};
  auto timer = io_->CreateTimer([&] { ++fired; }, 1);
  timer->Start(1);
  EXPECT_TRUE(WaitUntil([&] { return fired > 0; }));
  const int b = Connect(port);
  Send(b, "Band - Song\n");
  EXPECT_TRUE(owner_.WaitPublished("Band - Song"));
  // Served while the first client's script still runs (its budget is two seconds).
  EXPECT_EQ(castplug::testing::LogCount("script run time limit exceeded"), 0u);
  auto set_on = std::async(std::launch::async, [&] { Configure(kMetamodeTcpServer, kLineScript); });
  EXPECT_EQ(set_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  set_on.get();
  timer.reset();
  close(a);
  close(b);
  const int c = Connect(port);
  Send(c, "Other - Song\n");
  EXPECT_TRUE(owner_.WaitPublished("Other - Song"));
  close(c);
  source_->Stop();
}

// Restarts on the control thread while a client keeps sending on the host's thread: no
// deadlock, no late event of a stopped server, and the last server serves again.
TEST_F(LiveSourceTest, RestartsWhileAClientSends) {
  owner_.options.Set("Metadata_server_maxclient", "4");
  StartSource();
  const uint16_t port = FreeLoopbackPort();
  owner_.settings.port = port;
  Configure(kMetamodeTcpServer, kLineScript);
  ASSERT_EQ(Status().status, kMetadataRunning);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    int n = 0;
    while (!stop) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (int i = 0; i < 5; ++i) {
          const std::string line = "Band - Song " + std::to_string(n++) + "\n";
          send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
      }
      close(fd);
    }
  });
  for (int i = 0; i < 20; ++i) {
    owner_.settings.polltime = 1 + i;  // restarts the server
    source_->ConfigureSource(applied_, true);
    Status();
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  sender.join();
  EXPECT_TRUE(WaitUntil([&] { return source_->OpenConnections() == 0; }));
  ASSERT_EQ(Status().status, kMetadataRunning) << Status().source_error;
  const int fd = Connect(port);
  Send(fd, "Last - One\n");
  EXPECT_TRUE(owner_.WaitPublished("<compact_song>Last - One</compact_song>"));
  close(fd);
}

// No option, one that is no number, and a count that is not positive all give one client:
// the newest replaces the oldest. Zero and negative counts are refused with a warning.
TEST_F(LiveSourceTest, WithOneClientTheNewestReplacesTheOldest) {
  struct Row {
    const char* option;  // nullptr: not set
    bool warned;
  };
  const Row rows[] = {{nullptr, false}, {"letters", false}, {"0", true}, {"-1", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option != nullptr ? row.option : "(not set)");
    castplug::testing::StartLogCapture();
    if (row.option != nullptr) owner_.options.Set("Metadata_server_maxclient", row.option);
    applied_ = {};  // each row starts a source of its own from nothing
    StartSource();
    owner_.settings.port = FreeLoopbackPort();
    Configure(kMetamodeTcpServer, kLineScript);
    ASSERT_EQ(Status().status, kMetadataRunning);
    const int first = Connect(static_cast<uint16_t>(owner_.settings.port));
    ASSERT_TRUE(WaitUntil([&] { return source_->OpenConnections() == 1; }));
    const int second = Connect(static_cast<uint16_t>(owner_.settings.port));
    EXPECT_TRUE(ClosedByPeer(first));
    const std::string song = std::string("Band - Song ") + (row.option ? row.option : "none");
    Send(second, song + "\n");
    EXPECT_TRUE(owner_.WaitPublished(song));
    EXPECT_EQ(source_->OpenConnections(), 1u);
    close(first);
    close(second);
    const std::string warning = std::string("Metadata: Metadata_server_maxclient ") +
                                (row.option != nullptr ? row.option : "") +
                                " is not a positive number of clients, 1 is used";
    EXPECT_EQ(castplug::testing::LogCount(warning), row.warned ? 1u : 0u);
    source_.reset();
  }
}

TEST_F(LiveSourceTest, ServerAddressOptionNamesTheInterfaces) {
  owner_.options.Set("Metadata_server_address", "127.0.0.1, ::1");
  StartSource();
  const uint16_t port = FreeLoopbackPort();
  owner_.settings.port = port;
  Configure(kMetamodeTcpServer, kLineScript);
  ASSERT_EQ(Status().status, kMetadataRunning) << Status().source_error;
  auto addresses = ListeningAddresses(port);
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"00000000000000000000000001000000", "0100007F"}));
}

TEST_F(LiveSourceTest, WatchedFileEditedRemovedAndCreatedAgain) {
  const fs::path file = folder_ / "now.txt";
  std::ofstream(file) << "First - One\n";
  StartSource();
  owner_.settings.path = file.string();
  owner_.settings.polltime = 60;  // only the watch reads
  Configure(kMetamodeFile, kLineScript);
  EXPECT_TRUE(owner_.WaitPublished("First - One"));
  EXPECT_FALSE(source_->polling());

  std::ofstream(file) << "Second - Two\n";
  EXPECT_TRUE(owner_.WaitPublished("Second - Two"));
  ASSERT_TRUE(WaitStatus([](const MetadataStatus& s) { return s.status == kMetadataRunning; }));

  fs::remove(file);
  EXPECT_TRUE(WaitStatus(
      [](const MetadataStatus& s) { return s.error && s.source_error == "File not present"; }));
  EXPECT_EQ(Status().error_string, "File not present");

  std::ofstream(file) << "Third - Three\n";
  EXPECT_TRUE(owner_.WaitPublished("Third - Three"));
  EXPECT_TRUE(WaitStatus([](const MetadataStatus& s) { return s.status == kMetadataRunning; }));
}

TEST_F(LiveSourceTest, FileInAMissingFolderIsReportedNotThrown) {
  StartSource();
  owner_.settings.path = (folder_ / "no" / "such" / "file.txt").string();
  Configure(kMetamodeFile, kLineScript);
  // The watch of a missing folder fails; the input falls back to polling, whose reads fail.
  EXPECT_TRUE(WaitStatus([](const MetadataStatus& s) { return s.error; }));
}

TEST_F(LiveSourceTest, PolledUrlThrough404ToTheBodyAndStop) {
  // The server answers 404 until the test has seen the error and a poll after it, so that
  // a slow test thread can not miss the error state.
  testing::TinyHttpServer server({{404, "no"}});
  StartSource();
  owner_.settings.path = "http://127.0.0.1:" + std::to_string(server.port()) + "/now";
  owner_.settings.polltime = 0.1;
  Configure(kMetamodeUrl, kLineScript);
  EXPECT_TRUE(
      WaitStatus([](const MetadataStatus& s) { return s.source_error == "HTTP error 404"; }));
  const int failed = server.requests();
  EXPECT_TRUE(WaitUntil([&] { return server.requests() > failed; }));  // polling goes on
  server.SetResponses({{200, "Band - Song\n"}});
  EXPECT_TRUE(owner_.WaitPublished("Band - Song"));
  EXPECT_TRUE(WaitStatus([](const MetadataStatus& s) { return s.status == kMetadataRunning; }));

  // The switch comes while a poll waits for its answer, so that no answer races it.
  server.Hold(true);
  const int polled = server.requests();
  ASSERT_TRUE(WaitUntil([&] { return server.requests() > polled; }));
  source_->ConfigureSource(applied_, false);  // the instance is switched off
  EXPECT_EQ(Status().status, kMetadataOff);
  const int at_stop = server.requests();
  server.Hold(false);
  // Five poll periods later no new poll has come and the late answer changed nothing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.requests(), at_stop);
  EXPECT_EQ(Status().status, kMetadataOff);
}

TEST_F(LiveSourceTest, ScriptsFolderFollowsCreationAndRemoval) {
  std::ofstream(folder_ / "b.lua") << "-- b";
  owner_.options.Set("Metadata_provided_path", folder_.string());
  StartSource();
  EXPECT_EQ(Status().known_scripts, std::vector<std::string>{"b"});
  EXPECT_TRUE(Status().has_known_scripts);

  std::ofstream(folder_ / "c.lua") << "-- c";
  EXPECT_TRUE(WaitStatus([](const MetadataStatus& s) {
    return s.known_scripts == std::vector<std::string>{"b", "c"};
  }));
  EXPECT_GE(castplug::testing::LogCount("New metadata script c"), 1u);

  std::ofstream(folder_ / "notes.txt") << "not a script";
  std::ofstream(folder_ / "b.lua") << "-- b again";
  EXPECT_TRUE(
      WaitUntil([] { return castplug::testing::LogCount("Modified metadata script b") >= 1; }));
  EXPECT_EQ(Status().known_scripts, (std::vector<std::string>{"b", "c"}));

  fs::remove(folder_ / "b.lua");
  fs::remove(folder_ / "c.lua");
  EXPECT_TRUE(WaitStatus(
      [](const MetadataStatus& s) { return s.known_scripts.empty() && !s.has_known_scripts; }));
  EXPECT_GE(castplug::testing::LogCount("Deleted metadata script c"), 1u);
  source_->Stop();
}

// The listener does not keep the event alive: once its owner released the event, a signal
// reaches nothing.
TEST_F(LiveSourceTest, HostEventListenerDoesNotOwnItsEvent) {
  std::atomic<int> runs{0};
  auto event = io_->CreateManualEvent([&] { ++runs; });
  const std::weak_ptr<HostManualEvent> watch = event;
  const auto listener = MakeHostEventListener(event);
  event.reset();
  EXPECT_TRUE(watch.expired());
  listener->Signal();
  EXPECT_EQ(runs, 0);
}

TEST_F(LiveSourceTest, HostEventListenerRunsItsHandlerOnTheServiceThread) {
  std::atomic<int> runs{0};
  std::atomic<bool> on_service_thread{false};
  MetadataValues values;
  auto event = io_->CreateManualEvent([&] {
    on_service_thread = host_.OnServiceThread();
    // The handler reads the values: it never runs inside the signal, which holds their lock.
    for (const std::string& key : values.ListVariableNames()) values.Find(key);
    ++runs;
  });
  const auto listener = MakeHostEventListener(event);
  values.AddListener(listener);
  values.SetMany({{"title", "A"}, {"artist", "B"}});
  EXPECT_TRUE(WaitUntil([&] { return runs >= 1; }));
  EXPECT_TRUE(on_service_thread);
  EXPECT_TRUE(WaitUntil([&] { return values.ListVariableNames().empty(); }));
  values.RemoveListener(listener);
  const int before = runs;
  values.Set("title", "C");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, before);
  EXPECT_EQ(values.ListVariableNames(), std::vector<std::string>{"title"});
}

// The instance's update tick configures the source on the host's service thread while the
// control thread starts and stops it, on a host whose destroy waits for every running callback
// (not only for one of the destroyed object): no stop waits for the tick.
TEST(SourceStopTest, StopsWhileTheTickConfiguresOnAHostWaitingForAnyCallback) {
  castplug::testing::StartLogCapture();
  const fs::path folder = castplug::testing::TempPath("SourceStopWithTick");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "now.txt") << "Band - Song\n";
  pluginhost::PluginHost::Options options;
  options.destroy_waits_for_any_callback = true;
  pluginhost::PluginHost host(options);
  auto io = std::make_shared<CHostIo>(host.record(), host.context(), "[meta] ");
  TestOwner owner;
  owner.options.Set("Metadata_no_auto_path", "yes");
  owner.options.Set("Metadata_provided_path", folder.string());
  owner.settings.metamode = kMetamodeFile;
  owner.settings.path = (folder / "now.txt").string();
  owner.settings.polltime = 0.1;
  owner.settings.script = kLineScript;
  MetadataSource source(&owner, &owner.settings, &owner.status);
  MetadataSettings applied;
  std::mutex instance_mutex;
  std::atomic<int> ticks{0};
  auto tick = io->CreateTimer(
      [&] {
        std::lock_guard lock(instance_mutex);
        owner.settings.on = ticks % 4 != 3;  // the input restarts now and then
        source.ConfigureSource(applied, true);
        ++ticks;
      },
      1);
  tick->Start(1);
  for (int cycle = 0; cycle < 1000; ++cycle) {
    ASSERT_TRUE(source.Start(io));
    const int seen = ticks;
    ASSERT_TRUE(WaitUntil([&] { return ticks > seen; }));
    source.Stop();
  }
  tick.reset();
  EXPECT_GE(ticks, 1000);
}

}  // namespace
}  // namespace castplug::metadata
