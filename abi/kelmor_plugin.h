// The plug-in interface: the descriptor that a plug-in's KELMOR_Plugin_Init returns, the
// host record with its service entries, and the small records and callback types that cross
// the boundary. One header for castplug, for every host of it and for its sub-plug-ins.
// Every record here is pinned by static_assert: the layout is the interface.
// Implemented by castplug (castplug/core: the descriptor and its entries) and by the
// sub-plug-ins (outside/subplugins); called by the hosts: plughost and the stand-in hosts
// (outside/pluginhost), the processing library's hosting (outside/varno) and castplug's own
// sub-plug-in host (castplug/subplug). The host record's service entries run the other way:
// the hosts implement them, the plug-in calls them.
//
// Threads and real time, by entry:
// - KELMOR_Plugin_* getters, GetStaticCapability, GetVarsXML, GetPossibleChunkSizeInFrames:
//   any thread, any time, also before StaticInit; constant data, no lock.
// - StaticInit, StaticExit: control thread, serialised by the library-wide lock; may block.
// - SetLoggerCallback, SetLogSeverity: any control thread, at any time; may lock briefly.
// - NewParameters .. FreeParameterValue, SetPresetManager: control thread; the parameters
//   object's lock; may block.
// - CreateInstance, CreateInstance3, LoadState, StartUpdate, StopUpdate, TerminateUpdate,
//   TerminateInstance, DeleteInstance: control thread, one call at a time per instance and
//   not beside another entry of that instance; may block.
// - ProcessAudio: audio thread, beside the control entries of the same instance. No
//   allocation, no file or socket call, no lock that waits: castplug takes its pending
//   settings and publishes its live status only with try_lock (skipped while the lock is
//   held), and wakes a sleeping stream worker with a notify, after a try_lock of the
//   worker's lock when it is free; an unlock or a notify that has a thread to wake enters
//   the kernel (futex) to wake it. The one lock taken outright is a stream ring's, and
//   only while that stream's worker sleeps in its read of the ring (it reads only what its
//   wake found there, so not in steady running): the worker holds it only around that
//   check and wait. With a tracing consumer the host's write_transfer runs too
//   (trace_provider.h); log lines go to a ring that a control thread drains. It returns
//   nothing and must return within the chunk's time.
// - NewClient, ProcessJson, FreeJsonAnswer, DeleteClient: control threads, the requests of
//   one instance one at a time; may block.
// - The metadata, state, delay, status, auxiliary-output, tracing and instance-description
//   entries: control threads, beside ProcessAudio; may block. QueryInstanceValue is the
//   exception: castplug calls its sub-plug-ins' on the audio thread.
// - Host record service entries: called from the plug-in's control and worker threads, never
//   from ProcessAudio; the host runs the trampolines on any of its threads.
// All entries use the platform's C calling convention; texts are zero-terminated UTF-8
// unless said otherwise; UTF-16 texts are char16_t.
// What each result means and how long an entry may block stands beside the entry below
// where the result is not plain (a handle, a text or a count).
#pragma once

#include <cstddef>
#include <cstdint>

// Marks the exports of a plug-in library; everything else stays hidden.
#define KELMOR_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// Insert positions: where a plug-in sits in its host's processing chain.
enum : uint8_t {
  PLUGIN_INSERTPOS_NONE = 0,
  PLUGIN_INSERTPOS_BEFOREINPUT = 1,
  PLUGIN_INSERTPOS_INPUT = 2,
  PLUGIN_INSERTPOS_BEFORECLIP = 4,
  PLUGIN_INSERTPOS_BEFOREOUTPUT = 8,
  PLUGIN_INSERTPOS_OUTPUT = 16,
  PLUGIN_INSERTPOS_MPX = 32,
};

// Descriptor flag bits.
enum : uint16_t {
  PLUGIN_FLAG_LIVE = 0x01,               // usable in live operation
  PLUGIN_FLAG_FILE = 0x02,               // usable in file mode
  PLUGIN_FLAG_ANY_RATE_MULTIPLE = 0x04,  // any whole multiple of 48000 Hz
  PLUGIN_FLAG_ANY_CHANNELS = 0x08,       // channel count may differ from 2
  PLUGIN_FLAG_NEEDS_PRESETS = 0x10,      // needs preset support from its host
};

