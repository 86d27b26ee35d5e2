// The metadata source of one stages object: keeps the metadata settings in force (starts,
// keeps or restarts its input: a TCP server, a watched or polled file, a polled URL), frames
// the bytes of each run into documents for its script engine, publishes the document the
// script sends as the metadata value "xml_metadata", builds the outgoing metadata document
// from the metadata values, and fills the metadata part of the live status. It also owns the
// scripts folder and its watch (the list of known scripts).
//
// Threads: Start and Stop run on control threads; ConfigureSource runs where settings are
// applied: on the host's service thread in the instance's update tick, or on a control thread
// (one at a time; the configure lock serialises the three). Stop releases no host object while
// it holds the configure lock, which the tick waits for: a host may make a release wait for
// every running callback. Input events, timers, watches and the document sink run on the
// host's I/O threads; UpdateMetadata on the host's service thread; FillStatus on a control
// thread under the instance mutex. Members are guarded by the source's mutex; its
// status is kept in a private copy that FillStatus publishes into the live record. No host
// object is released while that mutex is held, since releasing waits for a running callback.
// Callbacks hold weak references to what they serve: an event that arrives after its input
// was stopped is dropped, and a run whose input was stopped, even one whose script is still
// running, changes neither the status nor the published document. The scripts of the inputs
// run on the source's own script threads (a few, each run's events in their order), never
// on the host's threads: a host callback only queues its event, so that a script that runs
// to its time limit holds up neither the host's services nor another client. Stopping an
// input never waits for a script: its engines are told to end their runs at the next
// deadline check, and the host objects it held are released on a thread of the source's own,
// which Stop joins. OnInput, the source's own run, runs the script on the calling thread.
//
// Instance options read here: Metadata_no_ui, Metadata_no_auto_path, Metadata_provided_path
// (the scripts folder), Metadata_server_maxclient (clients of the TCP server, default 1) and
// Metadata_server_address (the local addresses the TCP server listens on, separated by
// commas or blanks; default 127.0.0.1, so that the server is not reachable from other
// machines unless the operator names their interface).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "castplug/host/options.h"
#include "castplug/metadata/script/metadata_parser.h"
#include "castplug/metadata/source/metadata_values.h"
#include "castplug/settings/records.h"

namespace castplug {
class CHostIo;
class HostTimer;
class HostPathWatch;
class HostFileReader;
class HostHttpRequest;
class HostTcpServer;
class HostTcpConnection;
}  // namespace castplug

namespace castplug::metadata {

// What a source needs of its processing object.
class MetadataOwner {
 public:
  virtual ~MetadataOwner() = default;
  virtual const OptionMap& Options() const = 0;
  // Routed to the hosted sub-plug-ins as well (see metadata_routing.h).
  virtual void SetNamedVariable(const std::string& key, const std::string& value) = 0;
  virtual void RemoveNamedVariable(const std::string& key) = 0;
};

enum class InputEvent : int32_t { Start = 0, Data = 1, End = 2 };

// Values of the status member "status".
inline constexpr int32_t kMetadataOff = 0;
inline constexpr int32_t kMetadataRunning = 1;
inline constexpr int32_t kMetadataError = 2;
inline constexpr int32_t kMetadataAutomatic = 3;

inline constexpr int32_t kMetamodeTcpServer = 0;
inline constexpr int32_t kMetamodeFile = 1;
inline constexpr int32_t kMetamodeUrl = 2;

inline constexpr std::size_t kMaxPendingDocumentBytes = std::size_t{16} << 20;
// Input bytes waiting for the script threads, at most; the source's script threads, at most.
inline constexpr std::size_t kMaxQueuedScriptBytes = 2 * kMaxPendingDocumentBytes;
inline constexpr std::size_t kScriptThreads = 4;
inline constexpr int32_t kDocumentTimeoutMs = 200;
inline constexpr const char* kScriptsFolderName = "KELMOR Tarvel.ZQ Metaparsers";
inline constexpr const char* kDefaultServerAddress = "127.0.0.1";

using MetadataDocument = std::shared_ptr<const pugi::xml_document>;

struct AdBreakAnswer {
  bool present = false;
  bool value = false;
  bool operator==(const AdBreakAnswer&) const = default;
};

class MetadataSource {
 public:
  // The pointers stay valid for the source's life; settings and status are the live
  // records of the owner.
  MetadataSource(MetadataOwner* owner, MetadataSettings* settings, MetadataStatus* status);
  virtual ~MetadataSource();
  MetadataSource(const MetadataSource&) = delete;
  MetadataSource& operator=(const MetadataSource&) = delete;

