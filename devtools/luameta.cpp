// luameta: runs a metadata script over a file, standard input or the clients of a TCP port
// on loopback, the way a metadata source feeds it, and prints every document the script
// sends ("document: ...") and every log line ("log <severity>: ...") on standard output.
// Received bytes are grouped as the source groups them: characters and lines as they come,
// documents once the bytes end in '>', ']' or '}' (and what is left at the end of a run).
// With --mode tcp|file|url it runs a whole metadata source over the stand-in host instead:
// the TCP server on loopback, the watched file or the polled URL, printing each published
// "xml_metadata" ("document: ..."), each change of the source's error ("status: ...") and the
// plug-in's log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/metadata/script/metadata_parser.h"
#include "castplug/metadata/source/metadata_routing.h"
#include "castplug/metadata/source/metadata_source.h"
#include "castplug/metadata/textdecode.h"
#include "outside/pluginhost/plugin_host.h"

namespace {

using namespace castplug::metadata;

// A severity without a case prints as LOG, so the result is never null and can be joined to a
// string directly.
const char* SeverityName(int32_t severity) {
  switch (severity) {
    case kLogError:
      return "ERROR";
    case kLogWarn:
      return "WARN";
    case kLogInfo:
      return "INFO";
    case kLogVerb:
      return "VERB";
    case kLogVerb3:
      return "VERB3";
    case kLogVerb5:
      return "VERB5";
    default:
      return "LOG";
  }
}

// Lower numbers are more severe, so max_ lets through everything up to and including itself. Write
// does not filter; PrintToLog shows the pattern of asking Enabled first.
class StdoutLog final : public ScriptLog {
 public:
  explicit StdoutLog(int32_t max) : max_(max) {}
  bool Enabled(int32_t severity) const override { return severity <= max_; }
  void Write(int32_t severity, std::string_view text) override {
    std::cout << "log " << SeverityName(severity) << ": " << text << std::endl;
  }

 private:
  int32_t max_;
};

// user1 is the raw pointer main passes to SetSinks. It stays valid because main declares the
// shared log before the parser, so the log is destroyed later.
void PrintToLog(const char* text, void* user1, void*) {
  auto* log = static_cast<StdoutLog*>(user1);
  if (log->Enabled(kLogVerb)) log->Write(kLogVerb, text);
}

// One run of the script over the pieces of one input.
class Run {
 public:
  // Nothing closes the run by itself: the caller must call End() once after the last Data(), or
  // FinishRun() is not reached.
  Run(MetadataParser& parser, std::string_view name) : parser_(parser) { parser_.StartRun(name); }
  void Data(std::string_view piece) {
    // Once the script is no longer ready, further bytes are dropped instead of piling up in
    // pending_.
    if (parser_.status() != ScriptStatus::Ready) return;
    // Characters and lines go to the script undecoded and at once; pending_ fills only for
    // documents.
    if (parser_.framing() != InputFraming::Documents) {
      parser_.Feed(piece, false);
      return;
    }
    pending_.append(piece);
    // Reset before each attempt, so that metadata_sent() afterwards tells whether this very
    // document made the script send.
    parser_.ClearMetadataSent();
    // The explicit length 5 keeps the NUL in the set, which a plain literal would lose. It matters
    // for UTF-16LE, where a closing '>' arrives as the bytes 3E 00 and the last byte that counts
    // is the 3E.
    const std::size_t last = pending_.find_last_not_of(std::string_view(" \t\r\n\0", 5));
    if (last == std::string::npos) return;
    const char c = pending_[last];
    if (c != '>' && c != ']' && c != '}') return;
    // A closing character does not prove the document complete. If "<a><b/>" arrives first and
    // Feed returns false without an error, the bytes stay and the next try sees "<a><b/></a>". An
    // error clears them too, so a broken document is not fed again. Decoding takes all pending
    // bytes each time, because one piece may end inside a character.
    if (parser_.Feed(DecodeText(pending_), true) || !parser_.last_error().empty()) {
      pending_.clear();
      // Sends on the script's behalf only if it left metadata behind without sending it itself.
      if (!parser_.metadata_sent() && parser_.HasMetadata()) parser_.SendMetadata();
    }
  }
  void End() {
    // No more bytes can come, so the rest is fed whatever character it ends in.
    if (parser_.status() == ScriptStatus::Ready && !pending_.empty()) {
      const bool documents = parser_.framing() == InputFraming::Documents;
      parser_.ClearMetadataSent();
      if (parser_.Feed(documents ? DecodeText(pending_) : pending_, false) && documents &&
          !parser_.metadata_sent() && parser_.HasMetadata()) {
        parser_.SendMetadata();
      }
    }
    // Done in every state, also after a script error, so that each run is finished.
    pending_.clear();
    parser_.FinishRun();
  }

