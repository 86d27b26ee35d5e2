// The metadata values (consuming lookups, removals, bulk sets, listeners) and the routing of
// sets and removals between the values and the hosted sub-plug-ins.
#include "castplug/metadata/source/metadata_values.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "castplug/metadata/source/metadata_routing.h"

namespace castplug::metadata {
namespace {

class CountingListener : public MetadataListener {
 public:
  void Signal() override { ++signals; }
  int signals = 0;
};

// The values sit in an unordered map, so a list of several keys comes in no set order and must be
// sorted before it is compared.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MetadataValuesTest, ConsumingLookupWalksPendingTakenAndDeleted) {
  MetadataValues values;
  auto listener = std::make_shared<CountingListener>();
  values.AddListener(listener);

  EXPECT_EQ(values.Find("title"), std::nullopt);
  values.Set("title", "Song");
  EXPECT_EQ(listener->signals, 1);
  EXPECT_EQ(values.ListVariableNames(), std::vector<std::string>{"title"});
  EXPECT_EQ(values.Find("title"), "Song");
  EXPECT_TRUE(values.ListVariableNames().empty());  // taken
  EXPECT_EQ(values.Find("title"), "Song");          // still present, not pending

  // The same value again is still a change.
  values.Set("title", "Song");
  EXPECT_EQ(listener->signals, 2);
  EXPECT_EQ(values.ListVariableNames(), std::vector<std::string>{"title"});

  EXPECT_TRUE(values.Remove("title"));
  EXPECT_EQ(listener->signals, 3);
  EXPECT_EQ(values.ListVariableNames(), std::vector<std::string>{"title"});  // deleted, pending
  EXPECT_EQ(values.Find("title"), std::nullopt);                             // erases it
  EXPECT_TRUE(values.ListVariableNames().empty());
  // The lookup above erased the entry, so this removal finds nothing, returns false and sends no
  // signal.
  EXPECT_FALSE(values.Remove("title"));
  EXPECT_EQ(listener->signals, 3);