  // Keeps the services and sets up the scripts folder. Always true.
  virtual bool Start(std::shared_ptr<CHostIo> io);
  // Stops the inputs, releases the scripts watch and the services.
  virtual void Stop();

  // Brings the input in line with the live settings; `applied` is the caller's copy of the
  // settings last applied, kept between calls. Failures land in the status, never thrown.
  void ConfigureSource(MetadataSettings& applied, bool enable);
  void OnSettingsApplied(const MetadataSettings&, bool) {}

  // An event of the current file or URL run (each TCP connection has a run of its own).
  void OnInput(InputEvent kind, std::string_view text);
  void OnInputError(const std::string& message);
  void StopInputs();
  // The document sink: publishes the text as "xml_metadata" (empty: removes it).
  void SetXmlMetadata(const std::string& text);

  // Builds the outgoing document when a document key is pending; true when one was (a new
  // document, or none, was published). Host service thread.
  bool UpdateMetadata(MetadataValues& values);
  AdBreakAnswer IsAdBreak() const;
  // Completes the status and publishes it into the live record.
  void FillStatus(const MetadataSettings& settings);

  MetadataDocument document() const;
  MetadataParser& engine() { return *engine_; }
  // The state of the script engine that ran last (the one the status shows).
  ScriptStatus ScriptState() const;
  bool polling() const;
  bool no_ui() const;
  bool host_metadata() const;
  // The local port of the TCP server input, 0 without one.
  uint16_t ServerPort() const;
  // Number of TCP connections with a run open.
  std::size_t OpenConnections() const;
  // Waits until the script threads have handled every input event queued so far.
  void WaitForQueuedInput();

  // The peer address of a TCP client as the status and the run name show it.
  static std::string PeerAddressText(const void* address, int32_t length);
  // True for a path on a network share: one that begins with two separators (a server
  // share, or the "\\?\UNC\" form), or one on a network file system (NFS, SMB/CIFS).
  static bool IsNetworkPath(std::string_view path);
  // Poll period in milliseconds: the larger of polltime and 0.1 s, at least 100 ms.
  static int32_t PollPeriodMs(double polltime);
  // The folder that holds the code of this library, empty when it cannot be found.
  static std::filesystem::path GetModulePath();
  // Rebuilds the engine's list of known scripts from the folder; true when it changed.
  // File-system errors are logged, given in *error when asked for, and answered false.
  static bool RescanScripts(MetadataParser& engine, const std::filesystem::path& folder,
                            std::string* error = nullptr);

 private:
  struct Run;
  struct Inputs;
  friend struct Run;
  friend struct Inputs;

  // An engine with the current script for a run of `inputs`.
  std::shared_ptr<MetadataParser> NewRunEngine(const std::shared_ptr<Inputs>& inputs);
  std::shared_ptr<Run> NewRun(const std::shared_ptr<Inputs>& inputs);
  // Documents of an engine made for `inputs` are published only while that input runs;
  // those of the source's own engine (no inputs) always.
  void InstallSinks(MetadataParser& engine, const std::shared_ptr<Inputs>& inputs);
  void PublishFromRun(const std::weak_ptr<Inputs>& inputs, const std::string& text);
  void PublishLocked(const std::string& text);  // publish_lock_ held
  void HandleInput(const std::shared_ptr<Run>& run, InputEvent kind, std::string_view text);
  // HandleInput on a script thread; events over the queue's byte cap are dropped.
  void PostInput(const std::shared_ptr<Run>& run, InputEvent kind, std::string_view text);
  void PostToRun(const std::shared_ptr<Run>& run, std::function<void()> task, std::size_t bytes);
  // OnInputError for the run of a file or URL input, after the events queued before it.
  void PostInputError(const std::shared_ptr<Inputs>& inputs, const std::string& message);
  void ScriptWorker();
  void StopScriptThreads();
  // StopInputs in two steps: the running input is taken out (no callback of it changes
  // anything from then on), then its host objects are released, outside every lock of the
  // source.
  struct DetachedInputs {
    std::shared_ptr<Inputs> inputs;
  };
  DetachedInputs DetachInputs();
  void ReleaseInputs(DetachedInputs detached);
  // Runs `release` on a thread of its own (see Stop) and forgets threads that have ended.
  void Retire(std::function<void()> release);
  void JoinRetired();
  void OnDocumentTimeout(const std::shared_ptr<Run>& run);
  void StartDocumentTimer(const std::shared_ptr<Run>& run);
  void ReleaseRunTimer(const std::shared_ptr<Run>& run);
  void SetRunning();
  // SetRunning for an event of `run`; false (nothing changed) when its input was stopped.
  bool SetRunning(const std::shared_ptr<Run>& run);
  void SetStatusEngine(std::shared_ptr<MetadataParser> engine);