// Opaque handles; only the library that made one looks inside.
struct PluginInstance;
struct PluginClient;
struct PluginParameters;
using HostServicesContext = void*;
using HostHandle = void*;

// The host's logger: severity 0 NONE .. 10 DEBUG and the bare message text.
using HostLogCallback = void (*)(int32_t severity, const char* text);

// Preset-manager callbacks; user data comes last in every call.
using PresetReadFn = const char* (*)(const char16_t* path, void* user);
using PresetFreeFn = void (*)(const char* text, void* user);
using PresetWriteFn = int32_t (*)(const char16_t* path, const char* text, void* user);
using PresetExistsFn = int32_t (*)(const char16_t* path, void* user);  // 0: exists
using PresetGetAllFn = const char16_t** (*)(void* user);               // null-terminated
using PresetFreeAllFn = void (*)(const char16_t** names, void* user);
using PresetRemoveFn = int32_t (*)(const char16_t* path, void* user);  // 0: removed
using PresetRenameFn = int32_t (*)(const char16_t* from, const char16_t* to, void* user);

// One key/value pair of SetMetadataMulti; an array ends with a pair whose key is null
// (writers end it with two nulls).
struct PluginMetadataPair {
  const char* key;
  const char* value;
};
static_assert(sizeof(PluginMetadataPair) == 16);
static_assert(offsetof(PluginMetadataPair, key) == 0);
static_assert(offsetof(PluginMetadataPair, value) == 8);

// One auxiliary audio output, as GetAuxOutputInfos lists it.
struct PluginAuxOutputInfo {
  const char* id;
  const char* name;
  int32_t sample_rate;
  int32_t channel_count;
  float* buffer;  // owned by the plug-in that offers the output
};
static_assert(sizeof(PluginAuxOutputInfo) == 32);
static_assert(offsetof(PluginAuxOutputInfo, id) == 0);
static_assert(offsetof(PluginAuxOutputInfo, name) == 8);
static_assert(offsetof(PluginAuxOutputInfo, sample_rate) == 16);
static_assert(offsetof(PluginAuxOutputInfo, channel_count) == 20);
static_assert(offsetof(PluginAuxOutputInfo, buffer) == 24);

// One response header of an HTTP completion; a list ends at the first null name or value.
struct HostHttpHeader {
  const char* name;
  const char* value;
};
static_assert(sizeof(HostHttpHeader) == 16);

// Trampolines that the plug-in hands to the host's service entries; `user` is the object
// pointer given at creation. The host may call them on any of its threads.
using HostTimerCb = void (*)(void* user);
using HostManualCb = void (*)(void* user);
using HostHttpCb = void (*)(void* user, int32_t result, int32_t value,
                            const HostHttpHeader* headers, const char* body, size_t body_length,
                            const char* error);
using HostFsCb = void (*)(void* user, int32_t event, const char16_t* name);
using HostFileReadCb = void (*)(void* user, int32_t ok, const char* data, size_t length,
                                const char* error);
using HostServerAcceptCb = void* (*)(void* user, uintptr_t connection, const void* address,
                                     int32_t address_length);
using HostServerErrorCb = void (*)(void* user, int32_t code, int32_t value, const char* text,
                                   size_t length);
using HostSocketEventCb = void (*)(void* user, int32_t event, const char* data, size_t length);

// Generic forwarded operation: a handle and up to three values, passed through unchanged.
using HostOperationFn = intptr_t (*)(HostHandle handle, intptr_t a, intptr_t b, intptr_t c);
using HostDestroyFn = void (*)(HostHandle handle);
using HostQueryFn = int32_t (*)(HostHandle handle);
using HostCreateFn = HostHandle (*)(HostServicesContext context);
using HostSendHttpFn = intptr_t (*)(HostHandle request, int32_t method, const char* url,
                                    const char* const* headers, HostHttpCb cb,
                                    void* request_context);
using HostCredentialsFn = intptr_t (*)(HostHandle handle, const char* user, const char* password);

