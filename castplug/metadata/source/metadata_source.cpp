/*
 * Input bytes reach a Run, which pairs a script engine with its pending bytes and timer; the
 * engine's sink publishes the resulting document through the owner, and UpdateMetadata later turns
 * the stored values into the document that FillStatus and IsAdBreak read. Input callbacks post
 * tasks to a small pool of script threads, while OnInput handles its bytes on the calling thread.
 * Stopping first detaches the inputs, which makes their late callbacks stale, and then releases
 * the host objects outside the locks. Where both are needed, a run's own lock is taken before
 * mutex_, never after it.
 */
#include "castplug/metadata/source/metadata_source.h"

#include <sstream>

#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/metadata/script/main_log.h"
#include "castplug/metadata/source/source_internal.h"
#include "castplug/metadata/textdecode.h"

namespace castplug::metadata {

using detail::Log;

// The source's own engine gets a sink without an input, so what it publishes is not checked for
// staleness. It also serves as the status engine until a run reports input. The owner, settings
// and status pointers are only borrowed and must outlive the source.
MetadataSource::MetadataSource(MetadataOwner* owner, MetadataSettings* settings,
                               MetadataStatus* status)
    : owner_(owner),
      settings_(settings),
      status_out_(status),
      log_(MainLoggerScriptLog()),
      engine_(std::make_shared<MetadataParser>()),
      main_run_(std::make_shared<Run>()) {
  engine_->SetLog(log_);
  InstallSinks(*engine_, nullptr);
  main_run_->engine = engine_;
  status_engine_ = engine_;
}

// The order matters, since queued tasks and retired releases capture this. Stop ends the inputs
// that post tasks, then the script threads are joined, and only then is the main run's timer let
// go.
MetadataSource::~MetadataSource() {
  Stop();
  StopScriptThreads();
  ReleaseRunTimer(main_run_);
}

// The text is copied into the task because the caller's buffer need not last until a script thread
// gets to it. Its size is what counts against the queue limit.
void MetadataSource::PostInput(const std::shared_ptr<Run>& run, InputEvent kind,
                               std::string_view text) {
  PostToRun(
      run, [this, run, kind, text = std::string(text)] { HandleInput(run, kind, text); },
      text.size());
}

// Appends a task to the run's own queue and puts the run on the ready list if it is not there yet.
// Tasks posted with 0 bytes, such as timeouts and errors, are never refused for size; after the
// stop every task is silently dropped.
void MetadataSource::PostToRun(const std::shared_ptr<Run>& run, std::function<void()> task,
                               std::size_t bytes) {
  std::unique_lock lock(script_lock_);
  if (script_quit_) return;
  // Filling the queue exactly to the limit is still accepted. The warning is given once per
  // backlog: ScriptWorker clears the flag when the queued bytes are back at 0.
  if (bytes > 0 && queued_bytes_ + bytes > kMaxQueuedScriptBytes) {
    const bool report = !queue_drop_reported_;
    queue_drop_reported_ = true;
    lock.unlock();
    // The task may hold a run and its text, so it is destroyed after the unlock, as is the logging
    // done.
    task = nullptr;
    if (report) {
      Log(kLogWarn, "Metadata: the script is more than " + std::to_string(kMaxQueuedScriptBytes) +
                        " bytes behind, input dropped");
    }
    return;
  }
  queued_bytes_ += bytes;
  run->tasks.emplace_back(std::move(task), bytes);
  // scheduled stays true from the moment a run is listed until a worker finds its queue empty. So
  // a run is never listed twice, and two workers never serve it at once, which keeps its tasks in
  // order.
  if (run->scheduled) return;
  run->scheduled = true;
  ready_runs_.push_back(run);
  // Threads are started on demand: one more only when none is waiting and the cap is not reached.
  if (idle_script_threads_ == 0 && script_threads_.size() < kScriptThreads) {
    script_threads_.emplace_back([this] { ScriptWorker(); });
  }
  script_wake_.notify_one();
}

// An error of an input with a run goes through that run's queue, so it is reported after the data
// that arrived before it. Without a run it is reported on the calling thread.
void MetadataSource::PostInputError(const std::shared_ptr<Inputs>& inputs,
                                    const std::string& message) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = inputs ? inputs->run : nullptr;
  }
  if (!run) {
    OnInputError(inputs, message);
    return;
  }
  PostToRun(
      run, [this, inputs, message] { OnInputError(inputs, message); }, 0);
}