  values.Set("empty", "");
  EXPECT_EQ(values.Find("empty"), "");  // an empty value is present
}

TEST(MetadataValuesTest, KeysAreExactBytes) {
  MetadataValues values;
  values.Set("Title", "A");
  values.Set("title ", "B");
  // Keys are neither trimmed nor case-folded, so the two entries, one with a capital and one with
  // a trailing space, do not match.
  EXPECT_EQ(values.Find("title"), std::nullopt);
  EXPECT_EQ(values.Find("Title"), "A");
  EXPECT_EQ(values.Find("title "), "B");
}

TEST(MetadataValuesTest, SetManySignalsOnceAndRevivesDeletedEntries) {
  MetadataValues values;
  auto listener = std::make_shared<CountingListener>();
  values.AddListener(listener);
  values.Set("artist", "Band");
  values.Remove("artist");
  ASSERT_EQ(listener->signals, 2);

  // The artist entry is still in the map, marked deleted, and the set brings it back. Removing a
  // key that is not there creates no entry, so three changes leave two names pending, with one
  // signal for the lot.
  values.SetMany({{"artist", "Other"}, {"title", "Song"}, {"absent", std::nullopt}});
  EXPECT_EQ(listener->signals, 3);
  EXPECT_EQ(Sorted(values.ListVariableNames()), (std::vector<std::string>{"artist", "title"}));
  EXPECT_EQ(values.Find("artist"), "Other");  // a normal entry again
  EXPECT_EQ(values.Find("absent"), std::nullopt);

  values.SetMany({});  // still signals
  EXPECT_EQ(listener->signals, 4);
  values.SetMany({{"title", std::nullopt}});
  EXPECT_EQ(values.Find("title"), std::nullopt);
}

TEST(MetadataValuesTest, ListenersAddedTwiceAndRemovedOneAtATime) {
  MetadataValues values;
  auto a = std::make_shared<CountingListener>();
  auto never = std::make_shared<CountingListener>();
  values.AddListener(a);
  values.AddListener(a);
  values.RemoveListener(never);  // never added: nothing changes
  values.Set("k", "v");
  // Two registrations make two signals for one set. Dropping one leaves a single signal for the
  // next set, 2 + 1 = 3, and dropping the other leaves the count there.
  EXPECT_EQ(a->signals, 2);
  values.RemoveListener(a);
  values.Set("k", "v");
  EXPECT_EQ(a->signals, 3);
  values.RemoveListener(a);
  values.SetMany({{"k", "w"}});
  EXPECT_EQ(a->signals, 3);  // nobody is told after the last removal
  EXPECT_EQ(values.Find("k"), "w");
  EXPECT_EQ(never->signals, 0);
}

// A sub-plug-in that records what it is told: "key=value", "key=<null>", or one
// "multi{...}" line per bulk call.
class RecordingTarget : public MetadataTarget {
 public:
  explicit RecordingTarget(std::string name) : name_(std::move(name)) {}
  const std::string& TargetName() const override { return name_; }
  void SetMetadata(const std::string& key, const std::optional<std::string>& value) override {
    calls.push_back(key + "=" + value.value_or("<null>"));
  }
  void SetMetadataMulti(const MetadataChanges& changes) override {
    std::string line = "multi{";
    // MetadataChanges is an ordered map, so the pairs come out sorted by key and the line can be
    // compared as a whole.
    for (const auto& [k, v] : changes) line += k + "=" + v.value_or("<null>") + ";";
    calls.push_back(line + "}");
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

// One key and where it should end up. In the expected calls '@' stands for the value and is filled
// in per run, so that one row serves both the set and the removal.
struct RoutingCase {
  const char* key;
  std::optional<std::string> map_key;  // what the values receive, or nothing
  std::vector<std::string> kantar;
  std::vector<std::string> ipsos;
};

TEST(MetadataRoutingTest, SetsAndRemovalsFollowThePrefix) {
  // The key is cut at its first dot. A prefix that names a target sends the rest to that target
  // alone, so "ipsos.a.b" arrives as "a.b"; an unknown prefix is dropped and the rest goes
  // everywhere, as a key without a dot does. An empty prefix reaches the values only, and an empty
  // rest is still passed on as an empty key.
  const std::vector<RoutingCase> cases = {
      {"title", "title", {"title=@"}, {"title=@"}},
      {"kantar.mode", std::nullopt, {"mode=@"}, {}},
      {"ipsos.a.b", std::nullopt, {}, {"a.b=@"}},
      {"other.mode", "mode", {"mode=@"}, {"mode=@"}},
      {".mode", "mode", {}, {}},
      {"kantar.", std::nullopt, {"=@"}, {}},
  };
  for (const bool removal : {false, true}) {
    for (const RoutingCase& c : cases) {
      SCOPED_TRACE(std::string(c.key) + (removal ? " removed" : " set"));
      MetadataValues values;
      auto kantar = std::make_shared<RecordingTarget>("kantar");
      auto ipsos = std::make_shared<RecordingTarget>("ipsos");
      const MetadataTargets targets = {kantar, ipsos};
      // Removals need something to remove.
      if (c.map_key) values.Set(*c.map_key, "old");
      // The lookup marks the old value taken. A name listed as pending later was therefore put
      // there by the call under test, not by this preparation.
      if (c.map_key) values.Find(*c.map_key);
      if (removal) {
        EXPECT_TRUE(RemoveNamedVariable(values, targets, c.key));
      } else {
        EXPECT_TRUE(SetNamedVariable(values, targets, c.key, "v"));
      }
      const std::vector<std::string> pending = values.ListVariableNames();
      if (c.map_key) {
        EXPECT_EQ(pending, std::vector<std::string>{*c.map_key});
        EXPECT_EQ(values.Find(*c.map_key),
                  removal ? std::nullopt : std::optional<std::string>("v"));
      } else {
        EXPECT_TRUE(pending.empty());
      }
      // Works on a copy, as the table row is const. Each expected call must hold an '@': without
      // one, find gives npos and replace throws.
      auto expect = [&](std::vector<std::string> calls) {
        for (std::string& call : calls) {
          call.replace(call.find('@'), 1, removal ? "<null>" : "v");
        }
        return calls;
      };
      EXPECT_EQ(kantar->calls, expect(c.kantar));
      EXPECT_EQ(ipsos->calls, expect(c.ipsos));
    }
  }
}

TEST(MetadataRoutingTest, NullKeyOrValueIsRefused) {
  MetadataValues values;
  auto kantar = std::make_shared<RecordingTarget>("kantar");
  const MetadataTargets targets = {kantar};
  EXPECT_FALSE(SetNamedVariable(values, targets, nullptr, "v"));
  // A null value is refused, not read as a removal, so neither the values nor the target hear of
  // it.
  EXPECT_FALSE(SetNamedVariable(values, targets, "title", nullptr));
  EXPECT_FALSE(RemoveNamedVariable(values, targets, nullptr));
  EXPECT_TRUE(values.ListVariableNames().empty());
  EXPECT_TRUE(kantar->calls.empty());
}

TEST(MetadataRoutingTest, BulkSetMakesOneCallPerReceiver) {
  MetadataValues values;
  auto listener = std::make_shared<CountingListener>();
  values.AddListener(listener);
  auto kantar = std::make_shared<RecordingTarget>("kantar");
  auto ipsos = std::make_shared<RecordingTarget>("ipsos");
  const MetadataTargets targets = {kantar, ipsos};
  const PluginMetadataPair pairs[] = {
      {"title", "T"},      {"kantar.mode", "K"},  {"kantar.title", "own"},
      {".artist", "A"},    {"other.album", "Al"}, {"gone", nullptr},
      {"title", "second"}, {nullptr, "ignored"},  {"after", "end"}};
  const MetadataChanges changes = ReadMetadataPairs(pairs);
  // Reading stops at the null key, so "after" is not seen. Of the nine pairs that one, the null
  // one and the second title drop out, which leaves six.
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes.at("title"), "T");  // the first pair of a repeated key counts
  EXPECT_EQ(changes.at("gone"), std::nullopt);
  EXPECT_EQ(changes.count("after"), 0u);

  SetNamedVariables(values, targets, changes);
  EXPECT_EQ(listener->signals, 1);
  EXPECT_EQ(Sorted(values.ListVariableNames()),
            (std::vector<std::string>{"album", "artist", "title"}));
  EXPECT_EQ(values.Find("title"), "T");
  // A target's own pair wins over the general one: the first target gets title "own", the second
  // "T". The artist is missing from both because its leading dot keeps it to the values.
  EXPECT_EQ(kantar->calls,
            std::vector<std::string>{"multi{album=Al;gone=<null>;mode=K;title=own;}"});
  EXPECT_EQ(ipsos->calls, std::vector<std::string>{"multi{album=Al;gone=<null>;title=T;}"});

  // Only a sub-plug-in's own pairs: the values are not touched, the others get an empty map.
  SetNamedVariables(values, targets, {{"ipsos.x", "1"}});
  // Even an empty SetMany would signal and make this 2, so a count of 1 shows that the values were
  // left alone.
  EXPECT_EQ(listener->signals, 1);
  EXPECT_EQ(ipsos->calls.back(), "multi{x=1;}");
  EXPECT_EQ(kantar->calls.back(), "multi{}");
}

}  // namespace
}  // namespace castplug::metadata
