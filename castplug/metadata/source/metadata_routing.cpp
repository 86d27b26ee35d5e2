/*
 * Each key is split at its first dot and turned into a Route, which decides whether the instance's
 * values, the sub-plug-ins or both receive the change. Single sets and removals share the path
 * through RouteKey and Tell, an empty optional standing for a removal. The batch form routes all
 * its keys first, then writes the values once and hands each sub-plug-in one merged map. In both
 * forms the values are written before the sub-plug-ins are told. Null entries in a target list are
 * skipped but keep their index.
 */
#include "castplug/metadata/source/metadata_routing.h"

#include <string_view>

#include "castplug/host/hostio.h"
#include "castplug/subplug/hosted_plugin.h"

namespace castplug::metadata {
namespace {

// Holds the plug-in by shared pointer, so a target list keeps its plug-ins alive. The methods use
// plugin_ without a null check, so a target must be built from a non-null pointer, as
// MakeHostedPluginTargets does by leaving null entries out.
class HostedPluginTarget final : public MetadataTarget {
 public:
  explicit HostedPluginTarget(std::shared_ptr<CHostedPlugin> plugin) : plugin_(std::move(plugin)) {}
  const std::string& TargetName() const override { return plugin_->name; }
  void SetMetadata(const std::string& key, const std::optional<std::string>& value) override {
    plugin_->SetMetadata(key.c_str(), value ? value->c_str() : nullptr);
  }
  void SetMetadataMulti(const MetadataChanges& changes) override {
    if (changes.empty()) return;
    MetadataMap plain;
    bool removals = false;
    for (const auto& [key, value] : changes) {
      if (value) {
        plain.emplace(key, *value);
      } else {
        removals = true;
      }
    }
    if (!removals) {
      plugin_->SetMetadataMulti(plain);
      return;
    }
    // The wrapper's map form has no null values: removals go through the descriptor with
    // the same array shape, or one pair at a time for descriptors before the multi entry.
    const PluginDescriptor* descriptor = plugin_->descriptor();
    if (descriptor == nullptr || descriptor->abi_version < 3 ||
        descriptor->SetMetadataMulti == nullptr) {
      for (const auto& [key, value] : changes) SetMetadata(key, value);
      return;
    }
    // The pairs only borrow character pointers from changes, so they must not outlive this call.
    // The extra slot is for the null key that ends the array, the same end mark ReadMetadataPairs
    // looks for.
    std::vector<PluginMetadataPair> pairs;
    pairs.reserve(changes.size() + 1);
    for (const auto& [key, value] : changes) {
      pairs.push_back({key.c_str(), value ? value->c_str() : nullptr});
    }
    pairs.push_back({nullptr, nullptr});
    descriptor->SetMetadataMulti(plugin_->instance(), pairs.data());
  }

 private:
  std::shared_ptr<CHostedPlugin> plugin_;
};

class HostEventListener final : public MetadataListener {
 public:
  explicit HostEventListener(std::weak_ptr<HostManualEvent> event) : event_(std::move(event)) {}
  void Signal() override {
    // The locked pointer keeps the event alive until Trigger returns, even if its owner lets go
    // meanwhile.
    if (auto event = event_.lock()) event->Trigger();
  }