// Returns when no run is ready and no worker is busy, or when the threads are told to quit. It
// must not be called from a task: that task's own worker counts as busy, so the wait could end
// only by quitting.
void MetadataSource::WaitForQueuedInput() {
  std::unique_lock lock(script_lock_);
  script_idle_.wait(
      lock, [this] { return script_quit_ || (ready_runs_.empty() && busy_script_threads_ == 0); });
}

// Serves one event at a time of a run from the ready list; a run with more events goes back
// to the end of the list, so that the runs take turns.
void MetadataSource::ScriptWorker() {
  std::unique_lock lock(script_lock_);
  for (;;) {
    ++idle_script_threads_;
    script_wake_.wait(lock, [this] { return script_quit_ || !ready_runs_.empty(); });
    --idle_script_threads_;
    if (script_quit_) return;
    std::shared_ptr<Run> run = std::move(ready_runs_.front());
    ready_runs_.pop_front();
    auto [task, bytes] = std::move(run->tasks.front());
    run->tasks.pop_front();
    ++busy_script_threads_;
    lock.unlock();
    // Runs without the lock, so that other threads can post meanwhile and the task itself may
    // post. The closure is then destroyed before the lock is taken again, because it can hold the
    // run and its input.
    task();
    task = nullptr;
    lock.lock();
    --busy_script_threads_;
    // The bytes are given back only after the task has ended, so input being processed still
    // counts as backlog.
    queued_bytes_ -= bytes;
    if (queued_bytes_ == 0) queue_drop_reported_ = false;
    if (!run->tasks.empty()) {
      ready_runs_.push_back(std::move(run));
    } else {
      run->scheduled = false;
    }
    // The last holder of a run releases its timer, a host object: not under the lock.
    lock.unlock();
    run.reset();
    lock.lock();
    if (ready_runs_.empty() && busy_script_threads_ == 0) script_idle_.notify_all();
  }
}

// Final: script_quit_ is not reset, so later posts do nothing. Tasks are moved into a local list
// because a queued task holds the run whose queue it sits in, a cycle that would keep both alive.
// The local lists are destroyed on return, outside the lock.
void MetadataSource::StopScriptThreads() {
  std::vector<std::thread> threads;
  std::deque<std::shared_ptr<Run>> runs;
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(script_lock_);
    script_quit_ = true;
    // The threads are swapped out so that they can be joined without script_lock_, which each
    // needs in order to leave its loop.
    threads.swap(script_threads_);
    runs.swap(ready_runs_);
    for (const auto& run : runs) {
      for (auto& task : run->tasks) tasks.push_back(std::move(task.first));
      run->tasks.clear();
    }
    queued_bytes_ = 0;
  }
  script_wake_.notify_all();
  script_idle_.notify_all();
  for (std::thread& thread : threads) thread.join();
  // A thread that was serving an event when the stop came put its run back on the list
  // afterwards: its events hold the run (and their input), so they are released here too.
  {
    std::lock_guard lock(script_lock_);
    for (auto& run : ready_runs_) {
      for (auto& task : run->tasks) tasks.push_back(std::move(task.first));
      run->tasks.clear();
      runs.push_back(std::move(run));
    }
    ready_runs_.clear();
  }
}

void MetadataSource::InstallSinks(MetadataParser& engine, const std::shared_ptr<Inputs>& inputs) {
  MetadataParser::DocumentSink sink;
  if (inputs) {
    // The inputs own the run, the run owns the engine and the engine owns this sink. A shared
    // pointer here would close that circle and nothing would be released.
    std::weak_ptr<Inputs> weak = inputs;
    sink = [this, weak](MetadataParser&, const std::string& text) { PublishFromRun(weak, text); };
  } else {
    sink = [this](MetadataParser&, const std::string& text) { SetXmlMetadata(text); };
  }
  engine.SetSinks(
      std::move(sink), [](MetadataParser&, const std::filesystem::path&) {}, &LogVerbosePrintSink,
      this, nullptr);
}

// Gives each run an engine of its own with the current script, so that inputs do not share script
// state. With no script in the source's engine, the new one is left without one too.
std::shared_ptr<MetadataParser> MetadataSource::NewRunEngine(
    const std::shared_ptr<Inputs>& inputs) {
  auto engine = std::make_shared<MetadataParser>();
  engine->SetLog(log_);
  InstallSinks(*engine, inputs);
  std::string script;
  {
    std::lock_guard lock(mutex_);
    script = script_text_;
  }
  if (engine_->status() != ScriptStatus::NoScript) engine->SetScriptText(script);
  return engine;
}

