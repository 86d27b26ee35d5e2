/*
 * Checks the file, memory and custom providers against one contract, using temporary folders whose
 * files the tests plant and read directly. The file tests cover the choice of root, a folder that
 * appears late, and the results of removing, renaming and writing. The memory test follows a write
 * stream from the open to its commit. One test puts the same bad names through all three kinds.
 * Log capture has to start before the call whose lines are counted.
 */
#include "castplug/core/storage_providers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "castplug/core/storage_test_support.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::StorageFolder;
using testing::WriteText;

TEST(FileProvider, MovesIntoTheStateSubfolder) {
  StorageFolder folder;
  fs::create_directories(folder.path() / "state");
  WriteText(folder.path() / "state" / "state.json", "{}");
  CPreset_Provider_File provider(folder.path());
  // The constructor went one level down because the subfolder holds a state.json of its own.
  EXPECT_EQ(provider.root(), folder.path() / "state");
  EXPECT_EQ(provider.WatchDirectory(), folder.path() / "state");

  // A state document directly in the root keeps the root.
  WriteText(folder.path() / "state.json", "{}");
  // Both documents exist by now, so this checks which one wins: the upper folder.
  CPreset_Provider_File direct(folder.path());
  EXPECT_EQ(direct.root(), folder.path());
}

TEST(FileProvider, MissingFolderThenCreated) {
  StorageFolder folder;
  // Started before the constructor, which is what logs the line counted below.
  testing::StartLogCapture();
  const fs::path root = folder.path() / "later";
  CPreset_Provider_File provider(root);
  EXPECT_EQ(
      testing::LogCount("State directory " + root.string() + " does not exists, can not start"),
      1u);
  EXPECT_FALSE(provider.IsAvailable());
  EXPECT_TRUE(provider.IsReadOnly());
  EXPECT_TRUE(provider.WatchDirectory().empty());
  fs::create_directories(root);
  // IsReadOnly only returns stored flags, so this call has to come first: it is what notices the
  // new folder.
  EXPECT_TRUE(provider.IsAvailable());
  EXPECT_FALSE(provider.IsReadOnly());
  EXPECT_EQ(provider.WatchDirectory(), root);
}

TEST(FileProvider, RemoveRenameList) {
  StorageFolder folder;
  CPreset_Provider_File provider(folder.path());
  // A file that is already gone counts as removed here; the memory provider answers false instead.
  EXPECT_TRUE(provider.Remove("none.json"));
  WriteText(folder.path() / "a.json", "A");
  WriteText(folder.path() / "b.json", "B");
  fs::create_directories(folder.path() / "x");
  WriteText(folder.path() / "x" / "c.json", "C");
  std::vector<fs::path> names = provider.List();
  // Directory order is unspecified, hence the sort. The subfolder x and its c.json are not listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"a.json", "b.json"}));

  // The target exists and is replaced, as on a POSIX rename.
  EXPECT_TRUE(provider.Rename("a.json", "b.json"));
  EXPECT_EQ(ReadText(folder.path() / "b.json"), "A");
  EXPECT_FALSE(fs::exists(folder.path() / "a.json"));

  testing::StartLogCapture();
  // The rename above took a.json away, so the source is missing now. That gives ENOENT, the 2 in
  // the log line.
  EXPECT_FALSE(provider.Rename("a.json", "c.json"));
  EXPECT_EQ(provider.LastError(), ENOENT);
  EXPECT_EQ(testing::LogLinesWith(" failed: 2: ").size(), 1u);

  EXPECT_EQ(provider.OpenRead("missing.json", 0), nullptr);
  EXPECT_EQ(provider.LastError(), ENOENT);
  EXPECT_TRUE(provider.IsDirectoryEntry("x"));
  EXPECT_FALSE(provider.IsDirectoryEntry("b.json"));
}

