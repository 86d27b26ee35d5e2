/*
 * Checks CHostIo against a scripted host, with no sockets, files or extra threads: a test calls
 * the adapter, then plays the host by invoking the callback that the adapter registered. FakeHost
 * fills a PluginHostRecord with entries that note the call and keep the callback and user pointer.
 * HostIoTest builds the adapter on that record and resets the log state and the thread's header
 * around each test. ServerFixture adds a listening server whose connections write their events
 * into one list. The fake has to exist before the adapter objects and go after them, because their
 * destructors call back into its entries.
 */
#include "castplug/host/hostio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "castplug/host/log_bridge.h"
#include "tests/support/log_lines.h"

namespace castplug {
namespace {

// What the host log callback received.
using HostLog = testkit::LogLines;

// A recording host record: every entry notes its call and keeps the trampoline and user
// pointer it was given, so that a test can play the host's part.
struct FakeHost {
  // The record holds plain function pointers, so its lambdas can't capture and reach the fake
  // through this pointer instead. Just one FakeHost may be alive at a time: a second would take
  // over the calls, and the destruction of either clears the pointer for both.
  static inline FakeHost* current = nullptr;

  // A test sets single entries to null to play a host that lacks them, and does so before it makes
  // the adapter.
  PluginHostRecord record{};
  // Handles are merely addresses of these ints; nothing reads the values. They let each object of
  // a test carry a different handle.
  int handles[64] = {};
  int next_handle = 0;
  std::vector<std::string> calls;

  // A single slot per kind: a second timer, event, request or watch overwrites the first one's
  // callback and user pointer, so a test can fire just the latest registration.
  HostTimerCb timer_cb = nullptr;
  void* timer_user = nullptr;
  HostManualCb manual_cb = nullptr;
  void* manual_user = nullptr;
  HostHttpCb http_cb = nullptr;
  void* http_context = nullptr;
  std::string http_entry;
  std::vector<std::string> http_headers;
  // What both send entries return to the adapter, apart from the result code that a test later
  // hands to the completion.
  intptr_t http_result = 0;
  HostFsCb fs_cb = nullptr;
  void* fs_user = nullptr;
  std::u16string fs_path;
  HostFileReadCb read_cb = nullptr;
  void* read_user = nullptr;
  HostServerAcceptCb accept_cb = nullptr;
  HostServerErrorCb error_cb = nullptr;
  void* server_user = nullptr;
  std::vector<uint8_t> listen_address;
  // Starts at a value that no test passes as flags, so a listen that did not reach listen_port
  // shows up.
  int32_t listen_flags = -1;
  std::vector<std::string> listen_list;
  // Kept apart from listen_list, since a null list and an empty one would both leave that vector
  // empty.
  bool listen_list_null = false;
  // One callback serves all sockets, which works as long as every attach passes the same
  // trampoline; what tells the sockets apart is the user pointer stored below.
  HostSocketEventCb socket_cb = nullptr;
  std::vector<std::pair<uintptr_t, void*>> sockets;  // connection, user