// The run refers to its inputs weakly. of_input makes SetRunning check that those inputs are still
// the current ones and sends timeouts through the script queue.
std::shared_ptr<MetadataSource::Run> MetadataSource::NewRun(const std::shared_ptr<Inputs>& inputs) {
  auto run = std::make_shared<Run>();
  run->engine = NewRunEngine(inputs);
  run->inputs = inputs;
  run->of_input = true;
  return run;
}

// Runs the release on a new thread, so the caller does not wait for it, and joins the earlier
// threads that have finished. Unfinished ones stay in the list for a later call or for
// JoinRetired.
void MetadataSource::Retire(std::function<void()> release) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Retiring> ended;
  {
    std::lock_guard lock(retire_lock_);
    for (auto it = retiring_.begin(); it != retiring_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = retiring_.erase(it);
      } else {
        ++it;
      }
    }
    // The release function is cleared before done is set, so whatever it captured is gone by the
    // time the thread counts as finished and the join is short.
    retiring_.push_back({std::thread([release = std::move(release), done]() mutable {
                           release();
                           release = nullptr;
                           done->store(true);
                         }),
                         done});
  }
  for (Retiring& r : ended) r.thread.join();
}

void MetadataSource::JoinRetired() {
  std::vector<Retiring> all;
  {
    std::lock_guard lock(retire_lock_);
    all.swap(retiring_);
  }
  for (Retiring& r : all) r.thread.join();
}

bool MetadataSource::Start(std::shared_ptr<CHostIo> io) {
  std::lock_guard configure(configure_lock_);
  {
    std::lock_guard lock(mutex_);
    io_ = std::move(io);
  }
  SetUpScriptsFolder();
  return true;
}

// The configure lock is held only while the input, the watch and the services are taken
// out: the host objects are released after it, since the update tick takes that lock (it
// configures the source) and a host may make a release wait for any running callback. Once
// the services are gone, a configuration starts no input.
void MetadataSource::Stop() {
  DetachedInputs detached;
  std::shared_ptr<HostPathWatch> watch;
  std::shared_ptr<CHostIo> io;
  {
    std::lock_guard configure(configure_lock_);
    detached = DetachInputs();
    // Taken only after DetachInputs, which locks mutex_ itself.
    std::lock_guard lock(mutex_);
    watch = std::move(scripts_watch_);
    io = std::move(io_);
  }
  ReleaseInputs(std::move(detached));
  // The retired releases use this and may still be waiting for a script to end, so they are all
  // joined before Stop goes on.
  JoinRetired();
  watch.reset();
  io.reset();
}

// Compares the wanted settings with those applied last time and restarts the input only when
// something relevant differs. applied is overwritten at once, so old is the only record of the
// previous state. Without a UI nothing beyond that copy happens.
void MetadataSource::ConfigureSource(MetadataSettings& applied, bool enable) {
  std::lock_guard configure(configure_lock_);
  const MetadataSettings old = applied;
  applied = *settings_;
  if (!enable) applied.on = false;
  if (no_ui()) return;
  // A known script is a one-time request: its text replaces the script in both settings copies,
  // and the name is cleared even if no text was found, so that it is not loaded again on the next
  // call.
  if (!applied.set_known_scripts.empty()) {
    std::string text = engine_->LoadKnownScript(applied.set_known_scripts);
    if (!text.empty()) {
      applied.script = text;
      settings_->script = std::move(text);
    }
    settings_->set_known_scripts.clear();
  }
  if (applied.on != old.on || applied.script != old.script) {
    // The inputs stop first: a run still under way then publishes nothing after the change.
    StopInputs();
    SetStatusEngine(engine_);
    engine_->ClearScript();
    if (applied.on) {
      engine_->SetScriptText(applied.script);
      std::lock_guard lock(mutex_);
      script_set_ = true;
      // Forces the path past the unchanged-settings test below. A new script with the same port
      // and path would otherwise be set without starting an input.
      restart_pending_ = true;
      script_text_ = applied.script;
    } else {
      {
        std::lock_guard lock(mutex_);
        script_set_ = false;
        status_.script_error.clear();
        status_.status = kMetadataOff;
      }
      {
        std::lock_guard lock(document_lock_);
        document_.reset();
      }
      // An empty text removes the published variable, unless the last published text was already
      // empty.
      SetXmlMetadata("");
    }
  }
  bool script_set;
  bool restart_pending;
  {
    std::lock_guard lock(mutex_);
    script_set = script_set_;
    restart_pending = restart_pending_;
  }
  if (!script_set) {
    StopInputs();
    std::lock_guard lock(mutex_);
    // Remembered so that the next configuration with a script starts an input even if mode, path
    // and port are unchanged.
    restart_pending_ = true;
    return;
  }
  if (applied.on == old.on && !restart_pending && applied.metamode == old.metamode &&
      applied.path == old.path && applied.port == old.port && applied.polltime == old.polltime &&
      applied.user == old.user && applied.password == old.password) {
    return;
  }
  StopInputs();
  if (applied.on) {
    // A placeholder shown until input arrives: SetRunning clears the source error, and FillStatus
    // works out the script error anew from the engine.
    if (!old.on) {
      std::lock_guard lock(mutex_);
      status_.source_error = "not configured";
      status_.script_error = "not configured";
      status_.status = kMetadataError;
    }
    StartInput(applied);
  }
  std::lock_guard lock(mutex_);
  restart_pending_ = false;
}

