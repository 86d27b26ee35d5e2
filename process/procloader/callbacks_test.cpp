/*
 * Drives the callback routes that lead from a loaded library back into the program: log lines and
 * preset-manager requests. Apart from the symbol lookup, the tests load a fixture library with
 * procloader::Load, register an object of their own, and then use fixture::Control to make the
 * library call back, so the assertions see what crossed the C boundary. The recording logger and
 * the in-memory preset store take a mutex in their methods, because the library may call from a
 * thread other than the test's.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "process/procloader/procloader.h"
#include "process/procloader/testdata/fixture.h"

namespace {

// Flattens a call to "<severity> <text>", so Log(2, "from full") is stored as "2 from full" and
// one vector comparison checks severity, text and order together.
class RecordingLogger : public procloader::Logger {
 public:
  void Log(procloader::LogSeverity severity, std::string_view text) override {
    std::lock_guard lock(mu);
    lines.push_back(std::to_string(severity) + " " + std::string(text));
  }
  std::mutex mu;
  // The tests read this without taking mu, so a read has to come after the logging calls have
  // returned or the logging threads are joined.
  std::vector<std::string> lines;
};

TEST(ProcloaderCallbacks, ExportedFromTheProgram) {
  // With RTLD_DEFAULT, dlsym searches the global symbol scope, so a callback that is static,
  // hidden or left out of the dynamic symbol table comes back null here.
  for (const char* name : {"go_log", "go_pmgr_read", "go_pmgr_write", "go_pmgr_exists",
                           "go_pmgr_remove", "go_pmgr_rename", "go_pmgr_getall"}) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

TEST(ProcloaderCallbacks, LoggerSlotIsSharedByEveryLibrary) {
  fixture::Control full(FX_full), minimal(FX_minimal);
  auto a = procloader::Load(full.config());
  auto b = procloader::Load(minimal.config());
  ASSERT_TRUE(a && b);
  auto first = std::make_shared<RecordingLogger>();
  auto second = std::make_shared<RecordingLogger>();
  (*a)->RegisterLogger(first);
  // The library logs from inside SetLoggerCallback.
  EXPECT_EQ(first->lines, std::vector<std::string>{"4 fx logger set"});
  (*b)->RegisterLogger(second);
  // This line comes from the library behind `a`, which was given `first`, yet it lands in
  // `second`: the latest registration serves both libraries.
  full.Log(2, "from full");
  // A null text must arrive as an empty string, which is why the expected entry is "5 " with a
  // trailing space.
  minimal.Log(5, nullptr);
  EXPECT_EQ(first->lines.size(), 1u);
  EXPECT_EQ(second->lines, (std::vector<std::string>{"4 fx logger set", "2 from full", "5 "}));

  (*a)->SetLogSeverity(9);
  EXPECT_EQ(full.Get("severity"), 9);
}

TEST(ProcloaderCallbacks, ManyThreadsLogWhileTheLoggerChanges) {
  fixture::Control fx(FX_full);
  auto p = procloader::Load(fx.config());
  ASSERT_TRUE(p);
  auto logger = std::make_shared<RecordingLogger>();
  (*p)->RegisterLogger(logger);
  std::vector<std::thread> threads;
  // Four threads of 200 lines give the 800 in the final count; not one may get lost while the
  // logger is being registered again.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fx] {
      for (int i = 0; i < 200; ++i) fx.Log(4, "line");
    });
  }
  for (int i = 0; i < 20; ++i) (*p)->RegisterLogger(logger);
  for (auto& t : threads) t.join();
  // The initial line plus one per registration, and every line of the threads.
  EXPECT_EQ(logger->lines.size(), 21u + 800u);
}

// The std::map keeps names in byte order, so GetAll has a fixed order: "Klassík ☃" is listed
// before "Rock" although it is written later.
class MemoryPresets : public procloader::PresetManager {
 public:
  bool Exists(std::string_view name) override {
    std::lock_guard lock(mu_);
    return store_.count(std::string(name)) != 0;
  }
  std::vector<std::string> GetAll() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [k, v] : store_) names.push_back(k);
    return names;
  }
  base::Result<std::string> Read(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = store_.find(std::string(name));
    if (it == store_.end()) return base::Fail(base::Error::New("no such preset"));
    return it->second;
  }
  base::Status Remove(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (store_.erase(std::string(name)) == 0) return base::Fail(base::Error::New("absent"));
    return {};
  }
  base::Status Rename(std::string_view old_name, std::string_view new_name) override {
    std::lock_guard lock(mu_);
    // Extracting the node lets the key change without copying the text; an unknown name yields an
    // empty node and leaves the map as it was.
    auto node = store_.extract(std::string(old_name));
    if (!node) return base::Fail(base::Error::New("absent"));
    node.key() = std::string(new_name);
    store_.insert(std::move(node));
    return {};
  }
  base::Status Write(std::string_view name, std::string_view text) override {
    std::lock_guard lock(mu_);
    store_[std::string(name)] = std::string(text);
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> store_;
};

TEST(ProcloaderCallbacks, PresetManagerRoadThroughTheLibrary) {
  fixture::Control fx(FX_full);
  auto p = procloader::Load(fx.config());
  ASSERT_TRUE(p);
  auto params = (*p)->NewParameters();
  ASSERT_TRUE(params);
  auto presets = std::make_shared<MemoryPresets>();
  ASSERT_TRUE((*params)->SetPresetManager(presets, true));
  EXPECT_EQ(fx.Get("pm_flag"), 1);
  EXPECT_NE(fx.Get("pm_user"), 0);

  // The rows share one store and run in order, so a row's result depends on those before it.
  // "exists Rock" gives -1 at first and 0 after the write; the second rename gives -1 because Rock
  // has become Pop by then.
  struct Step {
    const char *op, *a, *b, *want;
  } steps[] = {
      {"getall", "", "", "[]"},
      {"exists", "Rock", "", "-1"},
      {"read", "Rock", "", "null"},
      {"write", "Rock", "{\"gain\":1}", "0"},
      {"write", "Klassík ☃", "x", "0"},
      {"exists", "Rock", "", "0"},
      {"read", "Rock", "", "text:{\"gain\":1}"},
      {"getall", "", "", "[Klassík ☃,Rock]"},
      {"rename", "Rock", "Pop", "0"},
      {"rename", "Rock", "Pop", "-1"},
      {"remove", "Pop", "", "0"},
      {"remove", "Pop", "", "-1"},
      {"getall", "", "", "[Klassík ☃]"},
  };
  for (const auto& s : steps) EXPECT_EQ(fx.Preset(s.op, s.a, s.b), s.want) << s.op << " " << s.a;

  // After Close the handle no longer reaches the manager.
  (*params)->Close();
  // This preset is still in `presets`, so "null" shows that the closed handle stops the call, not
  // that the store is empty.
  EXPECT_EQ(fx.Preset("read", "Klassík ☃"), "null");
  EXPECT_EQ(fx.Preset("exists", "Klassík ☃"), "-1");
  EXPECT_EQ(fx.Preset("getall"), "[]");
}

}  // namespace