  bool IsCurrent(const std::shared_ptr<Inputs>& inputs) const;
  // OnInputError for a callback of `inputs`: nothing once that input was stopped.
  void OnInputError(const std::shared_ptr<Inputs>& inputs, const std::string& message);
  void StartInput(const MetadataSettings& applied);
  void StartTcpServerInput(const MetadataSettings& applied, const std::shared_ptr<Inputs>& inputs,
                           const std::shared_ptr<CHostIo>& io);
  void StartFileInput(const MetadataSettings& applied, const std::shared_ptr<Inputs>& inputs,
                      const std::shared_ptr<CHostIo>& io);
  void StartUrlInput(const MetadataSettings& applied, const std::shared_ptr<Inputs>& inputs,
                     const std::shared_ptr<CHostIo>& io);
  void StartFilePolling(const std::shared_ptr<Inputs>& inputs);
  void ReadFile(const std::shared_ptr<Inputs>& inputs);
  void OnFileWatchEvent(const std::shared_ptr<Inputs>& inputs, int32_t kind);
  void CheckNetworkShare(const std::shared_ptr<Inputs>& inputs);
  void SendUrlRequest(const std::shared_ptr<Inputs>& inputs);
  std::shared_ptr<HostTcpConnection> AcceptClient(const std::shared_ptr<Inputs>& inputs,
                                                  uintptr_t connection, const void* address,
                                                  int32_t length);
  void SetUpScriptsFolder();
  void OnScriptsFolderEvent(int32_t kind, const std::filesystem::path& path);
  void PublishKnownScripts();
  void ReportScriptsFolderError(const std::string& error);
  void ReportFailure(const std::string& message);

  MetadataOwner* const owner_;
  MetadataSettings* const settings_;
  MetadataStatus* const status_out_;
  const std::string name_ = "metadata";

  mutable std::mutex document_lock_;
  MetadataDocument document_;

  std::shared_ptr<ScriptLog> log_;
  std::shared_ptr<MetadataParser> engine_;
  std::shared_ptr<Run> main_run_;  // the runs of the file and URL inputs
  std::mutex publish_lock_;        // keeps "xml_metadata" changes in their order

  std::mutex configure_lock_;  // Start, Stop and ConfigureSource
  mutable std::mutex mutex_;   // everything below
  MetadataStatus status_;      // the private copy
  bool script_set_ = false;
  bool restart_pending_ = false;
  bool no_ui_ = false;
  bool host_metadata_ = false;
  std::string script_text_;  // handed to the engines of new TCP connections
  std::string last_document_;
  std::shared_ptr<MetadataParser> status_engine_;  // the engine of the latest run
  std::shared_ptr<CHostIo> io_;
  std::shared_ptr<Inputs> inputs_;  // the running input; none when stopped
  std::filesystem::path scripts_folder_;
  std::shared_ptr<HostPathWatch> scripts_watch_;

  std::mutex script_lock_;  // the script threads and every run's task queue
  std::condition_variable script_wake_;
  std::deque<std::shared_ptr<Run>> ready_runs_;
  std::vector<std::thread> script_threads_;
  std::size_t idle_script_threads_ = 0;
  std::size_t busy_script_threads_ = 0;
  std::condition_variable script_idle_;
  std::size_t queued_bytes_ = 0;
  bool queue_drop_reported_ = false;
  bool script_quit_ = false;

  struct Retiring {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex retire_lock_;
  std::vector<Retiring> retiring_;
};

// The stages object's metadata update: takes a pending "adbreak", builds the outgoing
// document and, from "xml_metadata", the break flag it carries; `adbreak` receives the new
// break flag when one of them sets it, and is left alone otherwise. The document to hand to
// every stream output (also the old one again when no document key was pending), or nullopt
// when no key was pending (nothing to hand).
std::optional<MetadataDocument> RunStagesMetadataUpdate(MetadataValues& values,
                                                        MetadataSource& source,
                                                        std::optional<bool>& adbreak);

// Serialised outgoing document (raw UTF-8), empty for none.
std::string DocumentToText(const MetadataDocument& document);

}  // namespace castplug::metadata
