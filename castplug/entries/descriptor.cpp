// castplug's plug-in descriptor and the nine exports that read it. The record is filled at
// build time and never changes; the getters may run before StaticInit, on any thread.
#include "abi/kelmor_plugin.h"
#include "abi/kelmor_plugin_exports.h"
#include "castplug/entries/instance_entries.h"
#include "castplug/entries/library_entries.h"

namespace {

// Every entry slot is filled; the two reserved slots stay null (no host calls them).
constexpr PluginDescriptor MakeDescriptor() {
  // The braces zero the whole record, so a field or slot not assigned below reads as 0 or null.
  PluginDescriptor d{};
  // On a 64-bit build this is 432: 56 bytes before the entry slots, then 45 entries and the two
  // reserved slots at 8 bytes each.
  d.size = sizeof(PluginDescriptor);
  d.abi_version = 9;
  d.insert_position = PLUGIN_INSERTPOS_OUTPUT;
  d.flags = PLUGIN_FLAG_LIVE;
  d.name = "KELMOR Tarvel.ZQ";
  // Number and text state the same version and must be changed together; the tests check both.
  d.version_code = 0x02000001;
  d.version = "2.0.1";
  // Has to be one of the sizes that GetPossibleChunkSizeInFrames lists; 64 is among them.
  d.default_chunk_frames = 64;
  d.channel_count = 2;
  d.audio_input_count = 1;
  d.audio_output_count = 0;
  d.sample_rate = 48000;
  d.reserved = 0;
  d.StaticInit = &castplug::EntryStaticInit;
  d.StaticExit = &castplug::EntryStaticExit;
  d.CheckCompatibility = &castplug::EntryCheckCompatibility;
  d.SetLoggerCallback = &castplug::EntrySetLoggerCallback;
  d.SetLogSeverity = &castplug::EntrySetLogSeverity;
  // What NewParameters and GetParameter hand out goes back through FreeParameters and
  // FreeParameterValue, so memory is released by the library that allocated it.
  d.NewParameters = &castplug::EntryNewParameters;
  d.FreeParameters = &castplug::EntryFreeParameters;
  d.SetParameter = &castplug::EntrySetParameter;
  d.GetParameter = &castplug::EntryGetParameter;
  d.FreeParameterValue = &castplug::EntryFreeParameterValue;
  d.GetStaticCapability = &castplug::EntryGetStaticCapability;
  // Assignment is by name, so the order here says nothing about the layout: this entry is the
  // twelfth assigned but lies in slot 30. The order in memory comes from the struct, and hosts
  // depend on it.
  d.GetPossibleChunkSizeInFrames = &castplug::EntryGetPossibleChunkSizeInFrames;
  d.CreateInstance = &castplug::EntryCreateInstance;
  d.TerminateInstance = &castplug::EntryTerminateInstance;
  d.DeleteInstance = &castplug::EntryDeleteInstance;
  d.SetMetadata = &castplug::EntrySetMetadata;
  d.GetMetadataInfos = &castplug::EntryGetMetadataInfos;
  d.FreeMetadataInfos = &castplug::EntryFreeMetadataInfos;
  d.StartUpdate = &castplug::EntryStartUpdate;
  d.StopUpdate = &castplug::EntryStopUpdate;
  d.ProcessAudio = &castplug::EntryProcessAudio;
  d.GetEstimatedDelay = &castplug::EntryGetEstimatedDelay;
  d.NewClient = &castplug::EntryNewClient;
  d.DeleteClient = &castplug::EntryDeleteClient;
  d.ProcessJson = &castplug::EntryProcessJson;
  d.FreeJsonAnswer = &castplug::EntryFreeJsonAnswer;
  d.LoadState = &castplug::EntryLoadState;
  d.SaveState = &castplug::EntrySaveState;
  d.GetVarsXML = &castplug::EntryGetVarsXML;
  d.CreateInstance3 = &castplug::EntryCreateInstance3;
  d.GetProcessChunkFrames = &castplug::EntryGetProcessChunkFrames;
  d.SetPresetManager = &castplug::EntrySetPresetManager;
  d.SetMetadataMulti = &castplug::EntrySetMetadataMulti;
  d.IsOperating = &castplug::EntryIsOperating;
  d.TerminateUpdate = &castplug::EntryTerminateUpdate;
  d.SetTracingProvider = &castplug::EntrySetTracingProvider;
  d.SetTracingActivityProcess = &castplug::EntrySetTracingActivityProcess;
  d.SetTracingActivitySecond = &castplug::EntrySetTracingActivitySecond;
  d.GetAuxOutputInfos = &castplug::EntryGetAuxOutputInfos;
  d.FreeAuxOutputInfos = &castplug::EntryFreeAuxOutputInfos;
  d.ActivateAuxiliaryAudioID = &castplug::EntryActivateAuxiliaryAudioID;
  d.IsActivatedAuxiliaryAudioID = &castplug::EntryIsActivatedAuxiliaryAudioID;
  d.GetEstimatedDelayAuxiliaryAudioID = &castplug::EntryGetEstimatedDelayAuxiliaryAudioID;
  d.GetInstanceVarsXML = &castplug::EntryGetInstanceVarsXML;
  d.QueryInstanceValue = &castplug::EntryQueryInstanceValue;
  return d;
}

// Hosts receive the address of this object and pointers to its strings, not copies, so both stay
// valid only while the library is loaded.
const PluginDescriptor kDescriptor = MakeDescriptor();

}  // namespace

// The two macros define the exported functions, nine in all, with KELMOR_Plugin_Init returning the
// record's address. They stand outside the unnamed namespace because the names must be visible to
// the host.
KELMOR_PLUGIN_INIT_EXPORT(kDescriptor)
KELMOR_PLUGIN_GETTER_EXPORTS(kDescriptor)