// The engine whose state the status shows. The one it replaces may be the last reference to
// a finished connection's engine, whose destruction takes that engine's lock: it is released
// here, outside the source's mutex.
void MetadataSource::SetStatusEngine(std::shared_ptr<MetadataParser> engine) {
  {
    std::lock_guard lock(mutex_);
    status_engine_.swap(engine);
  }
  engine.reset();
}

void MetadataSource::SetRunning() {
  std::lock_guard lock(mutex_);
  status_.status = kMetadataRunning;
  status_.error = false;
  status_.source_error.clear();
}

// Handled on the calling thread, without the script queue or its size limit.
void MetadataSource::OnInput(InputEvent kind, std::string_view text) {
  HandleInput(main_run_, kind, text);
}

// Returns false for a run whose inputs are gone or replaced, so late data changes neither the
// status nor a script. The source's own run is not tied to inputs and always passes.
bool MetadataSource::SetRunning(const std::shared_ptr<Run>& run) {
  const std::shared_ptr<Inputs> inputs = run->inputs.lock();
  {
    std::lock_guard lock(mutex_);
    if (run->of_input && (!inputs || inputs_ != inputs)) return false;
    status_.status = kMetadataRunning;
    status_.error = false;
    status_.source_error.clear();
  }
  // Called after the block because SetStatusEngine locks mutex_ itself.
  SetStatusEngine(run->engine);
  return true;
}

// Start resets the run, Data feeds or collects bytes, and End feeds what is left and finishes the
// run. The run's lock is held throughout, scripts included, so a timeout cannot touch the pending
// bytes halfway.
void MetadataSource::HandleInput(const std::shared_ptr<Run>& run, InputEvent kind,
                                 std::string_view text) {
  if (!SetRunning(run)) return;
  std::lock_guard run_lock(run->mutex);
  MetadataParser& engine = *run->engine;
  switch (kind) {
    case InputEvent::Start:
      run->timer_armed = false;
      run->ClearPending();
      run->drop_reported = false;
      engine.StartRun(text);
      return;
    case InputEvent::Data: {
      // Without a ready script the bytes are discarded, so nothing piles up for a script set
      // later.
      if (engine.status() != ScriptStatus::Ready) {
        run->ClearPending();
        return;
      }
      if (engine.framing() != InputFraming::Documents) {
        // Bytes kept from earlier go in front of the new ones, so the script sees the stream in
        // order.
        if (!run->pending.empty()) {
          run->pending.append(text);
          engine.Feed(run->pending, false);
          run->ClearPending();
        } else {
          engine.Feed(text, false);
        }
        return;
      }
      run->pending.append(text);
      engine.ClearMetadataSent();
      const bool complete = run->framer.Scan(run->pending) && !run->framer_failed;
      // The explicit length keeps the zero byte in the set, so trailing zeros are skipped like
      // blanks. "<a/>\r\n" therefore still counts as ending in '>'.
      const std::size_t last = run->pending.find_last_not_of(std::string_view(" \t\r\n\0", 5));
      const bool closing =
          last != std::string::npos &&
          (run->pending[last] == '>' || run->pending[last] == ']' || run->pending[last] == '}');
      // A document is tried when the framer finds it complete, or when the text merely ends in a
      // closing character. The second way waits for next_fallback, because a '>' at the end of a
      // chunk often closes only an inner element.
      if (complete || (closing && run->pending.size() >= run->next_fallback)) {
        const bool fed = engine.Feed(DecodeText(run->pending), true);
        // A callback error counts as handled: the same bytes are not fed again.
        if (fed || !engine.last_error().empty()) {
          run->ClearPending();
          // Metadata the script has set but not sent during this feed is sent for it.
          if (!engine.metadata_sent() && engine.HasMetadata()) engine.SendMetadata();
          run->timer_armed = false;
          return;
        }
        // After a refused document the framer is no longer believed and only the fallback decides.
        // Doubling the threshold limits repeated parsing: a refusal at 1000 bytes means no further
        // try before 2000, then 4000.
        if (complete) run->framer_failed = true;
        run->next_fallback = 2 * run->pending.size();
      }
      if (run->pending.size() > kMaxPendingDocumentBytes) {
        if (!run->drop_reported) {
          Log(kLogWarn, "Metadata: no complete document in " + std::to_string(run->pending.size()) +
                            " bytes, dropped");
          run->drop_reported = true;
        }
        run->ClearPending();
        run->timer_armed = false;
        return;
      }
      // Every chunk that leaves the document open starts the timer again, so a document without a
      // recognised end is still tried after a pause.
      StartDocumentTimer(run);
      return;
    }
    case InputEvent::End:
      run->timer_armed = false;
      // The stream is over, so an incomplete document gets its last chance here instead of waiting
      // for the timer. FinishRun follows whether or not bytes were left.
      if (engine.status() == ScriptStatus::Ready && !run->pending.empty()) {
        const bool documents = engine.framing() == InputFraming::Documents;
        engine.Feed(documents ? DecodeText(run->pending) : run->pending, false);
        run->ClearPending();
      }
      engine.FinishRun();
      return;
  }
}

