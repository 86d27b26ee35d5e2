// Routing of metadata sets and removals between the instance's own metadata values and its
// hosted sub-plug-ins: "<plugin>.<key>" reaches that sub-plug-in only, ".<key>" the values
// only, "<other>.<key>" (no such sub-plug-in) and plain keys both, the prefix dropped.
// Removals are routed the same way. Called on the host's control threads and by the
// metadata source on the host's I/O threads; the values take their own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "castplug/metadata/source/metadata_values.h"

namespace castplug {
class CHostedPlugin;
class HostManualEvent;
}  // namespace castplug

namespace castplug::metadata {

// What the routing tells one hosted sub-plug-in.
class MetadataTarget {
 public:
  virtual ~MetadataTarget() = default;
  virtual const std::string& TargetName() const = 0;
  // nullopt: the key was removed.
  virtual void SetMetadata(const std::string& key, const std::optional<std::string>& value) = 0;
  // An empty map is skipped.
  virtual void SetMetadataMulti(const MetadataChanges& changes) = 0;
};

using MetadataTargets = std::vector<std::shared_ptr<MetadataTarget>>;

// A hosted sub-plug-in as a target; removals reach it as null values.
std::shared_ptr<MetadataTarget> MakeHostedPluginTarget(std::shared_ptr<CHostedPlugin> plugin);
MetadataTargets MakeHostedPluginTargets(const std::vector<std::shared_ptr<CHostedPlugin>>& list);

// The listener the update start registers on the values: each signal triggers the host
// event, whose callable runs later on the host's service thread (never on the signalling one).
// It does not keep the event: once its owner released it, a signal reaches nothing.
std::shared_ptr<MetadataListener> MakeHostEventListener(std::weak_ptr<HostManualEvent> event);

// One pair. False (nothing changes) for a null key or a null value.
bool SetNamedVariable(MetadataValues& values, const MetadataTargets& targets, const char* key,
                      const char* value);
// One removal, routed as a set is. False for a null key.
bool RemoveNamedVariable(MetadataValues& values, const MetadataTargets& targets, const char* key);
// Several pairs: one SetMany on the values (when any pair is theirs) and one
// SetMetadataMulti per sub-plug-in, in list order.
void SetNamedVariables(MetadataValues& values, const MetadataTargets& targets,
                       const MetadataChanges& changes);
// The pairs of the SetMetadataMulti entry up to the first null key; the first pair of a
// repeated key counts; a null value is a removal.
MetadataChanges ReadMetadataPairs(const PluginMetadataPair* pairs);

}  // namespace castplug::metadata