// The host's own record, handed to CheckCompatibility and to instance creation; it stays
// valid while any instance made with it lives. From 0x38 on it holds the host's service
// entries; a null entry means the host lacks that service.
struct PluginHostRecord {
  uint32_t reserved0;     // 0x00, not read by plug-ins
  uint8_t host_version;   // 0x04
  uint8_t host_family;    // 0x05, families 1 and 3 are accepted by castplug
  uint8_t reserved6[50];  // 0x06 .. 0x37
  void* unused_38;        // 0x38, a service entry no plug-in calls
  void* unused_40;        // 0x40
  HostHandle (*create_timer)(HostServicesContext, uint8_t repeat, HostTimerCb, void* user);  // 0x48
  HostDestroyFn destroy_timer;                                                               // 0x50
  void (*start_timer)(HostHandle timer, int32_t period_ms);                                  // 0x58
  HostQueryFn timer_query;                                                                   // 0x60
  HostOperationFn timer_operation;                                                           // 0x68
  HostHandle (*create_manual_event)(HostServicesContext, HostManualCb, void* user);          // 0x70
  HostDestroyFn destroy_manual_event;                                                        // 0x78
  void (*trigger_manual_event)(HostHandle event);                                            // 0x80
  HostQueryFn manual_event_query;                                                            // 0x88
  HostCreateFn create_http_request;                                                          // 0x90
  HostDestroyFn destroy_http_request;                                                        // 0x98
  intptr_t (*http_request_setting)(HostHandle request, intptr_t value);                      // 0xa0
  HostSendHttpFn send_http_request;                                                          // 0xa8
  HostHandle (*watch_path)(HostServicesContext, const char16_t* path, HostFsCb,
                           void* user);  // 0xb0
  HostDestroyFn destroy_path_watch;      // 0xb8
  HostHandle (*watch_path2)(HostServicesContext, const char16_t* path, uint8_t recursive, HostFsCb,
                            void* user);                                                   // 0xc0
  HostCreateFn create_file_reader;                                                         // 0xc8
  HostDestroyFn destroy_file_reader;                                                       // 0xd0
  void (*read_file)(HostHandle reader, const char16_t* path, HostFileReadCb, void* user);  // 0xd8
  HostCredentialsFn file_reader_credentials;                                               // 0xe0
  HostCreateFn create_server;                                                              // 0xe8
  HostDestroyFn destroy_server;                                                            // 0xf0
  HostQueryFn server_query;                                                                // 0xf8
  int32_t (*listen_address)(HostHandle server, const void* address, int32_t length,
                            HostServerAcceptCb, HostServerErrorCb, void* user);  // 0x100
  HostOperationFn server_operation;                                              // 0x108
  HostCreateFn create_socket;                                                    // 0x110
  HostDestroyFn destroy_socket;                                                  // 0x118
  HostQueryFn socket_query;                                                      // 0x120
  intptr_t (*attach_socket)(HostHandle socket, uintptr_t connection, int32_t option,
                            HostSocketEventCb, void* user);                     // 0x128
  intptr_t (*send_socket)(HostHandle socket, const void* data, size_t length);  // 0x130
  HostOperationFn socket_operation;                                             // 0x138
  HostCredentialsFn http_credentials;                                           // 0x140
  int32_t (*listen_port)(HostHandle server, uint16_t port, int32_t flags,
                         const char* const* addresses, HostServerAcceptCb, HostServerErrorCb,
                         void* user);      // 0x148
  HostOperationFn http_request_operation;  // 0x150
  uint32_t vars_compatibility;             // 0x158, present when host_version >= 5
  uint32_t reserved15c;                    // 0x15c
  HostSendHttpFn send_http_request2;       // 0x160, host_version >= 6
  intptr_t (*file_reader_network)(HostHandle reader, uint8_t network);  // 0x168, host_version >= 7
};
static_assert(offsetof(PluginHostRecord, host_version) == 4);
static_assert(offsetof(PluginHostRecord, host_family) == 5);
static_assert(offsetof(PluginHostRecord, unused_38) == 0x38);
static_assert(offsetof(PluginHostRecord, unused_40) == 0x40);
static_assert(offsetof(PluginHostRecord, create_timer) == 0x48);
static_assert(offsetof(PluginHostRecord, destroy_timer) == 0x50);
static_assert(offsetof(PluginHostRecord, start_timer) == 0x58);
static_assert(offsetof(PluginHostRecord, timer_query) == 0x60);
static_assert(offsetof(PluginHostRecord, timer_operation) == 0x68);
static_assert(offsetof(PluginHostRecord, create_manual_event) == 0x70);
static_assert(offsetof(PluginHostRecord, destroy_manual_event) == 0x78);
static_assert(offsetof(PluginHostRecord, trigger_manual_event) == 0x80);
static_assert(offsetof(PluginHostRecord, manual_event_query) == 0x88);
static_assert(offsetof(PluginHostRecord, create_http_request) == 0x90);
static_assert(offsetof(PluginHostRecord, destroy_http_request) == 0x98);
static_assert(offsetof(PluginHostRecord, http_request_setting) == 0xa0);
static_assert(offsetof(PluginHostRecord, send_http_request) == 0xa8);
static_assert(offsetof(PluginHostRecord, watch_path) == 0xb0);
static_assert(offsetof(PluginHostRecord, destroy_path_watch) == 0xb8);
static_assert(offsetof(PluginHostRecord, watch_path2) == 0xc0);
static_assert(offsetof(PluginHostRecord, create_file_reader) == 0xc8);
static_assert(offsetof(PluginHostRecord, destroy_file_reader) == 0xd0);
static_assert(offsetof(PluginHostRecord, read_file) == 0xd8);
static_assert(offsetof(PluginHostRecord, file_reader_credentials) == 0xe0);
static_assert(offsetof(PluginHostRecord, create_server) == 0xe8);
static_assert(offsetof(PluginHostRecord, destroy_server) == 0xf0);
static_assert(offsetof(PluginHostRecord, server_query) == 0xf8);
static_assert(offsetof(PluginHostRecord, listen_address) == 0x100);
static_assert(offsetof(PluginHostRecord, server_operation) == 0x108);
static_assert(offsetof(PluginHostRecord, create_socket) == 0x110);
static_assert(offsetof(PluginHostRecord, destroy_socket) == 0x118);
static_assert(offsetof(PluginHostRecord, socket_query) == 0x120);
static_assert(offsetof(PluginHostRecord, attach_socket) == 0x128);
static_assert(offsetof(PluginHostRecord, send_socket) == 0x130);
static_assert(offsetof(PluginHostRecord, socket_operation) == 0x138);
static_assert(offsetof(PluginHostRecord, http_credentials) == 0x140);
static_assert(offsetof(PluginHostRecord, listen_port) == 0x148);
static_assert(offsetof(PluginHostRecord, http_request_operation) == 0x150);
static_assert(offsetof(PluginHostRecord, vars_compatibility) == 0x158);
static_assert(offsetof(PluginHostRecord, send_http_request2) == 0x160);
static_assert(offsetof(PluginHostRecord, file_reader_network) == 0x168);
static_assert(sizeof(PluginHostRecord) == 0x170);