// Called with the run's lock held. The timer is kept for the run's life and only disarmed:
// a timer must not be destroyed from inside its own callback.
void MetadataSource::StartDocumentTimer(const std::shared_ptr<Run>& run) {
  if (!run->document_timer) {
    std::shared_ptr<CHostIo> io;
    {
      std::lock_guard lock(mutex_);
      io = io_;
    }
    // Before Start and after Stop there is no host service, hence no timer; the bytes then wait
    // for more data or for End.
    if (!io) return;
    // The run owns the timer, so a shared pointer in the callback would keep the run alive for
    // good.
    std::weak_ptr<Run> weak = run;
    run->document_timer = io->CreateTimer(
        [this, weak] {
          const auto locked = weak.lock();
          if (!locked) return;
          if (locked->of_input) {
            // An input's timeout joins the run's queue, so its script runs on a script thread and
            // after the data already queued.
            PostToRun(
                locked, [this, locked] { OnDocumentTimeout(locked); }, 0);
          } else {
            OnDocumentTimeout(locked);
          }
        },
        0);
  }
  if (!run->document_timer) return;
  run->timer_armed = true;
  run->document_timer->Start(kDocumentTimeoutMs);
}

// Feeds the collected bytes as they are and drops them whatever the result. A cleared timer_armed
// means the document was settled, or the run restarted or ended, after the timer fired, and then
// nothing is done.
void MetadataSource::OnDocumentTimeout(const std::shared_ptr<Run>& run) {
  std::lock_guard run_lock(run->mutex);
  if (!run->timer_armed) return;
  run->timer_armed = false;
  MetadataParser& engine = *run->engine;
  engine.ClearMetadataSent();
  if (engine.Feed(DecodeText(run->pending), false) && !engine.metadata_sent() &&
      engine.HasMetadata()) {
    engine.SendMetadata();
  }
  run->ClearPending();
}

// The timer is moved out under the run's lock but released after it: the release may wait for a
// running callback, and OnDocumentTimeout needs that same lock. A script holding the lock makes
// this call wait.
void MetadataSource::ReleaseRunTimer(const std::shared_ptr<Run>& run) {
  std::shared_ptr<HostTimer> timer;
  {
    std::lock_guard run_lock(run->mutex);
    run->timer_armed = false;
    timer = std::move(run->document_timer);
  }
  timer.reset();
}

void MetadataSource::OnInputError(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    status_.status = kMetadataError;
    status_.error = true;
    status_.source_error = message;
  }
  // Taken after mutex_ is free again, since StartDocumentTimer takes mutex_ while holding a run's
  // lock and nesting them the other way round could deadlock.
  std::lock_guard run_lock(main_run_->mutex);
  main_run_->timer_armed = false;
}