 private:
  std::weak_ptr<HostManualEvent> event_;
};

struct Split {
  bool dotted = false;
  std::string prefix;
  std::string rest;
};

// Later dots stay in the rest: "a.b.c" gives prefix "a" and rest "b.c". ".title" gives an empty
// prefix with dotted true, "title" gives dotted false.
Split SplitKey(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {false, {}, std::string(key)};
  return {true, std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

// The index of the first sub-plug-in of that name, or -1.
int FindTarget(const MetadataTargets& targets, const std::string& name) {
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] && targets[i]->TargetName() == name) return static_cast<int>(i);
  }
  return -1;
}

// Where one change goes: the values (own), which sub-plug-in (-1 none, -2 all).
struct Route {
  bool own = false;
  int target = -2;
  std::string key;
};

// With a sub-plug-in "news" at index 0, "news.title" gives {false, 0, "title"}, ".title" gives
// {true, -1, "title"} and "other.title" gives {true, -2, "title"}. The empty prefix is tested
// before the search, so a sub-plug-in with an empty name cannot catch ".title".
Route RouteKey(const MetadataTargets& targets, std::string_view key) {
  Split split = SplitKey(key);
  if (!split.dotted) return {true, -2, std::move(split.rest)};
  if (split.prefix.empty()) return {true, -1, std::move(split.rest)};
  const int index = FindTarget(targets, split.prefix);
  if (index >= 0) return {false, index, std::move(split.rest)};
  return {true, -2, std::move(split.rest)};
}

void Tell(const MetadataTargets& targets, const Route& route,
          const std::optional<std::string>& value) {
  if (route.target == -1) return;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i]) continue;
    if (route.target == -2 || route.target == static_cast<int>(i)) {
      targets[i]->SetMetadata(route.key, value);
    }
  }
}

}  // namespace

std::shared_ptr<MetadataListener> MakeHostEventListener(std::weak_ptr<HostManualEvent> event) {
  return std::make_shared<HostEventListener>(std::move(event));
}

std::shared_ptr<MetadataTarget> MakeHostedPluginTarget(std::shared_ptr<CHostedPlugin> plugin) {
  return std::make_shared<HostedPluginTarget>(std::move(plugin));
}

MetadataTargets MakeHostedPluginTargets(const std::vector<std::shared_ptr<CHostedPlugin>>& list) {
  MetadataTargets targets;
  for (const auto& plugin : list) {
    if (plugin) targets.push_back(MakeHostedPluginTarget(plugin));
  }
  return targets;
}

bool SetNamedVariable(MetadataValues& values, const MetadataTargets& targets, const char* key,
                      const char* value) {
  // The null test comes first because building a string from a null pointer is undefined.
  if (key == nullptr || value == nullptr) return false;
  const Route route = RouteKey(targets, key);
  if (route.own) values.Set(route.key, value);
  Tell(targets, route, std::string(value));
  return true;
}

bool RemoveNamedVariable(MetadataValues& values, const MetadataTargets& targets, const char* key) {
  if (key == nullptr) return false;
  const Route route = RouteKey(targets, key);
  if (route.own) values.Remove(route.key);
  Tell(targets, route, std::nullopt);
  return true;
}

void SetNamedVariables(MetadataValues& values, const MetadataTargets& targets,
                       const MetadataChanges& changes) {
  MetadataChanges plain;
  MetadataChanges own_only;
  std::vector<MetadataChanges> per_target(targets.size());
  for (const auto& [key, value] : changes) {
    Route route = RouteKey(targets, key);
    if (!route.own) {
      // own is false only when FindTarget gave an index, so the cast never sees -1 or -2.
      per_target[static_cast<size_t>(route.target)].emplace(std::move(route.key), value);
    } else if (route.target == -1) {
      own_only.emplace(std::move(route.key), value);
    } else {
      // Different keys can meet here: "title" and "other.title" both become "title", and the one
      // visited first stays.
      plain.emplace(std::move(route.key), value);
    }
  }
  if (!plain.empty() || !own_only.empty()) {
    MetadataChanges own = plain;
    own.insert(own_only.begin(), own_only.end());  // plain wins on equal keys
    values.SetMany(own);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i]) continue;
    MetadataChanges mine = std::move(per_target[i]);
    mine.insert(plain.begin(), plain.end());  // its own group wins on equal keys
    // The map may be empty when no change concerns this sub-plug-in; the target has to skip it, as
    // HostedPluginTarget does.
    targets[i]->SetMetadataMulti(mine);
  }
}

MetadataChanges ReadMetadataPairs(const PluginMetadataPair* pairs) {
  MetadataChanges changes;
  if (pairs == nullptr) return changes;
  for (; pairs->key != nullptr; ++pairs) {
    std::optional<std::string> value;
    if (pairs->value != nullptr) value = pairs->value;
    changes.emplace(pairs->key, std::move(value));
  }
  return changes;
}

}  // namespace castplug::metadata