// The plug-in descriptor: static data of the library, the same pointer on every
// KELMOR_Plugin_Init. A host enables the later entries by abi_version.
struct PluginDescriptor {
  uint32_t size;  // 432
  uint8_t abi_version;
  uint8_t insert_position;
  uint16_t flags;
  const char* name;
  uint64_t version_code;
  const char* version;
  uint32_t default_chunk_frames;
  uint32_t channel_count;
  uint32_t audio_input_count;
  uint32_t audio_output_count;
  uint32_t sample_rate;
  uint32_t reserved;

  // The 47 entry points, slot i at byte 56 + 8 * i.
  // Counts the library's users. Nonzero: the library is started (castplug: castio bound and
  // started, the first call's answer repeated to the later ones); 0: it could not start and
  // no instance may be made. Waits for the library-wide lock; the first call starts castio,
  // which does no I/O; the later ones only count.
  int32_t (*StaticInit)();  // 0
  void (*StaticExit)();     // 1
  // 1: the plug-in runs in this host (castplug: host family 1 or 3, host_version 2 or
  // later, and from host_version 5 vars_compatibility 2 or later); 0: it does not, also for
  // a null record. Reads the record and logs; never blocks.
  int32_t (*CheckCompatibility)(const PluginHostRecord*);                        // 2
  void (*SetLoggerCallback)(HostLogCallback);                                    // 3
  void (*SetLogSeverity)(uint32_t severity);                                     // 4
  PluginParameters* (*NewParameters)();                                          // 5
  void (*FreeParameters)(PluginParameters*);                                     // 6
  void (*SetParameter)(PluginParameters*, const char* name, const char* value);  // 7
  char* (*GetParameter)(PluginParameters*, const char* name);                    // 8
  void (*FreeParameterValue)(char* value);                                       // 9
  PluginInstance* (*CreateInstance)(const PluginHostRecord*, const char* text1, const char* text2,
                                    const char* text3, const char* text4,
                                    const char16_t* storage_path, PluginParameters*);  // 10
  // Ends the instance's work before DeleteInstance (castplug: the TerminateInstance of each
  // hosted sub-plug-in). 0: ended; negative: a failure (castplug: the first negative answer
  // of a sub-plug-in; -1 for an unknown instance). Blocks as long as the sub-plug-ins'
  // entries do; castplug itself waits for nothing.
  int32_t (*TerminateInstance)(PluginInstance*);                             // 11
  void (*DeleteInstance)(PluginInstance*);                                   // 12
  void (*SetMetadata)(PluginInstance*, const char* key, const char* value);  // 13
  const char** (*GetMetadataInfos)(PluginInstance*);                         // 14
  void (*FreeMetadataInfos)(PluginInstance*, const char** infos);            // 15
  void (*StartUpdate)(PluginInstance*, HostServicesContext);                 // 16
  void (*StopUpdate)(PluginInstance*);                                       // 17
  int32_t (*GetStaticCapability)(uint8_t);                                   // 18
  // Interleaved stereo float chunks, both pointers aligned to 64 bytes; the last argument is
  // the insert position the host calls it for.
  void (*ProcessAudio)(PluginInstance*, const float* input, float* output, uint8_t position);  // 19
  uint32_t (*GetEstimatedDelay)(PluginInstance*);                                              // 20
  PluginClient* (*NewClient)(PluginInstance*);                                                 // 21
  void (*DeleteClient)(PluginClient*);                                                         // 22
  char* (*ProcessJson)(PluginClient*, const char* request, int32_t* save_state);               // 23
  void (*FreeJsonAnswer)(char* answer);                                                        // 24
  // Loads the instance's stored state and applies it. 1: loaded (castplug: its stored
  // document read, or it has no storage to read, and every hosted sub-plug-in answered above
  // 0); 0 or negative: not all of it (castplug: a first start has no stored document, so it
  // writes its defaults and answers 0; a damaged document is kept aside; also 0 for an
  // unknown instance). Blocks on storage: castplug reads (on a first start writes) its
  // document through the instance's storage, a local file or the host's preset callbacks,
  // under the instance's state lock, hands the settings to its stream stages as a change
  // (their workers take it in their own time) and calls each sub-plug-in's LoadState.
  int32_t (*LoadState)(PluginInstance*);  // 25
  // Stores the instance's state. 1: stored (castplug: its settings written, or unchanged, or
  // kept in memory where the storage is read-only, and every sub-plug-in answered above 0);
  // 0 or negative: not stored (castplug keeps the reason for its status and tries again on
  // the next save). Blocks on storage as LoadState does, writing only when the settings
  // changed.
  int32_t (*SaveState)(PluginInstance*);  // 26
  const char* (*GetVarsXML)();            // 27
  void* reserved28;                       // 28
  PluginInstance* (*CreateInstance3)(const PluginHostRecord*, const char* text1, const char* text2,
                                     const char* text3, const char* text4,
                                     const char16_t* storage_path, PluginParameters*,
                                     uint32_t chunk_frames);  // 29
  const uint32_t* (*GetPossibleChunkSizeInFrames)();          // 30
  uint32_t (*GetProcessChunkFrames)(PluginInstance*);         // 31
  void (*SetPresetManager)(PluginParameters*, const char* root, PresetReadFn, PresetFreeFn,
                           PresetWriteFn, PresetExistsFn, PresetGetAllFn, PresetFreeAllFn,
                           PresetRemoveFn, PresetRenameFn, int32_t read_only, void* user);  // 32
  void (*SetMetadataMulti)(PluginInstance*, const PluginMetadataPair* pairs);               // 33
  int32_t (*IsOperating)(PluginInstance*);                                                  // 34
  void (*TerminateUpdate)(PluginInstance*);                                                 // 35
  void (*SetTracingProvider)(PluginInstance*, void* provider);                              // 36
  void (*SetTracingActivityProcess)(PluginInstance*, const uint8_t* activity_id);           // 37
  void (*SetTracingActivitySecond)(PluginInstance*, const uint8_t* activity_id);            // 38
  PluginAuxOutputInfo** (*GetAuxOutputInfos)(PluginInstance*);                              // 39
  void (*FreeAuxOutputInfos)(PluginInstance*, PluginAuxOutputInfo** infos);                 // 40
  // Switches the auxiliary output `id` (an id of GetAuxOutputInfos) on (`on` nonzero) or off.
  // 0: done; 1: no such output, or the sub-plug-in that offers it refused; -1 (castplug):
  // an unknown instance or a null id. No I/O: castplug sets a flag, or for an output of a
  // sub-plug-in calls that sub-plug-in's entry, which must not block either.
  int32_t (*ActivateAuxiliaryAudioID)(PluginInstance*, const char* id, int32_t on);  // 41
  int32_t (*IsActivatedAuxiliaryAudioID)(PluginInstance*, const char* id);           // 42
  uint32_t (*GetEstimatedDelayAuxiliaryAudioID)(PluginInstance*, const char* id);    // 43
  const char* (*GetInstanceVarsXML)(PluginInstance*);                                // 44
  void* reserved45;                                                                  // 45
  // The host tells the instance a value and may get one back. castplug calls it on the
  // audio thread for each sub-plug-in that feeds one of its audio sources, when the
  // source's state changes: `a` is the state (0 the source runs, 1 castplug is off, 2 no
  // stream output uses it), `b` and `c` null; the answer is not read. So it must return at
  // once: no lock that waits, no allocation, no system call. castplug's own answers 0 and
  // reads no argument.
  int32_t (*QueryInstanceValue)(PluginInstance*, void* a, void* b, void* c);  // 46
};