 private:
  // Borrowed, and shared by successive runs, as with the clients of ServeLoopback; only pending_
  // belongs to a single run.
  MetadataParser& parser_;
  std::string pending_;
};

// Reads until the end of input; a read error other than an interruption ends the run the same way,
// with End() still called. The descriptor stays open and is the caller's to close. A buffer may
// cut a line or document anywhere, which Run and the parser have to bridge.
void FeedDescriptor(MetadataParser& parser, int fd, std::string_view name) {
  Run run(parser, name);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.Data(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  run.End();
}

// Serves clients strictly one after another with the same parser; a second one waits in the listen
// queue until the first disconnects. Returns 2 if the socket can not be set up.
int ServeLoopback(MetadataParser& parser, int port, int connections) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  if (server < 0) {
    std::cerr << "luameta: socket: " << std::strerror(errno) << "\n";
    return 2;
  }
  const int one = 1;
  // Lets a restarted tool bind its port again while old connections still linger in TIME_WAIT.
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server, 8) != 0) {
    std::cerr << "luameta: can not listen on 127.0.0.1:" << port << ": " << std::strerror(errno)
              << "\n";
    close(server);
    return 2;
  }
  socklen_t length = sizeof address;
  // With port 0 the system picks one at bind, so the address is read back to print the real
  // number.
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  std::cout << "listening on 127.0.0.1:" << ntohs(address.sin_port) << std::endl;
  for (int served = 0; connections == 0 || served < connections; ++served) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const int client = accept(server, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (client < 0) {
      if (errno == EINTR) {
        // Cancels the loop's ++served, so an interrupted accept does not use up one of the allowed
        // connections.
        --served;
        continue;
      }
      break;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    FeedDescriptor(parser, client, std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
    close(client);
  }
  close(server);
  return 0;
}

// ---- a whole source over the stand-in host ----

std::mutex g_output_mutex;
// Set by the signal handlers and polled by RunSource; a lock-free atomic is among the few things a
// handler may touch.
std::atomic<bool> g_stop{false};

// The lock keeps lines whole when the host's log callback, the owner and the main loop print at
// the same time.
void PrintLine(const std::string& line) {
  std::lock_guard lock(g_output_mutex);
  std::cout << line << std::endl;
}

void PrintHostLog(int32_t severity, const char* text) {
  PrintLine(std::string("log ") + SeverityName(severity) + ": " + (text != nullptr ? text : ""));
}

// Receives what the source publishes and counts the documents. The mutex guards that count, and
// changed wakes RunSource when it grows.
class PrintingOwner final : public MetadataOwner {
 public:
  const castplug::OptionMap& Options() const override { return options; }
  void SetNamedVariable(const std::string& key, const std::string& value) override {
    // Needs the full name, since the member of the same name hides the namespace's function.
    castplug::metadata::SetNamedVariable(values, {}, key.c_str(), value.c_str());
    if (key == kXmlMetadataKey) {
      // Printed before the mutex is taken: the two locks are never nested here, and the document
      // is out before the count can end the main loop.
      PrintLine("document: " + value);
      std::lock_guard lock(mutex);
      ++documents;
      changed.notify_all();
    }
  }
  void RemoveNamedVariable(const std::string& key) override {
    castplug::metadata::RemoveNamedVariable(values, {}, key.c_str());
  }

  castplug::OptionMap options;
  MetadataValues values;
  std::mutex mutex;
  std::condition_variable changed;
  int documents = 0;
};

// Binds to port 0, reads back the number the system chose and closes the socket again. Returns 0
// if any step fails.
uint16_t PickLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Zero for documents or seconds means no such limit; with both at zero only a signal ends the run.
struct SourceRun {
  std::string mode;
  std::string path;
  int port = 0;
  double poll = 3;
  int documents = 0;
  int seconds = 0;
  int severity = kLogVerb5;
};

int RunSource(const std::string& script, const SourceRun& run) {
  // The handlers only set the flag; the loop below sees it at its next round, which the wait keeps
  // to about 50 ms.
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  castplug::InstallHostLogCallback(&PrintHostLog);
  castplug::SetLogSeverity(run.severity);

  PrintingOwner owner;
  owner.options.Set("Metadata_no_auto_path", "yes");
  castplug::MetadataSettings settings;
  settings.on = true;
  // The --mode check in main admits three words, so what is left here is "url".
  settings.metamode = run.mode == "tcp"    ? kMetamodeTcpServer
                      : run.mode == "file" ? kMetamodeFile
                                           : kMetamodeUrl;
  settings.path = run.path;
  settings.port = run.port == 0 && run.mode == "tcp" ? PickLoopbackPort() : run.port;
  settings.polltime = run.poll;
  settings.script = script;
  castplug::MetadataStatus status;

  pluginhost::PluginHost host;
  auto io = std::make_shared<castplug::CHostIo>(host.record(), host.context(), "");
  int result = 0;
  {
    // Declared last, in its own block, so that it is destroyed before the owner, settings and
    // status it points to.
    MetadataSource source(&owner, &settings, &status);
    source.Start(io);
    castplug::MetadataSettings applied;
    source.ConfigureSource(applied, true);
    // A zero port means no listening server, and then no line claims one.
    if (run.mode == "tcp" && source.ServerPort() != 0) {
      PrintLine("listening on 127.0.0.1:" + std::to_string(source.ServerPort()));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(run.seconds);
    std::string last_error;
    for (;;) {
      {
        std::unique_lock lock(owner.mutex);
        // May return for a document, the timeout or no reason at all; the count is therefore
        // tested afterwards, still under the lock. The timeout also paces the checks of status,
        // signal and time below, which run after the lock is released.
        owner.changed.wait_for(lock, std::chrono::milliseconds(50));
        if (run.documents > 0 && owner.documents >= run.documents) break;
      }
      source.FillStatus(settings);
      // Only changes are printed. As last_error starts empty, "running" appears only once an
      // earlier error has gone.
      if (status.error_string != last_error) {
        last_error = status.error_string;
        PrintLine("status: " + (last_error.empty() ? std::string("running") : last_error));
      }
      // The end time is computed even for zero seconds, but ignored then.
      if (g_stop || (run.seconds > 0 && std::chrono::steady_clock::now() >= end)) break;
    }
    // Asked before Stop(), while the source is still running.
    if (source.ScriptState() == ScriptStatus::ScriptError) result = 1;
    source.Stop();
  }
  return result;
}

}  // namespace

// Exit codes: 0 for success, 1 for a script error, 2 when a file can not be read or the port not
// be opened.
int main(int argc, char** argv) {
  CLI::App app{"Runs a metadata script over a file, standard input or a TCP port on loopback"};
  std::string script_path;
  std::string input = "-";
  // Minus one stands for "no --port given", because 0 is a valid request for any free port.
  int port = -1;
  int connections = 0;
  int time_limit_ms = 2000;
  int severity = kLogVerb5;
  app.add_option("script", script_path, "the .lua script")->required();
  app.add_option("input", input,
                 "the input file, or - for standard input; with --mode file or url: the "
                 "file's path or the URL");
  app.add_option("--port", port, "serve TCP clients on 127.0.0.1 at this port (0: any)");
  app.add_option("--connections", connections, "stop after this many clients (0: never)");
  app.add_option("--time-limit", time_limit_ms, "time budget of one entry in ms")
      ->check(CLI::Range(1, 600000));
  app.add_option("--severity", severity, "highest severity logged (2 ERROR .. 9 VERB5)");
  SourceRun source_run;
  app.add_option("--mode", source_run.mode, "run a whole metadata source: tcp, file or url")
      ->check(CLI::IsMember({"tcp", "file", "url"}));
  app.add_option("--poll", source_run.poll, "file or url: poll period in seconds");
  app.add_option("--documents", source_run.documents,
                 "with --mode: stop after this many documents (0: never)");
  app.add_option("--seconds", source_run.seconds, "with --mode: stop after this long (0: never)");
  CLI11_PARSE(app, argc, argv);

  std::ifstream script_file(script_path, std::ios::binary);
  if (!script_file) {
    std::cerr << "luameta: can not read " << script_path << "\n";
    return 2;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string script((std::istreambuf_iterator<char>(script_file)),
                     std::istreambuf_iterator<char>());

  auto log = std::make_shared<StdoutLog>(severity);
  MetadataParser parser;
  parser.SetLog(log);
  parser.SetSinks(
      [](MetadataParser&, const std::string& document) {
        std::cout << "document: " << document << std::endl;
      },
      [](MetadataParser&, const std::filesystem::path&) {}, &PrintToLog, log.get(), nullptr);
  ScriptLimits limits;
  limits.time_budget = std::chrono::milliseconds(time_limit_ms);
  parser.SetLimits(limits);
  parser.SetScriptText(DecodeText(script));

  // RunSource gets the script text and its own settings; the parser prepared above takes no part,
  // so --time-limit and --connections do not reach it.
  if (!source_run.mode.empty()) {
    // A source has no standard input to read, so "-" becomes an empty path.
    source_run.path = input == "-" ? std::string() : input;
    source_run.port = port < 0 ? 0 : port;
    source_run.severity = severity;
    return RunSource(DecodeText(script), source_run);
  }

  int result = 0;
  // A given port wins over the input argument.
  if (port >= 0) {
    result = ServeLoopback(parser, port, connections);
  } else if (input == "-") {
    FeedDescriptor(parser, 0, "stdin");
  } else {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::cerr << "luameta: can not read " << input << "\n";
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Run run(parser, input);
    // The whole file goes in as one piece; End() then feeds whatever Data() left pending.
    run.Data(bytes);
    run.End();
  }
  // Keeps a 2 from ServeLoopback from being overwritten.
  if (result == 0 && parser.status() == ScriptStatus::ScriptError) result = 1;
  return result;
}
