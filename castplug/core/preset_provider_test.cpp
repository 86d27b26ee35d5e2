/*
 * Exercises the callback-based provider without a real host: where names land under a root, how
 * the two read-only flags combine, and which text belongs to an error number. One test makes a
 * full round trip through callbacks that keep entries in a temporary folder, so the effects of
 * write, rename and remove can be checked on disk.
 */
#include "castplug/core/preset_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

namespace fs = std::filesystem;
using Folder = pluginhost::PresetFolder;

// The initialisation is positional, so the order here must match the order of the members in
// PresetManagerCallbacks.
PresetManagerCallbacks FolderCallbacks() {
  return {&Folder::Read,   &Folder::Free,    &Folder::Write,  &Folder::Exists,
          &Folder::GetAll, &Folder::FreeAll, &Folder::Remove, &Folder::Rename};
}

TEST(PresetProviderCustom, FullPathsOfNames) {
  struct Case {
    const char* root;
    const char* name;
    const char* full;
  } cases[] = {
      {"/data", "state.json", "/data/state.json"},
      {"/data", "sub/state.json", "/data/state.json"},
      {"presets", "sub/state.json", "sub/presets/state.json"},
      {"presets", "state.json", "presets/state.json"},
      {"", "state.json", "state.json"},
      {"kantar1", "a/b/c.json", "a/b/kantar1/c.json"},
  };
  // No callback is needed, because FullPath only computes. The "/data" rows show an absolute root
  // displacing the name's directory.
  for (const Case& c : cases) {
    auto provider =
        std::make_shared<CPreset_Provider_Custom>(PresetManagerCallbacks{}, 0, nullptr, c.root);
    EXPECT_EQ(provider->FullPath(c.name).string(), c.full) << c.root << " " << c.name;
  }
}

TEST(PresetProviderCustom, ReadOnlyFlags) {
  auto writable =
      std::make_shared<CPreset_Provider_Custom>(PresetManagerCallbacks{}, 0, nullptr, "");
  EXPECT_FALSE(writable->IsReadOnly());
  writable->SetReadOnly(true);
  EXPECT_TRUE(writable->IsReadOnly());
  // Any nonzero value counts as the host's read-only flag; 5 shows that it need not be 1.
  // SetReadOnly(false) clears only the provider's own flag, so the result stays true.
  auto host_ro =
      std::make_shared<CPreset_Provider_Custom>(PresetManagerCallbacks{}, 5, nullptr, "");
  host_ro->SetReadOnly(false);
  EXPECT_TRUE(host_ro->IsReadOnly());
  EXPECT_TRUE(host_ro->IsAvailable());
  // Operation 13: a provider on the host's callbacks has no folder to watch.
  EXPECT_TRUE(host_ro->WatchDirectory().empty());
  EXPECT_TRUE(static_cast<CPreset_Provider&>(*host_ro).WatchDirectory().empty());
}

TEST(PresetProviderCustom, StoresThroughTheHostsCallbacks) {
  testing::StartLogCapture();
  const fs::path root = testing::TempPath("preset_custom");
  fs::remove_all(root);
  fs::create_directories(root);
  Folder folder(root.string());
  {
    // The provider lives in this block so that its destructor has logged before the count below it
    // is checked.
    auto provider =
        std::make_shared<CPreset_Provider_Custom>(FolderCallbacks(), 0, folder.user(), "inst");
    EXPECT_FALSE(provider->Exists("state.json"));
    // A marker value: the failed read that follows must leave it alone.
    provider->SetLastError(22);
    EXPECT_EQ(provider->OpenRead("state.json", 0), nullptr);
    EXPECT_EQ(provider->LastError(), 22);  // unchanged
    {
      // The inner block decides when the write happens. The file is absent while the stream is
      // alive and present once the block has destroyed it.
      auto out = provider->OpenWrite("state.json", 0);
      *out << "{\"a\":1}";
      EXPECT_FALSE(fs::exists(root / "inst" / "state.json"));
    }
    EXPECT_TRUE(fs::exists(root / "inst" / "state.json"));
    EXPECT_TRUE(provider->Exists("state.json"));
    auto in = provider->OpenRead("state.json", 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), {}), "{\"a\":1}");
    EXPECT_TRUE(provider->Rename("state.json", "old.json"));
    EXPECT_FALSE(provider->Exists("state.json"));
    EXPECT_TRUE(provider->Exists("old.json"));
    EXPECT_TRUE(provider->Remove("old.json"));
    EXPECT_FALSE(provider->Exists("old.json"));
  }
  EXPECT_EQ(testing::LogCount("3 deleting CPreset_Provider_Custom"), 1u);
  fs::remove_all(root);
}

TEST(PresetProvider, ErrorTexts) {
  auto p = std::make_shared<CPreset_Provider_Custom>(PresetManagerCallbacks{}, 0, nullptr, "");
  struct Case {
    int32_t error;
    std::string text;
    std::string expected;
  } cases[] = {
      {-11, "", "File is empty"},
      {-13, "", "JSON Parsing error"},
      {-10, "Missing a comma", "Missing a comma"},
      {-12, "", "JSON Parsing error"},
      {2, "", "No such file or directory"},
      {30, "", "Read-only file system"},
  };
  // Negative numbers use the provider's own texts, and a stored message wins over the default. The
  // rows for 2 and 30 rely on the C library's wording.
  for (const Case& c : cases) {
    p->SetLastError(c.error, c.text);
    EXPECT_EQ(p->ErrorText(), c.expected) << c.error;
  }
}

}  // namespace
}  // namespace castplug