  // Tests that don't care about versions get 7, the version for which the network flag is passed
  // on and the second send form is used.
  explicit FakeHost(uint8_t version = 7) {
    current = this;
    record.host_version = version;
    record.host_family = 1;
    record.vars_compatibility = 2;
    record.create_timer = [](HostServicesContext, uint8_t repeat, HostTimerCb cb, void* user) {
      F().calls.push_back("create_timer " + std::to_string(repeat));
      F().timer_cb = cb;
      F().timer_user = user;
      return F().Handle();
    };
    record.destroy_timer = [](HostHandle) { F().calls.push_back("destroy_timer"); };
    record.start_timer = [](HostHandle, int32_t ms) {
      F().calls.push_back("start_timer " + std::to_string(ms));
    };
    // Neither 0 nor 1, so that the adapter has to turn any such number into a yes.
    record.timer_query = [](HostHandle) -> int32_t { return 5; };
    // Creation is not noted in calls here, unlike for timers; a test that compares the whole list
    // must allow for this difference between the entries.
    record.create_manual_event = [](HostServicesContext, HostManualCb cb, void* user) {
      F().manual_cb = cb;
      F().manual_user = user;
      return F().Handle();
    };
    record.destroy_manual_event = [](HostHandle) { F().calls.push_back("destroy_manual_event"); };
    record.trigger_manual_event = [](HostHandle) { F().calls.push_back("trigger"); };
    record.create_http_request = [](HostServicesContext) { return F().Handle(); };
    record.destroy_http_request = [](HostHandle) { F().calls.push_back("destroy_http_request"); };
    // Both send entries do the same work and differ in the tag alone, which is how a test learns
    // the form the adapter chose.
    record.send_http_request = [](HostHandle, int32_t method, const char* url,
                                  const char* const* headers, HostHttpCb cb, void* context) {
      return F().Sent("first", method, url, headers, cb, context);
    };
    record.send_http_request2 = [](HostHandle, int32_t method, const char* url,
                                   const char* const* headers, HostHttpCb cb, void* context) {
      return F().Sent("second", method, url, headers, cb, context);
    };
    record.watch_path2 = [](HostServicesContext, const char16_t* path, uint8_t recursive,
                            HostFsCb cb, void* user) {
      F().calls.push_back("watch_path2 " + std::to_string(recursive));
      return F().Watch(path, cb, user);
    };
    record.watch_path = [](HostServicesContext, const char16_t* path, HostFsCb cb, void* user) {
      F().calls.push_back("watch_path");
      return F().Watch(path, cb, user);
    };
    record.destroy_path_watch = [](HostHandle) { F().calls.push_back("destroy_path_watch"); };
    record.create_file_reader = [](HostServicesContext) { return F().Handle(); };
    record.destroy_file_reader = [](HostHandle) { F().calls.push_back("destroy_file_reader"); };
    // The read stays pending until the test invokes read_cb, which lets it destroy the reader in
    // between.
    record.read_file = [](HostHandle, const char16_t*, HostFileReadCb cb, void* user) {
      F().read_cb = cb;
      F().read_user = user;
    };
    record.file_reader_network = [](HostHandle, uint8_t flag) -> intptr_t {
      F().calls.push_back("network " + std::to_string(flag));
      return 0;
    };
    record.create_server = [](HostServicesContext) { return F().Handle(); };
    record.destroy_server = [](HostHandle) { F().calls.push_back("destroy_server"); };
    record.listen_address = [](HostHandle, const void* address, int32_t length,
                               HostServerAcceptCb accept, HostServerErrorCb error,
                               void* user) -> int32_t {
      F().calls.push_back("listen_address");
      const auto* bytes = static_cast<const uint8_t*>(address);
      // Copies the bytes during the call, so the later comparison does not depend on how long the
      // adapter keeps its buffer.
      F().listen_address.assign(bytes, bytes + length);
      F().Listened(accept, error, user);
      return 1;
    };
    record.listen_port = [](HostHandle, uint16_t port, int32_t flags, const char* const* list,
                            HostServerAcceptCb accept, HostServerErrorCb error,
                            void* user) -> int32_t {
      F().calls.push_back("listen_port " + std::to_string(port));
      F().listen_flags = flags;
      F().listen_list_null = list == nullptr;
      // The list ends at a null pointer. Entries are appended without clearing, so listening twice
      // on one fake adds up both lists.
      for (; list != nullptr && *list != nullptr; ++list) F().listen_list.push_back(*list);
      F().Listened(accept, error, user);
      return 1;
    };
    record.create_socket = [](HostServicesContext) { return F().Handle(); };
    record.destroy_socket = [](HostHandle) { F().calls.push_back("destroy_socket"); };
    record.attach_socket = [](HostHandle, uintptr_t connection, int32_t, HostSocketEventCb cb,
                              void* user) -> intptr_t {
      // Attaching does not report a connection; the test must send event 0 itself through
      // SocketEvent.
      F().socket_cb = cb;
      F().sockets.emplace_back(connection, user);
      return 1;
    };
    record.send_socket = [](HostHandle, const void* data, size_t length) -> intptr_t {
      F().calls.push_back("send " + std::string(static_cast<const char*>(data), length));
      // Pretends that the whole buffer was sent, so Send("bye") comes back as 3.
      return static_cast<intptr_t>(length);
    };
  }
  ~FakeHost() { current = nullptr; }

  static FakeHost& F() { return *current; }
  // Wraps after 64 handles: the 65th equals the first, so a test that compares handles must stay
  // below that.
  HostHandle Handle() { return &handles[next_handle++ % 64]; }
  intptr_t Sent(const char* entry, int32_t method, const char* url, const char* const* headers,
                HostHttpCb cb, void* context) {
    calls.push_back(std::string("send ") + entry + " " + std::to_string(method) + " " + url);
    http_entry = entry;
    http_cb = cb;
    http_context = context;
    http_headers.clear();
    // The headers arrive as one flat array, name, value, name, value, closed by a null pointer.
    // The array itself must not be null: even a request without headers has to pass one that holds
    // the closing null.
    for (; *headers != nullptr; ++headers) http_headers.push_back(*headers);
    return http_result;
  }
  HostHandle Watch(const char16_t* path, HostFsCb cb, void* user) {
    fs_path = path;
    fs_cb = cb;
    fs_user = user;
    return Handle();
  }
  void Listened(HostServerAcceptCb accept, HostServerErrorCb error, void* user) {
    accept_cb = accept;
    error_cb = error;
    server_user = user;
  }
  // Plays one socket event of the i-th attached socket.
  void SocketEvent(size_t i, int32_t code, const std::string& data = {}) {
    // The index follows the order of attaching, and at() throws for a socket that was not
    // attached. With no data the length is 0 while the pointer is still valid.
    socket_cb(sockets.at(i).second, code, data.data(), data.size());
  }
  void* AcceptClient(uintptr_t connection) {
    // This array is gone once the call returns, so an adapter that kept the pointer rather than
    // the bytes would fail the peer address check.
    const uint8_t peer[4] = {1, 2, 3, 4};
    return accept_cb(server_user, connection, peer, 4);
  }
};

class HostIoTest : public ::testing::Test {
 protected:
  // The log callback and the header outlive a single test. Taking the lines here throws away what
  // came earlier, so that a test's line counts cover its own calls alone.
  void SetUp() override {
    SetLogSeverity(4);
    InstallHostLogCallback(&HostLog::Callback);
    HostLog::Take();
    SetThreadLogHeader("");
  }
  // Some tests leave a header set on purpose, and it would otherwise carry over to whatever runs
  // next on this thread.
  void TearDown() override { SetThreadLogHeader(""); }