TEST(FileProvider, WriteCreatesOrEmptiesTheFile) {
  StorageFolder folder;
  CPreset_Provider_File provider(folder.path());
  // Longer than the new text on purpose: without truncation the file would read "newuch longer old
  // text".
  WriteText(folder.path() / "s.json", "a much longer old text");
  {
    auto out = provider.OpenWrite("s.json", 0);
    ASSERT_NE(out, nullptr);
    *out << "new";
    out->flush();
    EXPECT_TRUE(out->good());
  }
  EXPECT_EQ(ReadText(folder.path() / "s.json"), "new");
}

TEST(Providers, RefuseNamesOutsideTheRoot) {
  StorageFolder folder;
  const fs::path inside = folder.path() / "inside";
  fs::create_directories(inside);
  WriteText(folder.path() / "secret.json", "outside");
  pluginhost::PresetFolder host(inside.string());
  const PresetManagerCallbacks callbacks{
      &pluginhost::PresetFolder::Read,   &pluginhost::PresetFolder::Free,
      &pluginhost::PresetFolder::Write,  &pluginhost::PresetFolder::Exists,
      &pluginhost::PresetFolder::GetAll, &pluginhost::PresetFolder::FreeAll,
      &pluginhost::PresetFolder::Remove, &pluginhost::PresetFolder::Rename};
  // The custom provider holds host.user(), so host is declared first and outlives the list.
  std::vector<std::shared_ptr<CPreset_Provider>> providers = {
      std::make_shared<CPreset_Provider_File>(inside),
      std::make_shared<CPreset_Provider_Memory>(),
      std::make_shared<CPreset_Provider_Custom>(callbacks, 0, host.user(), ""),
  };
  // The first and third name both lead to the planted secret.json: the third goes down into a and
  // then up two levels. An absolute name would replace the root when joined to it.
  const std::string bad_names[] = {"../secret.json", "/etc/passwd", "a/../../secret.json", ""};
  for (auto& provider : providers) {
    for (const std::string& name : bad_names) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(provider->Exists(name));
      EXPECT_EQ(provider->OpenRead(name, 0), nullptr);
      EXPECT_EQ(provider->OpenWrite(name, 0), nullptr);
      EXPECT_FALSE(provider->Rename("x.json", name));
      // False here means refused, since the file provider returns true for a missing file inside
      // its root.
      EXPECT_FALSE(provider->Remove(name));
    }
  }
  EXPECT_EQ(ReadText(folder.path() / "secret.json"), "outside");
}

TEST(MemoryProvider, WritesCommitByName) {
  CPreset_Provider_Memory provider;
  {
    auto out = provider.OpenWrite("a.json", 0);
    // Opening creates an empty entry at once; the text only arrives when the stream is destroyed.
    EXPECT_TRUE(provider.Exists("a.json"));
    auto empty = provider.OpenRead("a.json", 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->peek(), std::char_traits<char>::eof());
    *out << "text";
  }
  auto in = provider.OpenRead("a.json", 0);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), {}), "text");

  // The entry goes away while its stream is open: the commit finds it by name.
  {
    auto out = provider.OpenWrite("gone.json", 0);
    EXPECT_TRUE(provider.Remove("gone.json"));
    EXPECT_TRUE(provider.Rename("a.json", "b.json"));
    *out << "late";
  }
  // The commit created the entry again under its old name.
  EXPECT_TRUE(provider.Exists("gone.json"));
  EXPECT_FALSE(provider.Exists("a.json"));

  EXPECT_FALSE(provider.Remove("missing.json"));
  EXPECT_FALSE(provider.Rename("missing.json", "b.json"));
  in = provider.OpenRead("b.json", 0);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), {}), "text");
  // Renaming to the same name must keep the entry, which a plain copy and erase would lose.
  EXPECT_TRUE(provider.Rename("b.json", "b.json"));
  EXPECT_TRUE(provider.Exists("b.json"));
  EXPECT_EQ(provider.OpenRead("missing.json", 0), nullptr);
  EXPECT_EQ(provider.LastError(), 2);
  // No sort is needed, as the entries sit in a std::map ordered by name.
  EXPECT_EQ(provider.List(), (std::vector<fs::path>{"b.json", "gone.json"}));
}

}  // namespace
}  // namespace castplug
