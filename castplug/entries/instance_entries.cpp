/*
 * Backs the calls a host makes on the plug-in: it fills PluginParameters, gets a PluginInstance
 * from EntryCreateInstance3, runs it between the start, stop and terminate update calls, and gives
 * it back to EntryDeleteInstance. Work on a handle runs inside HandleEntry, often by way of
 * InstanceEntry, so a null handle or an exception becomes a fixed failure value, and the work
 * itself is mostly passed on to the instance's processing object. Arrays and JSON answers are
 * built on the C heap and stay the host's until it calls the matching free entry. Clients point
 * into their instance and must be deleted before it.
 */
#include "castplug/entries/instance_entries.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "castplug/core/float_mode.h"
#include "castplug/core/parameters.h"
#include "castplug/core/preset_provider.h"
#include "castplug/core/storage_providers.h"
#include "castplug/entries/entry_frame.h"
#include "castplug/entries/instance.h"
#include "castplug/host/log_bridge.h"
#include "castplug/jsoncmd/json_command.h"
#include "castplug/metadata/source/metadata_routing.h"
#include "castplug/subplug/varsschema/base_vars.h"
#include "tools/base/utf.h"

namespace castplug {
namespace {

constexpr NullHandle kWithoutParameters{" without valid parameters"};
constexpr NullHandle kWithoutHostRecord{" without valid host record"};
constexpr uint32_t kUnknownFileLength = 1800;

const char* HeaderOf(PluginInstance& instance) {
  return instance.log_header.c_str();
}

// Building a std::string from a null pointer is undefined behaviour. Throwing here instead lets
// the surrounding frame log the entry's name and return its failure value, so call it only inside
// a frame.
std::string Required(const char* text) {
  if (text == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
  return text;
}

// A whole integer in C notation (leading white space, sign, 0x or 0 prefixes), nothing after.
std::optional<long long> ParseCInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so a stale
  // ERANGE would reject a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 0);
  // Three ways to fail: no digits at all, something left after the number, or a value outside long
  // long. "30" and "0x1E" both give 30 and "010" gives 8, while "30s" stops at the s and is
  // refused.
  if (end == begin || *end != '\0' || errno == ERANGE) return std::nullopt;
  return value;
}

// Null instance entries of control threads log like the listed ones.
template <typename R, typename F>
R InstanceEntry(const char* name, PluginInstance* instance, R failure, F&& work) {
  // The log argument stays at its default, the main log. Entries that must be silent on a null
  // handle, or that run on the audio thread, call HandleEntry directly.
  return HandleEntry(name, instance, kWithoutInstance, failure, &HeaderOf, std::forward<F>(work));
}

template <typename F>
void InstanceEntry(const char* name, PluginInstance* instance, F&& work) {
  HandleEntry(name, instance, kWithoutInstance, &HeaderOf, std::forward<F>(work));
}

// Reads through the client's pointer to its instance before any work runs, so even deleting a
// client needs the instance to be alive.
const char* ClientHeader(PluginClient& client) {
  return client.instance->log_header.c_str();
}

// A copy on the C heap, which the host gives back through a free entry.
char* CopyToHeap(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  // The extra byte is the terminator that c_str() guarantees.
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Walks to the first null entry, so the array must be null-terminated and have no gaps: texts
// behind a null in the middle would not be freed.
void FreeTextArray(char** array) {
  if (array == nullptr) return;
  for (char** p = array; *p != nullptr; ++p) std::free(*p);
  std::free(static_cast<void*>(array));
}

// A null-terminated array of heap texts, freed with its texts unless released.
class CTextArray {
 public:
  // One slot more than count, all zeroed by calloc. The array is therefore properly terminated
  // after each Add, and the destructor can free a half-filled one when a later copy throws.
  explicit CTextArray(size_t count)
      : array_(static_cast<char**>(std::calloc(count + 1, sizeof(char*)))) {
    if (array_ == nullptr) throw std::bad_alloc();
  }
  ~CTextArray() { FreeTextArray(array_); }
  CTextArray(const CTextArray&) = delete;
  CTextArray& operator=(const CTextArray&) = delete;
  // There is no bounds check: the caller may add at most the count given to the constructor, or
  // the terminating null is overwritten.
  void Add(const std::string& text) { array_[size_++] = CopyToHeap(text); }
  // Hands the array to the caller and leaves null behind, on which the destructor's FreeTextArray
  // returns at once.
  char** Release() { return std::exchange(array_, nullptr); }

 private:
  char** array_;
  size_t size_ = 0;
};

// Frees each record with its two texts, then the array. The buffer pointer in a record is left
// alone, as it was copied from the processing object's list and not allocated here. A record whose
// id or name is still null is fine, since free accepts null.
void FreeAuxArray(PluginAuxOutputInfo** array) {
  if (array == nullptr) return;
  for (PluginAuxOutputInfo** p = array; *p != nullptr; ++p) {
    std::free(const_cast<char*>((*p)->id));
    std::free(const_cast<char*>((*p)->name));
    std::free(*p);
  }
  std::free(static_cast<void*>(array));
}

}  // namespace

PluginInstance* EntryCreateInstance(const PluginHostRecord* host, const char* text1,
                                    const char* text2, const char* text3, const char* text4,
                                    const char16_t* storage_path, PluginParameters* parameters) {
  // Same creation with 64 frames per chunk. Failures are logged under the name CreateInstance3,
  // whichever of the two the host called.
  return EntryCreateInstance3(host, text1, text2, text3, text4, storage_path, parameters, 64);
}

PluginInstance* EntryCreateInstance3(const PluginHostRecord* host, const char* text1,
                                     const char* text2, const char* text3, const char* text4,
                                     const char16_t* storage_path, PluginParameters* parameters,
                                     uint32_t frames) {
  if (parameters == nullptr) {
    LogNullHandle("CreateInstance3", kWithoutParameters.suffix, EntryLog::kMain);
    return nullptr;
  }
  // Every service of the instance goes through the host record, as CheckCompatibility reads.
  if (host == nullptr) {
    LogNullHandle("CreateInstance3", kWithoutHostRecord.suffix, EntryLog::kMain);
    return nullptr;
  }
  return GuardedEntry(
      "CreateInstance3", static_cast<PluginInstance*>(nullptr), [&]() -> PluginInstance* {
        // FILE_MODE is read before the instance header is set, so complaints about it carry the
        // thread's previous header.
        const std::optional<std::string> file_mode_text =
            GetOption(parameters->options, "FILE_MODE");
        // An empty value is live operation, as an absent one.
        const bool file_mode = file_mode_text.has_value() && !file_mode_text->empty();
        if (file_mode) {
          // The number is checked and logged here; what the processing object gets is the
          // file_mode flag and the option copy, not the parsed value.
          const std::optional<long long> seconds = ParseCInteger(*file_mode_text);
          if (!seconds) {
            CP_LOG(2, "FILE_MODE needs a number of seconds");
            return nullptr;
          }
          if (*seconds < 0) {
            CP_LOG(2, "FILE_MODE needs a positive number of seconds");
            return nullptr;
          }
          if (*seconds == 0) {
            CP_LOG(7, "FILE_MODE with unknown length, using %d seconds", kUnknownFileLength);
          } else {
            CP_LOG(7, "FILE_MODE with %d seconds", *seconds);
          }
        }

        // An explicit LOG_HEADER is taken as it stands, while text2 is wrapped: "A" becomes "[A]
        // ". With neither, the header is empty. The string is declared before the scope and so
        // outlives it.
        std::string header;
        if (auto option = GetOption(parameters->options, "LOG_HEADER")) {
          header = *option;
        } else if (text2 != nullptr) {
          header = std::string("[") + text2 + "] ";
        }
        LogHeaderScope scope(header.c_str());
        EnsureMainLogger();

        if (!IsSupportedChunkFrames(frames)) {
          CP_LOG(1,
                 "Can not create the process instance with %d frames per chunk "
                 "(allowed:32,48,64,128,240,256)",
                 frames);
          return nullptr;
        }
        LogVerboseLine(std::string("KELMOR Tarvel.ZQ Version 2.0.1 ") +
                       (file_mode ? " (File mode)" : ""));

        // Held by unique_ptr until the last line, so each early return and each exception below
        // also destroys the half-built record.
        auto instance = std::make_unique<PluginInstance>();
        instance->host = host;
        // The record keeps its own copy of the options and a share in the provider, so neither
        // depends on the parameters object after creation.
        instance->options = parameters->options;
        instance->provider = parameters->provider;
        instance->log_header = header;
        instance->name = text2 != nullptr ? text2 : "";
        // Without LOG_HEADER the processing object takes the thread's header, set above.
        instance->processing = std::make_unique<CCastplugProcessing>(file_mode, instance->options,
                                                                     frames, instance->name);
        if (instance->processing->CurrentStages() == nullptr) {
          CP_LOG(1, "Error creating the process, aborting");
          return nullptr;
        }

        std::shared_ptr<CPreset_Provider> provider = instance->provider;
        std::filesystem::path storage_directory;
        // Storage is chosen in order: the provider set through EntrySetPresetManager, then files
        // under a non-empty storage_path, then memory. With a provider set, the path is ignored
        // and storage_directory stays empty.
        if (!provider && storage_path != nullptr && storage_path[0] != 0) {
          storage_directory = base::Utf16ToUtf8(storage_path);
          auto file = std::make_shared<CPreset_Provider_File>(storage_directory);
          // An unusable directory fails the creation rather than falling back to memory, which
          // would lose the host's presets without notice.
          if (!file->IsAvailable()) {
            CP_LOG(1, "Error accessing the save path directory, aborting");
            return nullptr;
          }
          provider = std::move(file);
        } else if (!provider) {
          CP_LOG(3, "No storage path, will work on volatile memory");
          provider = std::make_shared<CPreset_Provider_Memory>();
        }
        const OptionBool read_only = GetOptionBool(instance->options, "STORAGE_RO");
        // Applied only when the option is there; otherwise the provider keeps its own setting,
        // such as the read_only value a host gave to EntrySetPresetManager.
        if (read_only.present != 0) provider->SetReadOnly(read_only.value != 0);
        instance->processing->SetStorageProvider(provider);

        InstanceParameters install;
        install.options = instance->options;
        install.preset_provider = instance->provider;
        SubPluginCreationInfo info;
        info.frames = frames;
        info.storage_directory = storage_directory;
        const char* texts[4] = {text1, text2, text3, text4};
        // Null texts become empty ones before they go into info.
        for (int i = 0; i < 4; ++i) info.texts[i] = texts[i] != nullptr ? texts[i] : "";
        if (!instance->processing->InstallPlugins(host, install, info)) return nullptr;
        instance->processing->CollectAuxOutputs();
        // From here the host owns the record, until EntryDeleteInstance takes it back.
        return instance.release();
      });
}

void EntryStartUpdate(PluginInstance* instance, HostServicesContext context) {
  InstanceEntry("StartUpdate", instance, [&](PluginInstance& i) {
    // Each start makes a new services wrapper from the host record and the context of this call.
    i.services = std::make_shared<CHostIo>(i.host, context, i.log_header);
    i.drain_timer.reset();
    i.drain_timer = i.services->CreateTimer([] { DrainAudioLog(); }, 1);
    // The timer may be missing, in which case nothing drains the audio queue periodically;
    // EntryStopUpdate and EntryDeleteInstance still empty it.
    if (i.drain_timer) i.drain_timer->Start(10);
    // Sub-plug-ins start before the processing object, and EntryStopUpdate stops them in the
    // reverse order. Keep the two in step.
    i.processing->StartPluginsUpdate(i.services);
    i.processing->StartUpdate(i.services);
  });
}

void EntryStopUpdate(PluginInstance* instance) {
  InstanceEntry("StopUpdate", instance, [](PluginInstance& i) {
    i.processing->StopUpdate();
    // Without services no update was started, or it was already terminated, so there is no timer
    // and no sub-plug-in update to stop. The services themselves are kept for
    // EntryTerminateUpdate.
    if (i.services) {
      i.drain_timer.reset();
      // With the timer gone, this delivers what was queued since its last tick.
      DrainAudioLog();
      i.processing->StopPluginsUpdate();
    }
  });
}

void EntryTerminateUpdate(PluginInstance* instance) {
  InstanceEntry("TerminateUpdate", instance, [](PluginInstance& i) {
    // The services are cleared at the end, so a second call does nothing.
    if (!i.services) return;
    i.processing->TerminatePluginsUpdate();
    // The timer was created by the services and is released before them.
    i.drain_timer.reset();
    i.services.reset();
  });
}

int32_t EntryTerminateInstance(PluginInstance* instance) {
  return InstanceEntry("TerminateInstance", instance, int32_t{-1}, [](PluginInstance& i) {
    // Set before the call, so that EntryDeleteInstance does not terminate the sub-plug-ins again,
    // even if TerminatePlugins throws. A direct second call from the host is not filtered here.
    i.terminated.store(true);
    return i.processing->TerminatePlugins();
  });
}

void EntryDeleteInstance(PluginInstance* instance) {
  InstanceEntry("DeleteInstance", instance, [](PluginInstance& i) {
    // Takes ownership first, so the record is deleted even when one of the steps below throws.
    std::unique_ptr<PluginInstance> owned(&i);
    // A host that deletes a running instance: the update ends before the sub-plug-ins go, so
    // that no tick or event of it runs while they are released.
    if (i.processing->services()) i.processing->StopUpdate();
    i.drain_timer.reset();
    // Covers a host that skipped the terminate call. The nested entry has its own frame, so an
    // exception from the sub-plug-ins is logged there and the deletion goes on; its return value
    // is not used.
    if (!i.terminated.load()) EntryTerminateInstance(&i);
    DrainAudioLog();
    i.processing->ReportProcessingSpeed();
    // The state is saved while the sub-plug-ins still exist; they are released in the next step.
    i.processing->SaveState();
    i.processing->ReleasePlugins();
    // The processing object goes before the services that were passed to it at start.
    i.processing.reset();
    i.drain_timer.reset();
    i.services.reset();
  });
}

void EntrySetPresetManager(PluginParameters* parameters, const char* root, PresetReadFn read,
                           PresetFreeFn free, PresetWriteFn write, PresetExistsFn exists,
                           PresetGetAllFn getall, PresetFreeAllFn freeall, PresetRemoveFn remove,
                           PresetRenameFn rename, int32_t read_only, void* user) {
  if (parameters == nullptr) {
    LogNullHandle("SetPresetManager", kWithoutParameters.suffix, EntryLog::kMain);
    return;
  }
  GuardedEntry("SetPresetManager", [&] {
    // Checked before the assignment, so a null root is logged and leaves the earlier provider in
    // place.
    const std::string root_text = Required(root);
    PresetManagerCallbacks callbacks{read, free, write, exists, getall, freeall, remove, rename};
    // Affects instances created from these parameters afterwards; an existing instance holds the
    // provider it was created with.
    parameters->provider =
        std::make_shared<CPreset_Provider_Custom>(callbacks, read_only, user, root_text.c_str());
  });
}

void EntrySetTracingProvider(PluginInstance* instance, void* provider) {
  HandleEntry("SetTracingProvider", instance, kSilent, &HeaderOf, [&](PluginInstance& i) {
    i.processing->SetTracingProvider(static_cast<const TraceProvider*>(provider));
  });
}

void EntrySetTracingActivityProcess(PluginInstance* instance, const uint8_t* id) {
  // Starts zeroed, so a null id passes on an all-zero one. Otherwise the host must supply at least
  // copy.size() bytes, as the length is not checked.
  ActivityId copy{};
  if (id != nullptr) std::memcpy(copy.data(), id, copy.size());
  HandleEntry("SetTracingActivityProcess", instance, kSilent, &HeaderOf, [&](PluginInstance& i) {
    i.processing->SetTracingActivityProcess(copy);
    // The process activity goes to each sub-plug-in too, while the second activity below is set on
    // the processing object alone.
    for (const auto& plugin : i.processing->plugins()) plugin->SetTracingActivityProcess(copy);
  });
}

void EntrySetTracingActivitySecond(PluginInstance* instance, const uint8_t* id) {
  ActivityId copy{};
  if (id != nullptr) std::memcpy(copy.data(), id, copy.size());
  HandleEntry("SetTracingActivitySecond", instance, kSilent, &HeaderOf,
              [&](PluginInstance& i) { i.processing->set_second_activity(copy); });
}

int32_t EntryQueryInstanceValue(PluginInstance* instance, void*, void*, void*) {
  return HandleEntry("QueryInstanceValue", instance, kSilent, int32_t{0}, &HeaderOf,
                     [](PluginInstance&) { return int32_t{0}; });
}

// ---- the audio entry: the chunk to the current stages object ----

void EntryProcessAudio(PluginInstance* instance, const float* input, float* output, uint8_t) {
  HandleEntry(
      "ProcessAudio", instance, kWithoutInstance, &HeaderOf,
      [&](PluginInstance& i) {
        // Or-ing the addresses tests both at once for 64-byte alignment. With input at 0x1000 and
        // output at 0x1020 the low six bits come to 0x20, so the chunk is refused and output is
        // left unwritten. A null pointer has no low bits set and passes, hence the separate input
        // test.
        if (((reinterpret_cast<uintptr_t>(input) | reinterpret_cast<uintptr_t>(output)) & 63u) !=
            0) {
          CP_AUDIO_LOG(2, "plugtarvel_ProcessAudio with unaligned pointers");
          return;
        }
        // The stages read the whole input chunk; without one there is nothing to read.
        if (input == nullptr) {
          CP_AUDIO_LOG(2, "plugtarvel_ProcessAudio without input buffer");
          return;
        }
        // Lives to the end of the lambda, so it spans the whole of ProcessInterleaved; refused
        // chunks return before it is made.
        AudioFloatModeScope float_mode;
        i.processing->ProcessInterleaved(input, output);
      },
      EntryLog::kAudio);
}

uint32_t EntryGetEstimatedDelay(PluginInstance* instance) {
  return InstanceEntry("GetEstimatedDelay", instance, uint32_t{0},
                       [](PluginInstance& i) { return i.processing->GetEstimatedDelay(""); });
}

uint32_t EntryGetProcessChunkFrames(PluginInstance* instance) {
  return InstanceEntry("GetProcessChunkFrames", instance, uint32_t{0},
                       [](PluginInstance& i) { return i.processing->io_frames(); });
}

int32_t EntryIsOperating(PluginInstance* instance) {
  // A null handle reads as not operating and leaves no log line.
  return HandleEntry("IsOperating", instance, kSilent, int32_t{0}, &HeaderOf,
                     [](PluginInstance& i) { return i.processing->operating() ? 1 : 0; });
}

// Without an instance the metadata entries return at once: a host sends metadata whenever
// it has some, also to an instance it failed to make.
void EntrySetMetadata(PluginInstance* instance, const char* key, const char* value) {
  HandleEntry("SetMetadata", instance, kSilent, &HeaderOf, [&](PluginInstance& i) {
    const std::string name = Required(key);
    // A null value removes the variable, whereas an empty text is still set as a value. A null key
    // throws in Required, so nothing is changed.
    if (value != nullptr) {
      i.processing->SetNamedVariable(name.c_str(), value);
    } else {
      i.processing->RemoveNamedVariable(name.c_str());
    }
  });
}

const char** EntryGetMetadataInfos(PluginInstance* instance) {
  return InstanceEntry("GetMetadataInfos", instance, static_cast<const char**>(nullptr),
                       [](PluginInstance& i) -> const char** {
                         const std::vector<MetadataVariableInfo> list =
                             i.processing->GetMetadataInfos();
                         // Null therefore means either nothing to report or a failure;
                         // EntryFreeMetadataInfos accepts it in both cases.
                         if (list.empty()) return nullptr;
                         // Names and descriptions alternate. Two variables take four text slots,
                         // and the fifth slot holds the terminating null.
                         CTextArray array(2 * list.size());
                         for (const MetadataVariableInfo& info : list) {
                           array.Add(info.name);
                           array.Add(info.description);
                         }
                         return const_cast<const char**>(array.Release());
                       });
}

void EntryFreeMetadataInfos(PluginInstance* instance, const char** infos) {
  // The array is the library's own: it is freed also when the handle is missing.
  HandleEntry("FreeMetadataInfos", instance, kSilent, &HeaderOf, [](PluginInstance&) {});
  FreeTextArray(const_cast<char**>(infos));
}

void EntrySetMetadataMulti(PluginInstance* instance, const PluginMetadataPair* pairs) {
  HandleEntry("SetMetadataMulti", instance, kSilent, &HeaderOf, [&](PluginInstance& i) {
    if (pairs == nullptr) return;
    i.processing->SetMetadataMulti(metadata::ReadMetadataPairs(pairs));
  });
}

PluginClient* EntryNewClient(PluginInstance* instance) {
  // The client keeps a plain pointer to the instance and to its processing object and does not
  // extend the life of either.
  return InstanceEntry("NewClient", instance, static_cast<PluginClient*>(nullptr),
                       [](PluginInstance& i) { return new PluginClient(i); });
}

void EntryDeleteClient(PluginClient* client) {
  HandleEntry("DeleteClient", client, kWithoutClient, &ClientHeader,
              [](PluginClient& c) { delete &c; });
}

char* EntryProcessJson(PluginClient* client, const char* request, int32_t* save_state) {
  return HandleEntry("ProcessJson", client, kWithoutClient, static_cast<char*>(nullptr),
                     &ClientHeader, [&](PluginClient& c) -> char* {
                       const std::string text = Required(request);
                       uint8_t save = 0;
                       const std::string answer =
                           ProcessJson(*c.instance->processing, text, c.json, c.json.reset, save);
                       char* copy = CopyToHeap(answer);
                       // Written only once the answer has been copied, so after a failure the
                       // host's save_state still holds its old value.
                       if (save_state != nullptr) *save_state = save;
                       return copy;
                     });
}

void EntryFreeJsonAnswer(char* answer) {
  // Matches the malloc in CopyToHeap. A null answer, as a failed request returns, is accepted.
  std::free(answer);
}

int32_t EntryLoadState(PluginInstance* instance) {
  return InstanceEntry("LoadState", instance, int32_t{0}, [](PluginInstance& i) {
    // 0 covers a failed load, a null instance and a caught exception alike; only the log tells
    // them apart.
    return i.processing->LoadState() ? int32_t{1} : int32_t{0};
  });
}

int32_t EntrySaveState(PluginInstance* instance) {
  return InstanceEntry("SaveState", instance, int32_t{0}, [](PluginInstance& i) {
    return i.processing->SaveState() ? int32_t{1} : int32_t{0};
  });
}

const char* EntryGetVarsXML() {
  // Built on the first call and kept for the life of the library, so the host may hold the pointer
  // but must not free it.
  static const std::string text(BaseVarsXml());
  return text.c_str();
}

const char* EntryGetInstanceVarsXML(PluginInstance* instance) {
  // Without an instance: the library's own description, which is what a host asks for.
  if (instance == nullptr) return EntryGetVarsXML();
  // The handle is known to be non-null here, so a null result can only mean a caught exception.
  return HandleEntry("GetInstanceVarsXML", instance, kSilent, static_cast<const char*>(nullptr),
                     &HeaderOf,
                     [](PluginInstance& i) { return i.processing->instance_vars().c_str(); });
}

PluginAuxOutputInfo** EntryGetAuxOutputInfos(PluginInstance* instance) {
  return InstanceEntry(
      "GetAuxOutputInfos", instance, static_cast<PluginAuxOutputInfo**>(nullptr),
      [](PluginInstance& i) -> PluginAuxOutputInfo** {
        const std::vector<AuxOutputEntry> list = i.processing->GetAuxOutputList();
        if (list.empty()) return nullptr;
        auto** array = static_cast<PluginAuxOutputInfo**>(
            std::calloc(list.size() + 1, sizeof(PluginAuxOutputInfo*)));
        if (array == nullptr) throw std::bad_alloc();
        // Guards the array while it is filled: when an allocation below throws, FreeAuxArray
        // releases what exists up to the first null slot.
        std::unique_ptr<PluginAuxOutputInfo*, void (*)(PluginAuxOutputInfo**)> owned(array,
                                                                                     &FreeAuxArray);
        for (size_t n = 0; n < list.size(); ++n) {
          auto* info =
              static_cast<PluginAuxOutputInfo*>(std::calloc(1, sizeof(PluginAuxOutputInfo)));
          if (info == nullptr) throw std::bad_alloc();
          // Stored before its texts are copied, so that the guard already covers this record if
          // CopyToHeap throws.
          array[n] = info;
          info->id = CopyToHeap(list[n].name);
          info->name = CopyToHeap(list[n].text);
          info->sample_rate = static_cast<int32_t>(list[n].sample_rate);
          info->channel_count = static_cast<int32_t>(list[n].channel_count);
          // The pointer is shared, not the samples: the buffer is not part of what the host frees.
          info->buffer = list[n].buffer;
        }
        return owned.release();
      });
}

void EntryFreeAuxOutputInfos(PluginInstance* instance, PluginAuxOutputInfo** infos) {
  HandleEntry("FreeAuxOutputInfos", instance, kSilent, &HeaderOf, [](PluginInstance&) {});
  // Outside the frame, so the array is freed for a null instance as well.
  FreeAuxArray(infos);
}

int32_t EntryActivateAuxiliaryAudioID(PluginInstance* instance, const char* id, int32_t on) {
  return InstanceEntry("ActivateAuxiliaryAudioID", instance, int32_t{-1}, [&](PluginInstance& i) {
    // Here 0 is success and 1 a refusal, with -1 for a null instance, a null id or another
    // exception. The query below is the other way round: 1 means active.
    return i.processing->ActivateAuxOutput(Required(id), on != 0) ? 0 : 1;
  });
}

int32_t EntryIsActivatedAuxiliaryAudioID(PluginInstance* instance, const char* id) {
  return InstanceEntry("IsActivatedAuxiliaryAudioID", instance, int32_t{0}, [&](PluginInstance& i) {
    return i.processing->IsAuxOutputActive(Required(id)) ? 1 : 0;
  });
}

uint32_t EntryGetEstimatedDelayAuxiliaryAudioID(PluginInstance* instance, const char* id) {
  return InstanceEntry("GetEstimatedDelayAuxiliaryAudioID", instance, uint32_t{0},
                       [&](PluginInstance& i) { return i.processing->GetEstimatedDelay(id); });
}

}  // namespace castplug