  std::shared_ptr<CHostIo> MakeIo(FakeHost& host) {
    // The prefix is the instance header that the tests expect to see inside callbacks.
    return std::make_shared<CHostIo>(&host.record, &context_, "[inst] ");
  }

  // Only its address matters, as the host context; the fake's entries ignore that argument.
  int context_ = 0;
};

TEST_F(HostIoTest, CallbackSetsTheInstanceHeaderAndRestoresThePrevious) {
  FakeHost host;
  auto io = MakeIo(host);
  std::string seen;
  auto timer = io->CreateTimer([&] { seen = std::string(ThreadLogHeader()); }, 1);
  timer->Start(10);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"create_timer 1", "start_timer 10"}));
  // Differs from the instance's header, so that both the switch and the restoration can be
  // observed: "[host thread] " before, "[inst] " during, "[host thread] " after.
  SetThreadLogHeader("[host thread] ");
  host.timer_cb(host.timer_user);
  EXPECT_EQ(seen, "[inst] ");
  EXPECT_EQ(ThreadLogHeader(), "[host thread] ");
  EXPECT_TRUE(timer->Query());  // the entry's 5 read as yes
  timer.reset();
  EXPECT_EQ(host.calls.back(), "destroy_timer");
}

// Covers the shortcut where the thread already carries the instance's header. If the adapter
// restored regardless, it would put "[inst] " back over the callback's own change and the last
// check would fail.
TEST_F(HostIoTest, HeaderEqualToTheInstancesIsLeftAlone) {
  FakeHost host;
  auto io = MakeIo(host);
  // The callback changes the header itself; the adapter changed nothing, so restores nothing.
  auto event = io->CreateManualEvent([] { SetThreadLogHeader("[changed inside] "); });
  SetThreadLogHeader("[inst] ");
  host.manual_cb(host.manual_user);
  EXPECT_EQ(ThreadLogHeader(), "[changed inside] ");
}

// One case per trampoline: the callback throws, the host's call returns, one ERROR line.
struct ThrowCase {
  // Doubles as the prefix of the log line that the trampoline must write, so it has to match the
  // adapter's text exactly.
  const char* name;
  void (*run)(FakeHost&, CHostIo&, int what);  // what: 0 std exception, 1 other
};

// An int is not derived from std::exception, so it can be caught only by a catch-all handler and
// has no message to log. The noreturn mark lets callbacks with a return type end in a call to this
// function without a return statement.
[[noreturn]] void Throw(int what) {
  if (what == 0) throw std::runtime_error("boom");
  throw 42;
}

// Each case registers a throwing function through the adapter and then calls the stored trampoline
// as the host would. The local object must stay alive across that call: a completion whose request
// or reader is gone is dropped, so nothing would throw.
const ThrowCase kThrowCases[] = {
    {"timer_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto t = io.CreateTimer([what] { Throw(what); }, 1);
       h.timer_cb(h.timer_user);
     }},
    {"manual_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto e = io.CreateManualEvent([what] { Throw(what); });
       h.manual_cb(h.manual_user);
     }},
    {"http_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto r = io.CreateHttpRequest();
       r->Send(0, "http://x/", {},
               [what](int32_t, int32_t, const HttpResponseHeaders&, const std::string&,
                      const std::string&) { Throw(what); });
       h.http_cb(h.http_context, 0, 200, nullptr, nullptr, 0, nullptr);
     }},
    {"fs_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto w =
           io.WatchPath("/tmp", 1, [what](int32_t, const std::filesystem::path&) { Throw(what); });
       h.fs_cb(h.fs_user, 1, u"a");
     }},
    {"fileread_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto r = io.CreateFileReader();
       r->Read("/tmp/x", [what](bool, const std::string&, const std::string&) { Throw(what); });
       h.read_cb(h.read_user, 1, "d", 1, nullptr);
     }},
    {"serveraccept_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto s = io.CreateServer();
       s->ListenPort(
           1, 1, {}, [what](uintptr_t, const void*, int32_t) -> void* { Throw(what); },
           [](int32_t, int32_t, const std::string&) {});
       // This trampoline also owes the host a result: after an exception it answers null, the same
       // answer that a refused client gets.
       EXPECT_EQ(h.AcceptClient(7), nullptr);
     }},
    {"servererror_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto s = io.CreateServer();
       s->ListenPort(
           1, 1, {}, [](uintptr_t, const void*, int32_t) -> void* { return nullptr; },
           [what](int32_t, int32_t, const std::string&) { Throw(what); });
       h.error_cb(h.server_user, 5, 0, "e", 1);
     }},
    {"eventsock_cb",
     [](FakeHost& h, CHostIo& io, int what) {
       auto s = io.CreateSocket();
       s->Attach(3, 1, [what](int32_t, const std::string&) { Throw(what); });
       h.SocketEvent(0, 2, "x");
     }},
};