void MetadataSource::OnInputError(const std::shared_ptr<Inputs>& inputs,
                                  const std::string& message) {
  std::lock_guard lock(mutex_);
  // An error from inputs already replaced must not overwrite the status of the current ones.
  if (!inputs || inputs_ != inputs) return;
  status_.status = kMetadataError;
  status_.error = true;
  status_.source_error = message;
}

void MetadataSource::ReportFailure(const std::string& message) {
  Log(kLogError, "Metadata: " + message);
  OnInputError(message);
}

void MetadataSource::StopInputs() {
  ReleaseInputs(DetachInputs());
}

// Clearing inputs_ is what makes the old callbacks stale, as SetRunning and OnInputError compare
// against it. The status goes back to the source's own engine, so it does not hold on to a stopped
// run's engine.
MetadataSource::DetachedInputs MetadataSource::DetachInputs() {
  DetachedInputs detached;
  {
    std::lock_guard lock(mutex_);
    detached.inputs = std::move(inputs_);
  }
  SetStatusEngine(engine_);
  return detached;
}

void MetadataSource::ReleaseInputs(DetachedInputs detached) {
  std::shared_ptr<Inputs> inputs = std::move(detached.inputs);
  // From here on no callback of the input changes anything. Released outside every lock: a
  // release waits for a callback of the object that is running, and that callback may be
  // waiting for one of the locks. The timers, the watch and the listening server run no
  // script and are released here, in this order, so that a new server can take the port;
  // the request, the reader and the connections may be running a script and are released
  // on a thread of their own.
  std::shared_ptr<HostHttpRequest> request;
  std::shared_ptr<HostFileReader> reader;
  std::shared_ptr<HostTimer> share_timer;
  std::shared_ptr<HostPathWatch> watch;
  std::shared_ptr<HostTcpServer> server;
  std::shared_ptr<HostTimer> poll_timer;
  std::map<HostTcpConnection*, std::shared_ptr<Run>> connections;
  std::shared_ptr<Run> run;
  if (inputs) {
    // Only the handles are moved out under the lock; their destruction waits until it is free.
    std::lock_guard lock(mutex_);
    request = std::move(inputs->request);
    reader = std::move(inputs->reader);
    share_timer = std::move(inputs->share_timer);
    watch = std::move(inputs->watch);
    server = std::move(inputs->server);
    poll_timer = std::move(inputs->poll_timer);
    connections.swap(inputs->connections);
    run = inputs->run;  // callbacks under way still read it
  }
  // A script still running for the stopped input ends at its next deadline check.
  for (auto& [connection, connection_run] : connections) connection_run->engine->Cancel();
  if (run) run->engine->Cancel();
  share_timer.reset();
  watch.reset();
  std::vector<std::shared_ptr<HostTcpConnection>> open;
  if (server) {
    // The listening port is given back now, not when the last holder lets go (an accept on
    // its way on the host's thread): the next input may listen on it at once.
    server->StopListening();
    // Open connections may be inside a script, so they are taken from the server here and released
    // on the retiring thread, which leaves the server quick to let go.
    open = server->DetachConnections();
  }
  server.reset();
  poll_timer.reset();
  // The host objects go first and the run timers last, because ReleaseRunTimer waits for a run's
  // lock that a script may hold until its cancellation takes effect. This is also called when no
  // inputs were detached; the thread then has only empty handles.
  Retire([this, request = std::move(request), reader = std::move(reader), open = std::move(open),
          connections = std::move(connections), run = std::move(run)]() mutable {
    request.reset();
    reader.reset();
    open.clear();
    for (auto& [connection, connection_run] : connections) ReleaseRunTimer(connection_run);
    if (run) ReleaseRunTimer(run);
  });
  // The source's own run serves OnInput only, never an input's callback.
  ReleaseRunTimer(main_run_);
}

void MetadataSource::SetXmlMetadata(const std::string& text) {
  std::lock_guard publish(publish_lock_);
  PublishLocked(text);
}

// The check and the publishing share publish_lock_. When ConfigureSource clears the metadata after
// stopping the inputs, a publish under way therefore finishes before the clearing, and a later one
// is checked against the changed state.
void MetadataSource::PublishFromRun(const std::weak_ptr<Inputs>& inputs, const std::string& text) {
  const std::shared_ptr<Inputs> locked = inputs.lock();
  std::lock_guard publish(publish_lock_);
  if (!IsCurrent(locked)) return;
  PublishLocked(text);
}

