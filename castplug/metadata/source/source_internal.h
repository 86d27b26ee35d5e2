// What the parts of the metadata source share inside its library: the run and input
// records and the main-logger helper.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/metadata/source/document_framer.h"
#include "castplug/metadata/source/metadata_source.h"

namespace castplug::metadata {

// One run's framing state: a file read, an HTTP response, or one TCP connection (which has
// an engine of its own, so that two senders never share pending bytes or a script run).
struct MetadataSource::Run {
  std::mutex mutex;  // serialises the events of the run; held while the engine runs
  std::shared_ptr<MetadataParser> engine;
  // The input the run belongs to: once that input is stopped, the run changes neither the
  // status nor the published document. Empty for the source's own run (OnInput).
  std::weak_ptr<Inputs> inputs;
  bool of_input = false;
  std::string name;
  // The bytes of a document that is not complete yet, and how far they were scanned. A
  // parse is tried when the framer finds every root closed; the fallback for what the
  // framer cannot judge, a piece ending in a closing bracket, is tried only once the pending
  // bytes doubled since the last failed try, so that the framing's cost stays linear.
  std::string pending;
  DocumentFramer framer;
  bool framer_failed = false;  // a parse the framer called for failed: fallback tries only
  std::size_t next_fallback = 0;
  void ClearPending() {
    pending.clear();
    framer.Reset();
    framer_failed = false;
    next_fallback = 0;
  }
  bool drop_reported = false;
  bool timer_armed = false;
  std::shared_ptr<HostTimer> document_timer;
  // Events waiting for a script thread (guarded by the source's script lock), with the
  // bytes each holds; `scheduled` while the run is on the ready list or being served.
  std::deque<std::pair<std::function<void()>, std::size_t>> tasks;
  bool scheduled = false;
};

// The running input; callbacks hold it weakly, and an event whose input is no longer the
// source's current one is dropped. Guarded by the source's mutex.
struct MetadataSource::Inputs {
  int32_t metamode = 0;
  std::string path_text;  // the file's path or the URL, UTF-8
  std::string run_name;   // the URL without its password
  std::filesystem::path path;
  int32_t period_ms = 100;
  bool polling = false;
  bool file_missing = false;  // the watch saw the file deleted; cleared by a good read
  bool request_in_flight = false;
  uint64_t request_serial = 0;
  std::shared_ptr<HostTimer> poll_timer;
  std::shared_ptr<HostTimer> share_timer;
  std::shared_ptr<HostPathWatch> watch;
  std::shared_ptr<HostFileReader> reader;
  std::shared_ptr<HostHttpRequest> request;
  std::shared_ptr<HostTcpServer> server;
  std::map<HostTcpConnection*, std::shared_ptr<Run>> connections;
  std::shared_ptr<Run> run;  // the runs of the file and URL inputs; set before the start
};

namespace detail {

inline void Log(int32_t severity, std::string_view text) {
  if (MainLogEnabled(severity)) WriteMainLog(severity, __LINE__, text);
}

}  // namespace detail
}  // namespace castplug::metadata