TEST_F(HostIoTest, EveryTrampolineContainsAndLogsExceptions) {
  for (const ThrowCase& c : kThrowCases) {
    for (int what : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (what == 0 ? " std" : " other"));
      // A new fake for each round keeps callbacks of the previous case from being fired by
      // mistake.
      FakeHost host;
      auto io = MakeIo(host);
      SetThreadLogHeader("");
      c.run(host, *io, what);
      EXPECT_EQ(ThreadLogHeader(), "");  // restored after the throw
      // Taking empties the collector, so the count of one applies to this round and not to the sum
      // of the rounds so far.
      const auto lines = HostLog::Take();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].first, 2);
      EXPECT_EQ(lines[0].second,
                std::string(c.name) + (what == 0 ? ": unexpected exception: boom"
                                                 : ": unexpected unknown exception"));
    }
  }
}

TEST_F(HostIoTest, EmptyCallerFunctionIsABadFunctionCall) {
  FakeHost host;
  auto io = MakeIo(host);
  // The adapter accepts an empty function at creation. Calling it throws std::bad_function_call
  // inside the trampoline, which is handled like any other standard exception. The text after the
  // prefix is the standard library's own what() string and can differ between implementations.
  auto timer = io->CreateTimer(std::function<void()>(), 1);
  host.timer_cb(host.timer_user);
  const auto lines = HostLog::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "timer_cb: unexpected exception: bad_function_call");
}

// The host's version, whether the second entry exists, and the raw result code it reports,
// followed by the entry that must be used and the status the caller must see.
struct SendCase {
  uint8_t version;
  bool second_entry;
  int32_t result;
  const char* entry;
  int32_t status;
};

// The two forms read the result in opposite ways. With the first, 0 becomes status 1 and a nonzero
// 7 becomes 0; with the second, 0 stays 0, 2 stays 2, and 1 and 5 become 1. The second form needs
// both version 6 or later and a non-null entry: version 5 ignores an entry that is there, and
// version 6 without it falls back to the first.
TEST_F(HostIoTest, SendChoosesTheFormByVersionAndMapsTheStatus) {
  const SendCase cases[] = {
      {5, true, 0, "first", 1},  {5, true, 7, "first", 0},  {6, false, 0, "first", 1},
      {6, true, 0, "second", 0}, {6, true, 2, "second", 2}, {6, true, 5, "second", 1},
      {7, true, 1, "second", 1},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.result));
    FakeHost host(c.version);
    if (!c.second_entry) host.record.send_http_request2 = nullptr;
    // Send must hand this number back unchanged, whichever form it took.
    host.http_result = 77;
    auto io = MakeIo(host);
    auto request = io->CreateHttpRequest();
    // Neither start value is an expected result, so a callback that did not run fails the checks
    // below.
    int32_t status = -1, value = -1;
    std::string header_seen;
    EXPECT_EQ(request->Send(0, "http://127.0.0.1/now", {},
                            [&](int32_t s, int32_t v, const HttpResponseHeaders&,
                                const std::string&, const std::string&) {
                              status = s;
                              value = v;
                              header_seen = ThreadLogHeader();
                            }),
              77);
    EXPECT_EQ(host.http_entry, c.entry);
    EXPECT_TRUE(host.http_headers.empty());  // only the terminating null
    host.http_cb(host.http_context, c.result, 204, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(value, 204);
    EXPECT_EQ(header_seen, "[inst] ");
  }
}

