/*
 * Turns calls on one sub-plug-in into calls of its descriptor's entries, and turns the raw
 * pointers, ended arrays and integer results that come back into C++ values. The working order is
 * to load the library, set parameters, create the instance, start and stop updates, then release:
 * loading sets descriptor_, creation sets instance_, and later calls build on both. JSON clients
 * reach the sub-plug-in through a weak reference to the wrapper and look at instance_ before using
 * their handle, so the null that Release stores there is what cuts them off.
 */
#include "castplug/subplug/hosted_plugin.h"

#include <cstring>
#include <utility>

#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/subplug/log_relay.h"
#include "castplug/subplug/plugin_registry.h"

namespace castplug {
namespace {

// The low 32 bits are zero, so a delay can be OR-ed in without touching the rate: a delay of 256
// gives 0xBB8000000100, where 0xBB80 is 48000.
constexpr uint64_t kDelayRate = uint64_t{48000} << 32;

// Building a std::string from a null pointer is undefined, so a null text becomes an empty one
// here.
std::string CopyText(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

SubPluginJsonClient::~SubPluginJsonClient() {
  if (client_ == nullptr) return;
  // The handle goes back only while the instance that made it exists. The locked reference also
  // keeps the wrapper, and so the instance, from being destroyed during the call.
  if (auto plugin = plugin_.lock(); plugin && plugin->instance_ != nullptr) {
    plugin->descriptor_->DeleteClient(client_);
  }
}

std::string SubPluginJsonClient::Request(const std::string& request) {
  // Held to the end of the request, so the wrapper's destructor cannot delete the instance while
  // the sub-plug-in is answering.
  const std::shared_ptr<CHostedPlugin> plugin = plugin_.lock();
  if (!plugin || plugin->descriptor_ == nullptr) return {};
  // The sub-plug-in's instance is gone (and the handle with it): nothing to ask.
  if (plugin->instance_ == nullptr) {
    // The handle went with its instance, so it is forgotten, not deleted. A request made after a
    // new instance exists then asks for a fresh handle.
    client_ = nullptr;
    return {};
  }
  const PluginDescriptor* d = plugin->descriptor_;
  if (client_ == nullptr) client_ = d->NewClient(plugin->instance_);
  int32_t save_state = 0;
  answer_too_large_ = false;
  char* answer = d->ProcessJson(client_, request.c_str(), &save_state);
  // A null answer has no buffer behind it, so nothing is handed to FreeJsonAnswer.
  if (answer == nullptr) return {};
  // Measured only up to the limit: a longer answer is neither copied nor parsed.
  const size_t length = ::strnlen(answer, kMaxPluginAnswerBytes + 1);
  // The scan stops at one byte past the limit, which is enough to tell the cases apart: an answer
  // of exactly 8388608 bytes passes, and a count of 8388609 means too long.
  if (length > kMaxPluginAnswerBytes) {
    answer_too_large_ = true;
    d->FreeJsonAnswer(answer);
    return {};
  }
  // The buffer is the sub-plug-in's and must go back through its own entry, so the text is copied
  // first.
  std::string copy(answer, length);
  d->FreeJsonAnswer(answer);
  return copy;
}

CHostedPlugin::CHostedPlugin(std::string name_, TextMap merge_options_,
                             const PluginHostRecord* host_record)
    : host_record_(host_record) {
  name = std::move(name_);
  merge_options = std::move(merge_options_);
}

// Without a library there is no descriptor to call and nothing to release. The services go last
// because the instance was given their context in StartUpdate and may use it until it is deleted.
CHostedPlugin::~CHostedPlugin() {
  if (descriptor_ != nullptr) Release();
  services_.reset();
}

std::shared_ptr<SubPluginJsonClient> CHostedPlugin::NewClient() {
  // The wrapper must already be owned by a shared_ptr; otherwise weak_from_this is empty and the
  // client answers every request with an empty text.
  return std::make_shared<SubPluginJsonClient>(weak_from_this());
}

bool CHostedPlugin::NeedsPresetSupport() const {
  return (descriptor_->flags & PLUGIN_FLAG_NEEDS_PRESETS) != 0;
}

std::string CHostedPlugin::GetVarsXML() const {
  if (Abi() >= 8 && instance_ != nullptr)
    return CopyText(descriptor_->GetInstanceVarsXML(instance_));
  return CopyText(descriptor_->GetVarsXML());
}

int32_t CHostedPlugin::LoadState() {
  return descriptor_->LoadState(instance_);
}

int32_t CHostedPlugin::SaveState() {
  return descriptor_->SaveState(instance_);
}

uint8_t CHostedPlugin::GetInsertPosition() const {
  return insert_position != 0 ? insert_position : descriptor_->insert_position;
}

void CHostedPlugin::ProcessAudio(const float* input, float* output, uint8_t position) {
  const AudioThreadScope audio;
  descriptor_->ProcessAudio(instance_, input, output, position);
}

uint64_t CHostedPlugin::GetEstimatedDelay() {
  // See kDelayRate for the packing; the caller splits the value again at bit 32.
  return kDelayRate | descriptor_->GetEstimatedDelay(instance_);
}

void CHostedPlugin::SetMetadata(const char* key, const char* value) {
  descriptor_->SetMetadata(instance_, key, value);
}

void CHostedPlugin::SetMetadataMulti(const MetadataMap& values) {
  // An empty map makes no call in any version.
  if (values.empty()) return;
  if (Abi() < 3) {
    // Versions 1 and 2 lack the multi entry, so each pair goes over singly, in the map's key
    // order.
    for (const auto& [key, value] : values) SetMetadata(key.c_str(), value.c_str());
    return;
  }
  // Pairs pointing at the map's texts, ended by a pair of two nulls.
  std::vector<PluginMetadataPair> pairs;
  // One more than the map's size, for the closing pair: two values give three pairs. The pointers
  // are good only as long as the map is unchanged, which covers the call below.
  pairs.reserve(values.size() + 1);
  for (const auto& [key, value] : values) pairs.push_back({key.c_str(), value.c_str()});
  pairs.push_back({nullptr, nullptr});
  descriptor_->SetMetadataMulti(instance_, pairs.data());
}

std::vector<MetadataVariableInfo> CHostedPlugin::GetMetadataInfos() {
  const char** infos = descriptor_->GetMetadataInfos(instance_);
  if (infos == nullptr) return {};
  // Hands the array back on every way out, including when push_back throws. It runs after the
  // texts have been copied into the list.
  struct Free {
    CHostedPlugin* self;
    const char** infos;
    ~Free() { self->descriptor_->FreeMetadataInfos(self->instance_, infos); }
  } free{this, infos};
  std::vector<MetadataVariableInfo> list;
  // The array is flat, name then description, so each step takes two places, and a null in either
  // place ends the list. The struct has the description first, hence infos[i + 1] before infos[i].
  for (size_t i = 0; infos[i] != nullptr && infos[i + 1] != nullptr; i += 2) {
    list.push_back({infos[i + 1], infos[i]});
  }
  return list;
}

uint32_t CHostedPlugin::GetAudioInputCount() const {
  return descriptor_->audio_input_count;
}

uint32_t CHostedPlugin::GetAudioOutputCount() const {
  return descriptor_->audio_output_count;
}

uint32_t CHostedPlugin::GetChannelCount() const {
  return descriptor_->channel_count;
}

int32_t CHostedPlugin::GetStaticCapability(bool argument) {
  return descriptor_->GetStaticCapability(argument ? 1 : 0);
}

bool CHostedPlugin::IsOperating() {
  // Versions before 4 cannot be asked and count as operating. From 4 on, zero and negative results
  // both mean not operating.
  if (Abi() < 4) return true;
  const AudioThreadScope audio;
  return descriptor_->IsOperating(instance_) > 0;
}

void CHostedPlugin::SetTracingProvider(void* provider) {
  if (Abi() >= 6) descriptor_->SetTracingProvider(instance_, provider);
}

void CHostedPlugin::SetTracingActivityProcess(const ActivityId& id) {
  if (Abi() < 6) return;
  // The entry gets the address of a local copy, so whatever it does with those 16 bytes, the
  // caller's id stays as it was.
  ActivityId copy = id;
  descriptor_->SetTracingActivityProcess(instance_, copy.data());
}

void CHostedPlugin::SetTracingActivitySecond(const ActivityId& id) {
  if (Abi() < 6) return;
  ActivityId copy = id;
  descriptor_->SetTracingActivitySecond(instance_, copy.data());
}

std::vector<AuxOutputEntry> CHostedPlugin::GetAuxOutputInfos() {
  PluginAuxOutputInfo** infos = descriptor_->GetAuxOutputInfos(instance_);
  if (infos == nullptr) return {};
  // Handed back on every way out, also when a copy throws.
  struct Free {
    CHostedPlugin* self;
    PluginAuxOutputInfo** infos;
    ~Free() { self->descriptor_->FreeAuxOutputInfos(self->instance_, infos); }
  } free{this, infos};
  std::vector<AuxOutputEntry> list;
  // Here the array holds pointers to records and ends at a null pointer. A record with a missing
  // text is passed over and the loop goes on, unlike the metadata list, where a null text ends it.
  for (size_t i = 0; infos[i] != nullptr; ++i) {
    const PluginAuxOutputInfo& info = *infos[i];
    if (info.id == nullptr || info.name == nullptr) {
      CP_LOG(3, "Plugin %s: auxiliary output %d without name or text, skipped", name, i);
      continue;
    }
    AuxOutputEntry entry;
    // The fields cross over: the record's id becomes the entry's name, and the record's name
    // becomes its text. The plugin reference is left empty and activated stays false.
    entry.name = info.id;
    entry.text = info.name;
    entry.sample_rate = static_cast<uint32_t>(info.sample_rate);
    entry.channel_count = static_cast<uint32_t>(info.channel_count);
    entry.buffer = info.buffer;
    list.push_back(std::move(entry));
  }
  return list;
}

bool CHostedPlugin::ActivateAuxiliaryAudioID(const char* id, bool on) {
  // Zero means success here, while in IsActivatedAuxiliaryAudioID below a nonzero result means
  // yes.
  return descriptor_->ActivateAuxiliaryAudioID(instance_, id, on ? 1 : 0) == 0;
}

bool CHostedPlugin::IsActivatedAuxiliaryAudioID(const char* id) {
  return descriptor_->IsActivatedAuxiliaryAudioID(instance_, id) != 0;
}

uint64_t CHostedPlugin::GetEstimatedDelayAuxiliaryAudioID(const char* id) {
  return kDelayRate | descriptor_->GetEstimatedDelayAuxiliaryAudioID(instance_, id);
}

int32_t CHostedPlugin::QueryInstanceValue(void* a, void* b, void* c) {
  // Tested first, as the entry exists only from version 8; an older sub-plug-in gives 0.
  if (Abi() < 8) return 0;
  const AudioThreadScope audio;
  return descriptor_->QueryInstanceValue(instance_, a, b, c);
}

bool CHostedPlugin::LoadPluginLibrary(const std::filesystem::path& file,
                                      const std::filesystem::path& directory) {
  // Cleared first, so a failed load reports not loaded even after an earlier success. In that case
  // descriptor_ keeps its former value.
  loaded_ = false;
  const std::filesystem::path full = directory.empty() ? file : directory / file;
  std::shared_ptr<PluginLibrary> library = AcquirePluginLibrary(full);
  if (!library) return false;
  descriptor_ = library->descriptor;
  loaded_ = true;
  return true;
}

void CHostedPlugin::EnsureParameters() {
  // SetParameter and SetPresetManager share this one object, whichever comes first. If neither was
  // called, CreateInstance hands over a null pointer.
  if (parameters_ == nullptr) parameters_ = descriptor_->NewParameters();
}

void CHostedPlugin::SetParameter(const char* key, const char* value) {
  EnsureParameters();
  descriptor_->SetParameter(parameters_, key, value);
}

void CHostedPlugin::SetPresetManager(const PresetManagerCallbacks& c, int32_t read_only,
                                     void* user) {
  // Tested before EnsureParameters, so a refused call creates no parameters object.
  if (Abi() < 2) {
    CP_LOG(2, "Can not set plugin's Preset Manager : unsupported version");
    return;
  }
  EnsureParameters();
  descriptor_->SetPresetManager(parameters_, name.c_str(), c.read, c.free, c.write, c.exists,
                                c.getall, c.freeall, c.remove, c.rename, read_only, user);
}

bool CHostedPlugin::CreateInstance(const char* text1, const char* text2, const char* text3,
                                   const char* text4, const std::u16string& storage_path,
                                   uint32_t frames) {
  // From version 2 the chunk size is an argument, and the sub-plug-in decides whether to take it.
  // Version 1 has no such argument, so only its default size can be honoured: with a default of
  // 64, a request for 128 is logged and instance_ stays null.
  if (Abi() >= 2) {
    instance_ = descriptor_->CreateInstance3(host_record_, text1, text2, text3, text4,
                                             storage_path.c_str(), parameters_, frames);
  } else if (frames == descriptor_->default_chunk_frames) {
    instance_ = descriptor_->CreateInstance(host_record_, text1, text2, text3, text4,
                                            storage_path.c_str(), parameters_);
  } else {
    CP_LOG(1, "%s: Plugin does not support this number of frames %d but only %d",
           CopyText(descriptor_->name), frames, descriptor_->default_chunk_frames);
  }
  return instance_ != nullptr;
}

std::vector<uint32_t> CHostedPlugin::GetPossibleChunkSizeInFrames() const {
  if (Abi() < 2) return {descriptor_->default_chunk_frames};
  std::vector<uint32_t> sizes;
  if (const uint32_t* list = descriptor_->GetPossibleChunkSizeInFrames(); list != nullptr) {
    // The list ends at a zero, so 64, 128, 0 gives two sizes. A null list gives none.
    for (size_t i = 0; list[i] != 0; ++i) sizes.push_back(list[i]);
  }
  return sizes;
}

void CHostedPlugin::StartUpdate(std::shared_ptr<CHostIo> services) {
  // Without an instance the services are not kept either, and the caller's reference is simply
  // dropped.
  if (instance_ == nullptr) return;
  services_ = std::move(services);
  descriptor_->StartUpdate(instance_, services_ ? services_->context() : nullptr);
}

void CHostedPlugin::StopUpdate() {
  if (instance_ != nullptr) descriptor_->StopUpdate(instance_);
}

void CHostedPlugin::TerminateUpdate() {
  // The instance is tested before the version because Abi() reads the descriptor, which is null
  // until a library is loaded. The entry is used from version 5 on.
  if (instance_ != nullptr && Abi() > 4) descriptor_->TerminateUpdate(instance_);
}

int32_t CHostedPlugin::TerminateInstance() {
  if (instance_ == nullptr) return 0;
  return descriptor_->TerminateInstance(instance_);
}

void CHostedPlugin::Release() {
  if (instance_ != nullptr) {
    // The member is nulled before the entry runs, so a second Release, such as the destructor's
    // after an explicit one, finds nothing to do.
    PluginInstance* instance = std::exchange(instance_, nullptr);
    descriptor_->DeleteInstance(instance);
  }
  if (parameters_ != nullptr) {
    PluginParameters* parameters = std::exchange(parameters_, nullptr);
    descriptor_->FreeParameters(parameters);
  }
}

}  // namespace castplug