void MetadataSource::PublishLocked(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    // Repeated text is not passed on. It is recorded before the owner is called, and the owner is
    // called without mutex_.
    if (text == last_document_) return;
    last_document_ = text;
  }
  if (text.empty()) {
    owner_->RemoveNamedVariable(std::string(kXmlMetadataKey));
  } else {
    owner_->SetNamedVariable(std::string(kXmlMetadataKey), text);
  }
}

// Builds a fresh document from the four known keys and swaps it in. Returns false, leaving the
// current document alone, when none of the four is pending.
bool MetadataSource::UpdateMetadata(MetadataValues& values) {
  const std::vector<std::string> pending_keys = values.ListVariableNames();
  if (pending_keys.empty()) {
    Log(kLogWarn, "Metadata update with no data");
    return false;
  }
  auto pending = [&](std::string_view key) {
    for (const std::string& k : pending_keys) {
      if (k == key) return true;
    }
    return false;
  };
  const bool no_ui = this->no_ui();
  std::optional<std::string> xml;
  std::optional<std::string> compact;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  bool any = false;
  for (auto [key, slot] : {std::pair{kXmlMetadataKey, &xml}, std::pair{kCompactSongKey, &compact},
                           std::pair{kTitleKey, &title}, std::pair{kArtistKey, &artist}}) {
    if (!pending(key)) continue;
    any = true;
    *slot = values.Find(key);
    // Without a UI, a value found here marks the metadata as coming from the host, which
    // FillStatus shows as Automatic.
    if (*slot && no_ui) {
      std::lock_guard lock(mutex_);
      host_metadata_ = true;
    }
  }
  if (!any) return false;
  // Keys that were not pending keep the value an earlier update read.
  if (!pending(kXmlMetadataKey)) xml = values.Find(kXmlMetadataKey);
  if (!pending(kCompactSongKey)) compact = values.Find(kCompactSongKey);
  if (!pending(kTitleKey)) title = values.Find(kTitleKey);
  if (!pending(kArtistKey)) artist = values.Find(kArtistKey);

  // A new document each time, never an edit of the current one, because readers hold the old one
  // by shared pointer without a lock.
  auto document = std::make_shared<pugi::xml_document>();
  if (xml) {
    const pugi::xml_parse_result result =
        document->load_buffer(xml->data(), xml->size(),
                              pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
    // Not fatal: the update goes on with whatever nodes the document has, and title and artist can
    // still be added.
    if (!result) {
      Log(kLogWarn, std::string("Metadata xml_metadata parse error: ") + result.description());
    }
  }
  pugi::xml_node metadata = document->child("metadata");
  if (!metadata) metadata = document->append_child("metadata");
  auto set_text = [&](const char* name, const std::string& value) {
    pugi::xml_node node = metadata.child(name);
    if (!node) node = metadata.append_child(name);
    node.text().set(value.c_str());
  };
  // Separate values replace the elements of the same name from the XML text.
  if (title) set_text("title", *title);
  if (artist) set_text("artist", *artist);
  bool publish = true;
  if (compact) {
    set_text("compact_song", *compact);
  } else {
    const std::string a = artist.value_or("");
    const std::string t = title.value_or("");
    // Artist "A" and title "T" give "A - T"; one alone gives just that one. With neither, a
    // compact_song from the XML stays as it was.
    const std::string text = !a.empty() && !t.empty() ? a + " - " + t : !a.empty() ? a : t;
    if (!text.empty()) set_text("compact_song", text);
    // When the pending keys were all removed and no other value is left, there is nothing to show
    // and the old document is cleared.
    publish = xml || title || artist;
  }
  std::lock_guard lock(document_lock_);
  if (publish) {
    document_ = std::move(document);
  } else {
    document_.reset();
  }
  return true;
}

// An absent or empty adbreak element gives the default answer, which callers can tell from a
// definite false. Only "true" and "1" count as true, so "TRUE" is present but false.
AdBreakAnswer MetadataSource::IsAdBreak() const {
  std::lock_guard lock(document_lock_);
  if (!document_) return {};
  const char* text = document_->child("metadata").child("adbreak").child_value();
  if (text == nullptr || *text == '\0') return {};
  const std::string_view value(text);
  return {true, value == "true" || value == "1"};
}

// Works on status_ itself and copies it out at the end, so values such as the error text carry
// over between calls. The document is fetched first, which keeps document_lock_ and mutex_ from
// being held together.
void MetadataSource::FillStatus(const MetadataSettings& settings) {
  const MetadataDocument document = this->document();
  std::shared_ptr<MetadataParser> status_engine;  // released after the lock, see above
  std::lock_guard lock(mutex_);
  status_engine = status_engine_;
  MetadataStatus& s = status_;
  if (no_ui_) {
    s.show = false;
    s.show_path = s.show_port = s.show_poll = s.show_user = false;
    s.has_known_scripts = false;
    if (host_metadata_) {
      s.status = kMetadataAutomatic;
      s.show_title = true;
    } else {
      s.show_title = false;
    }
    s.error_string.clear();
    s.error = false;
  } else {
    s.show = true;
    s.show_title = true;
    const bool polling = inputs_ && inputs_->polling;
    s.show_path = settings.metamode == kMetamodeFile || settings.metamode == kMetamodeUrl;
    s.show_port = settings.metamode == kMetamodeTcpServer;
    s.show_poll =
        settings.metamode == kMetamodeUrl || (settings.metamode == kMetamodeFile && polling);
    s.show_user = s.show_path;
    // Metadata counts as on only once it was applied as on: with the instance switched off
    // the source is Off, not in error for the script it no longer runs.
    if (!settings.on || !script_set_) {
      s.script_error.clear();
      s.error_string.clear();
      s.error = false;
    } else {
      const MetadataParser& engine = status_engine ? *status_engine : *engine_;
      if (engine.status() != ScriptStatus::Ready) {
        s.script_error = engine.error_text();
        s.status = kMetadataError;
      } else {
        // A ready script can still have failed on its last data; this shows as an error but leaves
        // the status value unchanged.
        const std::string last = engine.last_error();
        s.script_error = last.empty() ? std::string() : "Last data not handled: " + last;
      }
      // A source error hides a script error, since only one string is shown.
      if (!s.source_error.empty()) {
        s.error_string = s.source_error;
        s.error = true;
      } else if (!s.script_error.empty()) {
        s.error_string = s.script_error;
        s.error = true;
      } else {
        s.error_string.clear();
        s.error = false;
      }
    }
  }
  // With a UI the title is withheld in an error or while off, even if a document is still there;
  // without one it is shown whenever a document exists.
  if (document && (no_ui_ || (!s.error && s.status != kMetadataOff))) {
    s.has_title = true;
    s.title = document->child("metadata").child("compact_song").child_value();
  } else {
    s.has_title = false;
    s.title.clear();
  }
  if (status_out_ != nullptr) *status_out_ = s;
}

MetadataDocument MetadataSource::document() const {
  std::lock_guard lock(document_lock_);
  return document_;
}

ScriptStatus MetadataSource::ScriptState() const {
  std::shared_ptr<MetadataParser> engine;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the engine is asked for its state without mutex_ held.
    engine = status_engine_;
  }
  return (engine ? engine : engine_)->status();
}