TEST_F(HostIoTest, RequestHeadersInMapOrderAndResponseHeadersKeepDuplicates) {
  FakeHost host;
  auto io = MakeIo(host);
  auto request = io->CreateHttpRequest();
  HttpResponseHeaders got;
  std::string body = "unset", error = "unset";
  request->Send(1, "http://h/", {{"X-B", "2"}, {"A", "1"}},
                [&](int32_t, int32_t, const HttpResponseHeaders& h, const std::string& b,
                    const std::string& e) {
                  got = h;
                  body = b;
                  error = e;
                });
  // The caller gives "X-B" first, but the map sorts by name, so the host receives "A" and its
  // value ahead of it.
  EXPECT_EQ(host.http_headers, (std::vector<std::string>{"A", "1", "X-B", "2"}));
  // The null pair ends the list, so "After" is not read and three headers remain. The two cookie
  // names differ in case yet count as one name, and both values are kept.
  const HostHttpHeader response[] = {{"Set-Cookie", "a=1"},
                                     {"set-cookie", "b=2"},
                                     {"Content-Type", "text/plain"},
                                     {nullptr, nullptr},
                                     {"After", "end"}};
  host.http_cb(host.http_context, 0, 200, response, "hello", 5, nullptr);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.count("SET-COOKIE"), 2u);
  ASSERT_NE(got.find("content-type"), got.end());
  EXPECT_EQ(got.find("content-type")->second, "text/plain");
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(error, "");

  // A null first name gives no headers; a null value ends the list too.
  const HostHttpHeader none[] = {{nullptr, "x"}};
  const HostHttpHeader cut[] = {{"A", "1"}, {"B", nullptr}, {"C", "3"}};
  for (const HostHttpHeader* list : {none, cut}) {
    request->Send(0, "http://h/", {},
                  [&](int32_t, int32_t, const HttpResponseHeaders& h, const std::string& b,
                      const std::string& e) {
                    got = h;
                    body = b;
                    error = e;
                  });
    // The body's length counts, not its terminator: "ignored" with length 0 must arrive as an
    // empty string.
    host.http_cb(host.http_context, 1, 500, list, "ignored", 0, "refused");
    EXPECT_EQ(got.size(), list == none ? 0u : 1u);
    EXPECT_EQ(body, "");
    EXPECT_EQ(error, "refused");
  }
}

TEST_F(HostIoTest, CompletionAfterItsOwnerWasDestroyedIsDropped) {
  FakeHost host;
  auto io = MakeIo(host);
  bool http_called = false, read_called = false;
  auto request = io->CreateHttpRequest();
  request->Send(0, "http://h/", {},
                [&](int32_t, int32_t, const HttpResponseHeaders&, const std::string&,
                    const std::string&) { http_called = true; });
  auto reader = io->CreateFileReader();
  reader->Read("/tmp/f", [&](bool, const std::string&, const std::string&) { read_called = true; });
  // Both contexts were handed to the host before this point, so they can't be freed along with
  // their owners: the host still holds the pointers and uses them below. The completion is what
  // releases them, which is why each is completed exactly once.
  request.reset();
  reader.reset();
  // The host completes late: the contexts are freed (the leak checker would see them), the
  // callers' functions do not run.
  host.http_cb(host.http_context, 0, 200, nullptr, nullptr, 0, nullptr);
  host.read_cb(host.read_user, 1, "x", 1, nullptr);
  EXPECT_FALSE(http_called);
  EXPECT_FALSE(read_called);
  EXPECT_TRUE(HostLog::Take().empty());
}