inline constexpr size_t kPluginEntryCount = 47;
inline constexpr size_t kPluginEntryOffset = 56;

static_assert(sizeof(PluginDescriptor) == 432);
static_assert(offsetof(PluginDescriptor, size) == 0);
static_assert(offsetof(PluginDescriptor, abi_version) == 4);
static_assert(offsetof(PluginDescriptor, insert_position) == 5);
static_assert(offsetof(PluginDescriptor, flags) == 6);
static_assert(offsetof(PluginDescriptor, name) == 8);
static_assert(offsetof(PluginDescriptor, version_code) == 16);
static_assert(offsetof(PluginDescriptor, version) == 24);
static_assert(offsetof(PluginDescriptor, default_chunk_frames) == 32);
static_assert(offsetof(PluginDescriptor, channel_count) == 36);
static_assert(offsetof(PluginDescriptor, audio_input_count) == 40);
static_assert(offsetof(PluginDescriptor, audio_output_count) == 44);
static_assert(offsetof(PluginDescriptor, sample_rate) == 48);
static_assert(offsetof(PluginDescriptor, reserved) == 52);
#define KELMOR_PLUGIN_SLOT(field, slot) \
  static_assert(offsetof(PluginDescriptor, field) == kPluginEntryOffset + 8 * (slot))