bool MetadataSource::polling() const {
  std::lock_guard lock(mutex_);
  return inputs_ && inputs_->polling;
}

bool MetadataSource::no_ui() const {
  std::lock_guard lock(mutex_);
  return no_ui_;
}

bool MetadataSource::host_metadata() const {
  std::lock_guard lock(mutex_);
  return host_metadata_;
}

// nullopt means nothing was left to update, while a null document means that there is no metadata
// now. adbreak is touched only when an answer was found, so the caller's value otherwise stays.
std::optional<MetadataDocument> RunStagesMetadataUpdate(MetadataValues& values,
                                                        MetadataSource& source,
                                                        std::optional<bool>& adbreak) {
  std::vector<std::string> pending = values.ListVariableNames();
  auto has = [&](std::string_view key) {
    for (const std::string& k : pending) {
      if (k == key) return true;
    }
    return false;
  };
  if (has(kAdBreakKey)) {
    if (const auto value = values.Find(kAdBreakKey)) adbreak = *value == "true" || *value == "1";
  }
  // Worked out before pending is reassigned, because has looks at that same list.
  const bool xml_pending = has(kXmlMetadataKey);
  pending = values.ListVariableNames();
  if (pending.empty()) return std::nullopt;
  if (source.UpdateMetadata(values)) {
    const AdBreakAnswer answer = source.IsAdBreak();
    // An answer in newly arrived XML overrides the separate ad break key read above. An older
    // document is not consulted, so it cannot repeat a past answer.
    if (xml_pending && answer.present) adbreak = answer.value;
  }
  return source.document();
}

std::string DocumentToText(const MetadataDocument& document) {
  if (!document) return {};
  std::ostringstream out;
  document->save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace castplug::metadata