TEST_F(HostIoTest, FileReadWithoutHostSupportCompletesAtOnce) {
  FakeHost host;
  host.record.read_file = nullptr;
  auto io = MakeIo(host);
  auto reader = io->CreateFileReader();
  bool called = false;
  // With no host entry there is nobody to complete the read later, so the function runs before
  // Read returns. The header must be switched and restored on this path as well, although no
  // trampoline is involved.
  reader->Read("/tmp/f", [&](bool ok, const std::string& data, const std::string& error) {
    called = true;
    EXPECT_FALSE(ok);
    EXPECT_EQ(data, "");
    EXPECT_EQ(error, "unsupported host");
    EXPECT_EQ(ThreadLogHeader(), "[inst] ");
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(ThreadLogHeader(), "");
}

TEST_F(HostIoTest, FileReadCompletesOnceWithTexts) {
  FakeHost host;
  auto io = MakeIo(host);
  auto reader = io->CreateFileReader();
  std::vector<std::string> seen;
  reader->Read("/tmp/f", [&](bool ok, const std::string& data, const std::string& error) {
    seen.push_back((ok ? "ok " : "no ") + data + "|" + error);
  });
  // The first read is completed before the second starts, since the fake remembers one pending
  // read. The null error here and the null data in the second completion both have to reach the
  // caller as empty strings.
  host.read_cb(host.read_user, 1, "abc", 3, nullptr);
  reader->Read("/tmp/g", [&](bool ok, const std::string& data, const std::string& error) {
    seen.push_back((ok ? "ok " : "no ") + data + "|" + error);
  });
  host.read_cb(host.read_user, 0, nullptr, 0, "gone");
  EXPECT_EQ(seen, (std::vector<std::string>{"ok abc|", "no |gone"}));
}

TEST_F(HostIoTest, NetworkFlagNeedsVersionSeven) {
  for (uint8_t version : {6, 7}) {
    FakeHost host(version);
    auto io = MakeIo(host);
    io->CreateFileReader()->SetNetworkPath(1);
    // Searches the whole list instead of looking at its end, because the temporary reader is
    // destroyed at the end of the statement above and adds its own call last.
    const bool called =
        std::find(host.calls.begin(), host.calls.end(), "network 1") != host.calls.end();
    EXPECT_EQ(called, version == 7);
  }
}

TEST_F(HostIoTest, WatchPathPrefersTheRecursiveFormAndFallsBack) {
  {
    FakeHost host;
    auto io = MakeIo(host);
    std::vector<std::string> events;
    auto watch = io->WatchPath("/srv/state", 0, [&](int32_t code, const std::filesystem::path& p) {
      events.push_back(std::to_string(code) + ":" + p.string());
    });
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(host.calls.back(), "watch_path2 0");
    EXPECT_EQ(host.fs_path, u"/srv/state");
    host.fs_cb(host.fs_user, 1, u"sub/new.json");
    // A host may report an event without a path; the caller then gets an empty path and still sees
    // the code.
    host.fs_cb(host.fs_user, 0, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"1:sub/new.json", "0:"}));
    EXPECT_TRUE(HostLog::Take().empty());
  }
  {
    FakeHost host;
    // Without the newer entry the non-recursive wish can't be passed on. The adapter still sets up
    // a watch with the older one and logs that the wish was not met, so a caller can't tell from
    // the result alone.
    host.record.watch_path2 = nullptr;
    auto io = MakeIo(host);
    auto watch = io->WatchPath("/srv/state", 0, [](int32_t, const std::filesystem::path&) {});
    EXPECT_NE(watch, nullptr);
    EXPECT_EQ(host.calls.back(), "watch_path");
    const auto lines = HostLog::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(2, std::string("Internal error, notify !recurse not "
                                                      "supported with this host")));
    watch.reset();
    EXPECT_EQ(host.calls.back(), "destroy_path_watch");
  }
  {
    FakeHost host;
    host.record.watch_path2 = nullptr;
    host.record.watch_path = nullptr;
    auto io = MakeIo(host);
    // With neither entry the caller gets null rather than a watch that stays silent, so the result
    // has to be checked.
    EXPECT_EQ(io->WatchPath("/srv", 1, [](int32_t, const std::filesystem::path&) {}), nullptr);
  }
}

struct ListenCase {
  int32_t flags;
  std::vector<uint8_t> address;  // empty: ListenPort answers no
};