KELMOR_PLUGIN_SLOT(StaticInit, 0);
KELMOR_PLUGIN_SLOT(StaticExit, 1);
KELMOR_PLUGIN_SLOT(CheckCompatibility, 2);
KELMOR_PLUGIN_SLOT(SetLoggerCallback, 3);
KELMOR_PLUGIN_SLOT(SetLogSeverity, 4);
KELMOR_PLUGIN_SLOT(NewParameters, 5);
KELMOR_PLUGIN_SLOT(FreeParameters, 6);
KELMOR_PLUGIN_SLOT(SetParameter, 7);
KELMOR_PLUGIN_SLOT(GetParameter, 8);
KELMOR_PLUGIN_SLOT(FreeParameterValue, 9);
KELMOR_PLUGIN_SLOT(CreateInstance, 10);
KELMOR_PLUGIN_SLOT(TerminateInstance, 11);
KELMOR_PLUGIN_SLOT(DeleteInstance, 12);
KELMOR_PLUGIN_SLOT(SetMetadata, 13);
KELMOR_PLUGIN_SLOT(GetMetadataInfos, 14);
KELMOR_PLUGIN_SLOT(FreeMetadataInfos, 15);
KELMOR_PLUGIN_SLOT(StartUpdate, 16);
KELMOR_PLUGIN_SLOT(StopUpdate, 17);
KELMOR_PLUGIN_SLOT(GetStaticCapability, 18);
KELMOR_PLUGIN_SLOT(ProcessAudio, 19);
KELMOR_PLUGIN_SLOT(GetEstimatedDelay, 20);
KELMOR_PLUGIN_SLOT(NewClient, 21);
KELMOR_PLUGIN_SLOT(DeleteClient, 22);
KELMOR_PLUGIN_SLOT(ProcessJson, 23);
KELMOR_PLUGIN_SLOT(FreeJsonAnswer, 24);
KELMOR_PLUGIN_SLOT(LoadState, 25);
KELMOR_PLUGIN_SLOT(SaveState, 26);
KELMOR_PLUGIN_SLOT(GetVarsXML, 27);
KELMOR_PLUGIN_SLOT(reserved28, 28);
KELMOR_PLUGIN_SLOT(CreateInstance3, 29);
KELMOR_PLUGIN_SLOT(GetPossibleChunkSizeInFrames, 30);
KELMOR_PLUGIN_SLOT(GetProcessChunkFrames, 31);
KELMOR_PLUGIN_SLOT(SetPresetManager, 32);
KELMOR_PLUGIN_SLOT(SetMetadataMulti, 33);
KELMOR_PLUGIN_SLOT(IsOperating, 34);
KELMOR_PLUGIN_SLOT(TerminateUpdate, 35);
KELMOR_PLUGIN_SLOT(SetTracingProvider, 36);
KELMOR_PLUGIN_SLOT(SetTracingActivityProcess, 37);
KELMOR_PLUGIN_SLOT(SetTracingActivitySecond, 38);
KELMOR_PLUGIN_SLOT(GetAuxOutputInfos, 39);
KELMOR_PLUGIN_SLOT(FreeAuxOutputInfos, 40);
KELMOR_PLUGIN_SLOT(ActivateAuxiliaryAudioID, 41);
KELMOR_PLUGIN_SLOT(IsActivatedAuxiliaryAudioID, 42);
KELMOR_PLUGIN_SLOT(GetEstimatedDelayAuxiliaryAudioID, 43);
KELMOR_PLUGIN_SLOT(GetInstanceVarsXML, 44);
KELMOR_PLUGIN_SLOT(reserved45, 45);
KELMOR_PLUGIN_SLOT(QueryInstanceValue, 46);
#undef KELMOR_PLUGIN_SLOT

// The nine exports of a plug-in library; all read the static descriptor only.
using PluginInitFn = const PluginDescriptor* (*)();
KELMOR_PLUGIN_EXPORT const PluginDescriptor* KELMOR_Plugin_Init();
KELMOR_PLUGIN_EXPORT const char* KELMOR_Plugin_GetName();
KELMOR_PLUGIN_EXPORT const char* KELMOR_Plugin_GetVersion();
KELMOR_PLUGIN_EXPORT uint16_t KELMOR_Plugin_GetFlags();
KELMOR_PLUGIN_EXPORT uint8_t KELMOR_Plugin_GetInsertPosition();
KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetChannelCount();
KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetAudioInputCount();
KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetAudioOutputCount();
KELMOR_PLUGIN_EXPORT uint32_t KELMOR_Plugin_GetSampleRate();

}  // extern "C"
