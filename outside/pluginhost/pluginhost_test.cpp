// The host's record driven directly, as a plug-in of another make would drive it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "outside/pluginhost/plugin_host.h"
#include "tests/support/wait.h"

namespace pluginhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename P>
bool WaitUntil(P done) {
  return testkit::WaitUntil(done, 5000ms, 1ms);
}

TEST(PluginHost, RecordHeaderAndEveryServiceEntry) {
  PluginHost host;
  const PluginHostRecord& r = *host.record();
  EXPECT_EQ(r.host_version, 7);
  EXPECT_EQ(r.host_family, 1);
  EXPECT_EQ(r.vars_compatibility, 2u);
  // From create_timer (0x48) to file_reader_network (0x168), every entry is set except the
  // 32-bit field at 0x158.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  // 37 offsets from 0x48 to 0x168 in steps of 8, of which one is skipped. Reading them by offset
  // checks the binary layout a plug-in relies on, not just the member names.
  for (size_t offset = 0x48; offset <= 0x168; offset += 8) {
    if (offset == 0x158) continue;
    void* entry = nullptr;
    std::memcpy(&entry, bytes + offset, sizeof entry);
    EXPECT_NE(entry, nullptr) << std::hex << offset;
  }
}

// `self` is written after create_timer returns and read in the callback. That works because the
// timer does not tick before start_timer.
struct Counter {
  std::atomic<int> calls{0};
  HostHandle self = nullptr;
  const PluginHostRecord* record = nullptr;
};

// The third tick destroys the timer from inside its own callback. The destroy must not wait for
// that very callback, or the service thread would hang here.
TEST(PluginHost, TimerDestroyedFromItsOwnCallback) {
  PluginHost host;
  Counter counter;
  counter.record = host.record();
  counter.self = host.record()->create_timer(
      host.context(), 1,
      [](void* user) {
        auto* c = static_cast<Counter*>(user);
        if (++c->calls == 3) c->record->destroy_timer(c->self);
      },
      &counter);
  host.record()->start_timer(counter.self, 1);
  ASSERT_TRUE(WaitUntil([&] { return counter.calls >= 3; }));
  // Long enough for many further ticks of a 1 ms timer, so a timer that survived its destroy would
  // push the count past 3.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counter.calls, 3);
}

// Timers of one period share their ticks, so that the service thread wakes once for all of
// them, however far apart they were started: its voluntary context switches (one per sleep)
// follow the ticks of one timer, not the sum of both.
TEST(PluginHost, RepeatingTimersOfOnePeriodShareTheirWakes) {
  PluginHost host;
  const PluginHostRecord& r = *host.record();
  struct Ticks {
    std::atomic<int> calls{0};
    std::atomic<long> switches{0};  // the service thread's, at the last tick
  } a, b;
  // Runs on the service thread, so RUSAGE_THREAD counts that thread's switches. They are stored
  // before the call count goes up: whoever sees a tick counted also sees a switch count at least
  // as recent.
  auto tick = [](void* user) {
    auto* t = static_cast<Ticks*>(user);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    t->switches.store(usage.ru_nvcsw);
    ++t->calls;
  };
  HostHandle first = r.create_timer(host.context(), 1, tick, &a);
  r.start_timer(first, 10);
  // Puts the two starts 3 ms apart. Started at 1003 and 1006 ms, the timers would fall due at 1013
  // and 1016 without rounding; with it both tick at 1020.
  std::this_thread::sleep_for(3ms);
  HostHandle second = r.create_timer(host.context(), 1, tick, &b);
  r.start_timer(second, 10);
  ASSERT_TRUE(WaitUntil([&] { return a.calls >= 3 && b.calls >= 3; }));
  // The counting starts only after three ticks of each timer, which keeps the creation and
  // starting of the timers out of the measured switches.
  const int a0 = a.calls, b0 = b.calls;
  const long switches0 = a.switches;
  ASSERT_TRUE(WaitUntil([&] { return a.calls >= a0 + 30; }));
  const int ticks = std::max(a.calls - a0, b.calls - b0);
  const long switches = a.switches - switches0;
  r.destroy_timer(first);
  r.destroy_timer(second);
  // Over 30 ticks shared wakes make about 30 switches, and 3 more are allowed for. Two timers
  // waking separately would come to about 60.
  EXPECT_LE(switches, ticks + 3) << "ticks of one timer: " << ticks;
}