// Without the port entry the adapter must build a socket address itself: two bytes of family, the
// port in network order, then the address. 8080 is 0x1f90, hence 0x1f, 0x90. The flags combine 1
// for IPv4, 2 for IPv6 and 4 for loopback. One address can't hold both families, so IPv4 wins: 3
// gives the same bytes as 1, and 7 the same as 5. With no family, as in 0 and 4, the call fails.
TEST_F(HostIoTest, ListenPortWithoutThePortEntryBuildsTheAddress) {
  const std::vector<uint8_t> v4_loop = {2, 0, 0x1f, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> v4_any = {2, 0, 0x1f, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> v6_any(28, 0);
  v6_any[0] = 23;
  v6_any[2] = 0x1f;
  v6_any[3] = 0x90;
  std::vector<uint8_t> v6_loop = v6_any;
  // The IPv6 address starts at offset 8 and is 16 bytes long, so its last byte, the 1 of ::1, sits
  // at 8 + 15 = 23.
  v6_loop[23] = 1;
  const ListenCase cases[] = {
      {5, v4_loop}, {1, v4_any},  {3, v4_any}, {7, v4_loop},
      {2, v6_any},  {6, v6_loop}, {0, {}},     {4, {}},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.flags);
    FakeHost host;
    host.record.listen_port = nullptr;
    auto io = MakeIo(host);
    auto server = io->CreateServer();
    const bool ok = server->ListenPort(
        8080, c.flags, {}, [](uintptr_t, const void*, int32_t) -> void* { return nullptr; },
        [](int32_t, int32_t, const std::string&) {});
    EXPECT_EQ(ok, !c.address.empty());
    // For the refused flags this compares two empty vectors, which shows that the host was not
    // asked to listen at all.
    EXPECT_EQ(host.listen_address, c.address);
  }
  // An address list needs the port entry.
  FakeHost host;
  host.record.listen_port = nullptr;
  auto io = MakeIo(host);
  EXPECT_FALSE(io->CreateServer()->ListenPort(
      8080, 1, {"10.0.0.1"}, [](uintptr_t, const void*, int32_t) -> void* { return nullptr; },
      [](int32_t, int32_t, const std::string&) {}));
  EXPECT_TRUE(host.calls.empty() || host.calls.back() != "listen_address");
}

// With the port entry the host interprets the flags, so even 0 is passed on and succeeds, whereas
// the form that builds an address refuses it. An empty list must arrive as a null pointer, not as
// an array holding just its terminator.
TEST_F(HostIoTest, ListenPortWithThePortEntryPassesFlagsAndList) {
  for (int32_t flags : {0, 1, 2, 3, 5, 6, 7}) {
    for (bool with_list : {false, true}) {
      SCOPED_TRACE(std::to_string(flags) + (with_list ? " list" : ""));
      FakeHost host;
      host.record.listen_address = nullptr;
      auto io = MakeIo(host);
      const std::vector<std::string> list =
          with_list ? std::vector<std::string>{"::1", "127.0.0.1"} : std::vector<std::string>{};
      EXPECT_TRUE(io->CreateServer()->ListenPort(
          9000, flags, list, [](uintptr_t, const void*, int32_t) -> void* { return nullptr; },
          [](int32_t, int32_t, const std::string&) {}));
      EXPECT_EQ(host.listen_flags, flags);
      EXPECT_EQ(host.listen_list_null, !with_list);
      EXPECT_EQ(host.listen_list, list);
    }
  }
  FakeHost bare;
  bare.record.listen_address = nullptr;
  bare.record.listen_port = nullptr;
  auto io = MakeIo(bare);
  EXPECT_FALSE(io->CreateServer()->ListenPort(
      9000, 1, {}, [](uintptr_t, const void*, int32_t) -> void* { return nullptr; },
      [](int32_t, int32_t, const std::string&) {}));
}

TEST_F(HostIoTest, OpenedServerPassesTheCallersFlagsUnchanged) {
  FakeHost host;
  auto io = MakeIo(host);
  auto server = io->OpenServer();
  // Has the shape that ListenPort requires but isn't run, since this test plays no client.
  auto none = [](uintptr_t, const void*, int32_t) { return std::shared_ptr<HostTcpConnection>(); };
  auto no_error = [](int32_t, int32_t, const std::string&) {};
  struct Case {
    int32_t flags;
    std::vector<std::string> addresses;
  } cases[] = {{3, {}}, {7, {}}, {1, {}}, {3, {"0.0.0.0"}}, {6, {"::1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Clears the value of the previous round; otherwise a listen that did not reach the host could
    // pass on old flags.
    host.listen_flags = -1;
    EXPECT_TRUE(server->ListenPort(9000, c.flags, c.addresses, none, no_error));
    EXPECT_EQ(host.listen_flags, c.flags);
  }
}

// A server fed by the fake host: each client is adopted and started; its events are noted.
struct ServerFixture {
  // Must stay the first member. Members are destroyed in reverse order, so the adapter and the
  // server go while FakeHost::current still points here.
  FakeHost host;
  std::shared_ptr<CHostIo> io;
  std::shared_ptr<HostTcpServer> server;
  std::vector<std::string> events;  // "<connection>:<code>:<text>"

  // The adapter needs the address of the host member above, so the tests construct the fixture
  // with null and then assign io from MakeIo(f.host).
  explicit ServerFixture(std::shared_ptr<CHostIo> made) : io(std::move(made)) {}
  // The accept and event functions capture this, so the fixture must stay where it is once opened.
  // A failed ASSERT_TRUE leaves this helper but not the calling test, which would go on without a
  // listening server.
  void Open(int64_t maximum, bool replace) {
    server = io->OpenServer();
    server->SetMaxClients(maximum, replace);
    ASSERT_TRUE(server->ListenPort(
        5000, 1, {},
        [this](uintptr_t connection, const void*, int32_t) {
          auto c = io->AdoptConnection();
          // Starting attaches the socket to the fake before the connection is returned, so the
          // n-th client that gets this far is sockets[n], counted from 0.
          c->Start(connection, 1, [this, connection](int32_t code, const std::string& text) {
            events.push_back(std::to_string(connection) + ":" + std::to_string(code) + ":" + text);
          });
          return c;
        },
        [](int32_t, int32_t, const std::string&) {}));
  }
};

// The limit is 1, so client 12 forces a decision. With replace, 11 is closed and reports "11:1:"
// before AcceptClient returns; 12 shows no event until its socket is opened. Without it, the host
// gets null and 11 carries on undisturbed. Either way one connection remains.
TEST_F(HostIoTest, ClientLimitReplacesTheOldestOrRefuses) {
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replace" : "refuse");
    ServerFixture f(nullptr);
    f.io = MakeIo(f.host);
    f.Open(1, replace);
    ASSERT_NE(f.host.AcceptClient(11), nullptr);
    f.host.SocketEvent(0, 0);
    EXPECT_EQ(f.server->ConnectionCount(), 1u);
    void* second = f.host.AcceptClient(12);
    if (replace) {
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(f.events, (std::vector<std::string>{"11:0:", "11:1:"}));
      EXPECT_EQ(f.host.sockets.size(), 2u);
      f.host.SocketEvent(1, 0);
      EXPECT_EQ(f.events.back(), "12:0:");
    } else {
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(f.events, (std::vector<std::string>{"11:0:"}));
      EXPECT_EQ(f.host.sockets.size(), 1u);  // no socket was made for the refused client
    }
    EXPECT_EQ(f.server->ConnectionCount(), 1u);
  }
}

// Walks one connection through event 0 for connected, 2 for data and 1 for closed, with extra
// events placed where they don't belong. Five events after the accept plus a repeated close must
// leave three reports, so the connection itself has to keep track of its state.
TEST_F(HostIoTest, ConnectionEventsBeforeOpenAndAfterClose) {
  ServerFixture f(nullptr);
  f.io = MakeIo(f.host);
  f.Open(-1, false);
  ASSERT_NE(f.host.AcceptClient(21), nullptr);
  f.host.SocketEvent(0, 1);  // closed before connected: ignored
  f.host.SocketEvent(0, 0);
  f.host.SocketEvent(0, 0);  // a second connected: ignored
  f.host.SocketEvent(0, 2, "title=x\n");
  EXPECT_EQ(f.server->ConnectionCount(), 1u);
  f.host.SocketEvent(0, 1);
  EXPECT_EQ(f.server->ConnectionCount(), 0u);  // retired until the next accept
  f.host.SocketEvent(0, 1);                    // closed twice: once reported
  EXPECT_EQ(f.events, (std::vector<std::string>{"21:0:", "21:2:title=x\n", "21:1:"}));
  // Taken after the close and before the next accept, so the difference of one below pins the
  // release to the accept and not to the close event, which arrives through that very socket's
  // callback.
  const size_t destroyed_before =
      std::count(f.host.calls.begin(), f.host.calls.end(), "destroy_socket");
  ASSERT_NE(f.host.AcceptClient(22), nullptr);  // releases the retired connection
  EXPECT_EQ(std::count(f.host.calls.begin(), f.host.calls.end(), "destroy_socket"),
            static_cast<long>(destroyed_before + 1));
  f.host.SocketEvent(1, 0);
  f.server->CloseAll();
  // CloseAll reports the close to the caller directly; the fake sends no event for it.
  EXPECT_EQ(f.events.back(), "22:1:");
  EXPECT_EQ(f.server->ConnectionCount(), 0u);
}

TEST_F(HostIoTest, ConnectionOutlivingItsServerClosesSafely) {
  ServerFixture f(nullptr);
  f.io = MakeIo(f.host);
  f.Open(-1, false);
  // The pointer given to the host is the connection itself, not a wrapper, which is what makes
  // this cast valid. The server holds the owning reference, so raw may be used only while the
  // server or kept exists.
  auto* raw = static_cast<HostTcpConnection*>(f.host.AcceptClient(31));
  ASSERT_NE(raw, nullptr);
  // Keeps the connection alive past the server. Being declared after the fixture, it is released
  // before the fake host that its destructor may still call.
  const std::shared_ptr<HostTcpConnection> kept = raw->shared_from_this();
  f.host.SocketEvent(0, 0);
  f.server.reset();
  f.host.SocketEvent(0, 1);  // its owner is gone: reported, nothing else touched
  EXPECT_EQ(f.events.back(), "31:1:");
  EXPECT_EQ(kept->Send("bye"), 3);
}

TEST_F(HostIoTest, ListenAddressKeepsTheCopyAndPeerAddressIsStored) {
  ServerFixture f(nullptr);
  f.io = MakeIo(f.host);
  f.server = f.io->OpenServer();
  // Builds a real address, port 7000 on IPv4 loopback, with the same flags as in the table above;
  // the host must receive it byte for byte.
  const std::vector<uint8_t> address = BuildListenAddress(7000, 5);
  ASSERT_TRUE(f.server->ListenAddress(
      address.data(), static_cast<int32_t>(address.size()),
      [&f](uintptr_t connection, const void*, int32_t) {
        auto c = f.io->AdoptConnection();
        c->Start(connection, 1, [](int32_t, const std::string&) {});
        return c;
      },
      [](int32_t, int32_t, const std::string&) {}));
  EXPECT_EQ(f.host.listen_address, address);
  auto* c = static_cast<HostTcpConnection*>(f.host.AcceptClient(41));
  ASSERT_NE(c, nullptr);
  // AcceptClient's array no longer exists here, so equal bytes prove that the connection holds its
  // own copy.
  EXPECT_EQ(c->peer_address(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace castplug