// The listening socket never accepts or answers. The system completes the connection from its
// backlog, so the request stays pending until the destroy cancels it.
TEST(PluginHost, SecondFormCompletesAsCancelledWhenDestroyed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(fd, 4);
  // The bind asked for port 0, so the port the system chose has to be read back before the URL can
  // be built.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  PluginHost host;
  const PluginHostRecord& r = *host.record();
  // The plain members are written before the atomic count goes up, so they can be read once the
  // count shows the call.
  struct Result {
    std::atomic<int> calls{0};
    int32_t result = -1;
    std::string error;
  } result;
  HostHandle request = r.create_http_request(host.context());
  const char* const no_headers[] = {nullptr};
  r.send_http_request2(
      request, 0, url.c_str(), no_headers,
      [](void* user, int32_t res, int32_t, const HostHttpHeader*, const char*, size_t,
         const char* error) {
        auto* out = static_cast<Result*>(user);
        out->result = res;
        out->error = error != nullptr ? error : "";
        ++out->calls;
      },
      &result);
  // Gives the request time to get under way, so that the destroy meets a transfer in progress and
  // not one that is still queued.
  std::this_thread::sleep_for(50ms);
  r.destroy_http_request(request);
  EXPECT_EQ(result.calls, 1);  // during the destroy, never after
  EXPECT_EQ(result.result, 2);
  EXPECT_EQ(result.error, "cancelled");
  // A second completion arriving late from the service thread would show up in this pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.calls, 1);
  ::close(fd);
}

// The interface numbers the IPv6 family 23, while AF_INET6 is 10 on Linux. The address goes in and
// the peer comes back in the interface's form, and the client in between uses the system's own.
TEST(PluginHost, ListenAddressTranslatesTheInterfaceIpv6Family) {
  PluginHost host;
  const PluginHostRecord& r = *host.record();
  HostHandle server = r.create_server(host.context());
  uint8_t address[28] = {};
  const uint16_t family = 23;
  std::memcpy(address, &family, 2);
  // The 16 address bytes begin at offset 8, so the last one is at 23. The port bytes at 2 and 3
  // stay zero.
  address[23] = 1;  // ::1, port 0: the system picks one
  struct Accepts {
    std::atomic<int> count{0};
    std::vector<uint8_t> peer;
  } accepts;
  ASSERT_NE(r.listen_address(
                server, address, sizeof address,
                [](void* user, uintptr_t, const void* peer, int32_t length) -> void* {
                  auto* a = static_cast<Accepts*>(user);
                  const auto* b = static_cast<const uint8_t*>(peer);
                  a->peer.assign(b, b + length);
                  ++a->count;
                  // Null refuses the connection. The host then closes it and reports it through
                  // the error callback, which does nothing here; the test needs only the peer
                  // address.
                  return nullptr;
                },
                [](void*, int32_t, int32_t, const char*, size_t) {}, &accepts),
            0);
  const auto port = static_cast<uint16_t>(r.server_operation(server, 1, 0, 0));
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(WaitUntil([&] { return accepts.count == 1; }));
  r.destroy_server(server);
  ASSERT_EQ(accepts.peer.size(), 28u);
  uint16_t peer_family = 0;
  std::memcpy(&peer_family, accepts.peer.data(), 2);
  EXPECT_EQ(peer_family, 23);
  EXPECT_EQ(accepts.peer[23], 1);
  ::close(fd);
}

TEST(PresetFolder, ReadWriteListRenameRemoveInsideTheFolderOnly) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const fs::path root = fs::temp_directory_path() / ("presets_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  PresetFolder folder(root.string());
  void* user = folder.user();
  // The subfolder "a" does not exist yet, so this also checks that a write creates the folders
  // above its file.
  EXPECT_EQ(PresetFolder::Write(u"a/state.json", "{\"x\":1}", user), 0);
  EXPECT_EQ(PresetFolder::Exists(u"a/state.json", user), 0);
  EXPECT_EQ(PresetFolder::Exists(u"b.json", user), -1);
  const char* text = PresetFolder::Read(u"a/state.json", user);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "{\"x\":1}");
  PresetFolder::Free(text, user);
  EXPECT_EQ(PresetFolder::Rename(u"a/state.json", u"onair.json", user), 0);
  // The rename leaves the empty folder "a" behind. Only regular files are listed, so exactly one
  // name is expected.
  const char16_t** names = PresetFolder::GetAll(user);
  ASSERT_NE(names, nullptr);
  ASSERT_NE(names[0], nullptr);
  EXPECT_EQ(std::u16string(names[0]), u"onair.json");
  EXPECT_EQ(names[1], nullptr);
  PresetFolder::FreeAll(names, user);
  // Three ways out of the folder: a leading "..", an absolute path, and a path that climbs out
  // only once it is normalised.
  for (const char16_t* outside : {u"../escape.json", u"/etc/passwd", u"a/../../x"}) {
    EXPECT_EQ(PresetFolder::Write(outside, "x", user), -1);
    EXPECT_EQ(PresetFolder::Read(outside, user), nullptr);
  }
  EXPECT_EQ(PresetFolder::Remove(u"onair.json", user), 0);
  EXPECT_EQ(PresetFolder::Remove(u"onair.json", user), -1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace pluginhost
