// The three inputs of a metadata source: the TCP server, the watched or polled file and the
// polled URL, over the host's services.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/statfs.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "castplug/metadata/source/metadata_source.h"
#include "castplug/metadata/source/source_internal.h"
#include "castplug/metadata/textdecode.h"
#include "castplug/settings/protect.h"
#include "tools/base/strings.h"

namespace castplug::metadata {

using detail::Log;
namespace fs = std::filesystem;

namespace {

// substr shortens its count to what is there, so a text shorter than the prefix compares unequal
// and nothing is read past its end.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// A whole integer in C notation (decimal, 0x hexadecimal, leading-0 octal).
std::optional<long long> ParseWholeInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtoll reports overflow through errno but does not clear it on success, so an older error
  // would otherwise reject a good number. "0x10" gives 16 and "010" gives 8; "8 clients" gives
  // nothing, because parsing stops before the end.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> list;
  std::string current;
  for (const char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) list.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) list.push_back(std::move(current));
  return list;
}

// A file system that lives on another machine (the drive type "remote" elsewhere).
bool OnNetworkFileSystem(const fs::path& path) {
  struct statfs info {};
  fs::path probe = path;
  // The file may not exist yet, so the walk goes up to the nearest ancestor that statfs can answer
  // for. If /mnt/share/now.txt is absent, the file system of /mnt/share decides. The count bounds
  // the walk.
  for (int i = 0; i < 64 && !probe.empty(); ++i) {
    if (::statfs(probe.c_str(), &info) == 0) {
      switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969UL:      // NFS
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x517BUL:      // SMB
          return true;
        default:
          return false;
      }
    }
    // The parent of the root is the root itself, which would repeat until the count ran out.
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  return false;
}

}  // namespace

int32_t MetadataSource::PollPeriodMs(double polltime) {
  const double floor = static_cast<double>(0.1f);
  // NaN fails the comparison and so takes the floor, as zero and negative times do. A polltime of
  // 2.5 gives 2500 ms, and 0.01 gives 100.
  const double seconds = polltime > floor ? polltime : floor;
  const double ms = seconds * 1000.0;
  // Caught before the cast, because converting a double outside the range of int32_t is undefined;
  // infinity ends here too.
  if (!(ms < 2147483647.0)) return 2147483647;
  const auto period = static_cast<int32_t>(ms);
  return period < 100 ? 100 : period;
}

std::string MetadataSource::PeerAddressText(const void* address, int32_t length) {
  if (address == nullptr || length <= 0) return "(null)";
  const auto* bytes = static_cast<const uint8_t*>(address);
  uint16_t family = 0;
  if (length < 2) return "Unsupported address kind";
  // Copied rather than read through a pointer, as the buffer need not be aligned for a 16-bit
  // value. The family is in host byte order, while the port after it has its high byte first: 1F
  // 90 is 8080.
  std::memcpy(&family, bytes, 2);
  const uint16_t port = length >= 4 ? static_cast<uint16_t>((bytes[2] << 8) | bytes[3]) : 0;
  char text[INET6_ADDRSTRLEN] = {};
  if (family == kInterfaceFamilyIpv4) {
    if (length < 16) return "(invalid)";
    if (inet_ntop(AF_INET, bytes + 4, text, sizeof text) == nullptr) return "(invalid)";
  } else if (family == kInterfaceFamilyIpv6) {
    // An IPv6 address starts at byte 8, behind the port and four bytes of flow information, where
    // an IPv4 address starts at byte 4. The length tests cover the whole structure before
    // inet_ntop reads from it.
    if (length < 28) return "(invalid)";
    if (inet_ntop(AF_INET6, bytes + 8, text, sizeof text) == nullptr) return "(invalid)";
  } else {
    return "Unsupported address kind";
  }
  std::string result(text);
  // Port 0 stands for no known port, also when the structure was too short to hold one, and is
  // left out of the text.
  if (port != 0) result += ":" + std::to_string(port);
  return result;
}

bool MetadataSource::IsNetworkPath(std::string_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    if (path.size() >= 8 && path.substr(0, 8) == R"(\\?\UNC\)") return true;
    if (path.size() >= 4 && (path.substr(0, 4) == R"(\\?\)" || path.substr(0, 4) == R"(\\.\)")) {
      return false;  // a device or long-path form: no drive letters here
    }
    return true;
  }
  return !path.empty() && OnNetworkFileSystem(fs::path(std::string(path)));
}

// Callbacks of servers, timers, watches and readers can arrive after the input was replaced. They
// ask here first and drop their event when their Inputs are no longer the installed ones. It locks
// mutex_, so callers must not already hold it.
bool MetadataSource::IsCurrent(const std::shared_ptr<Inputs>& inputs) const {
  std::lock_guard lock(mutex_);
  return inputs && inputs_ == inputs;
}

uint16_t MetadataSource::ServerPort() const {
  std::shared_ptr<HostTcpServer> server;
  {
    std::lock_guard lock(mutex_);
    // The pointer is copied under the lock and the server is asked after the lock is released, so
    // the call into the host does not run with mutex_ held. Without a server the answer is 0.
    if (inputs_) server = inputs_->server;
  }
  return server ? static_cast<uint16_t>(server->Operation(1, 0, 0)) : 0;
}

std::size_t MetadataSource::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return inputs_ ? inputs_->connections.size() : 0;
}

void MetadataSource::StartInput(const MetadataSettings& applied) {
  auto inputs = std::make_shared<Inputs>();
  inputs->metamode = applied.metamode;
  inputs->period_ms = PollPeriodMs(applied.polltime);
  if (applied.metamode == kMetamodeFile || applied.metamode == kMetamodeUrl) {
    // A file or URL has one run, used again for each read or answer. The TCP server gets a run per
    // connection in AcceptClient instead.
    inputs->run = NewRun(inputs);
  }
  std::shared_ptr<CHostIo> io;
  {
    std::lock_guard lock(mutex_);
    io = io_;
    if (!io) return;  // not started: configured, but no input runs
    // Installed before the input starts: the callbacks compare their Inputs with inputs_, and a
    // result arriving earlier would be dropped as outdated.
    inputs_ = inputs;
  }
  switch (applied.metamode) {
    case kMetamodeTcpServer:
      StartTcpServerInput(applied, inputs, io);
      break;
    case kMetamodeFile:
      StartFileInput(applied, inputs, io);
      break;
    case kMetamodeUrl:
      StartUrlInput(applied, inputs, io);
      break;
    default:
      break;
  }
}

// ---- TCP server ----

void MetadataSource::StartTcpServerInput(const MetadataSettings& applied,
                                         const std::shared_ptr<Inputs>& inputs,
                                         const std::shared_ptr<CHostIo>& io) {
  // After this check the cast to uint16_t below loses nothing; 65536 would otherwise turn into
  // port 0.
  if (applied.port <= 0 || applied.port > 65535) {
    OnInputError("Bad listening port");
    return;
  }
  auto server = io->OpenServer();
  int64_t maximum = 1;
  // The default of 1 stands when the option is absent or is not a whole number, such as "two". A
  // number of 0 or less keeps it as well, but with a warning.
  if (const auto option = GetOption(owner_->Options(), "Metadata_server_maxclient")) {
    const auto value = ParseWholeInteger(*option);
    if (value && *value > 0) {
      maximum = *value;
    } else if (value) {
      Log(kLogWarn, "Metadata: Metadata_server_maxclient " + *option +
                        " is not a positive number of clients, 1 is used");
    }
  }
  server->SetMaxClients(maximum, true);
  std::vector<std::string> addresses;
  if (const auto option = GetOption(owner_->Options(), "Metadata_server_address")) {
    addresses = SplitAddresses(*option);
  }
  // Also reached when the option is present but holds nothing except commas and spaces.
  if (addresses.empty()) addresses.push_back(kDefaultServerAddress);
  {
    std::lock_guard lock(mutex_);
    inputs->server = server;
  }
  // The callbacks take a weak pointer because the Inputs own the server: a strong one held in the
  // server's callback would keep both alive after the source had let go of them.
  std::weak_ptr<Inputs> weak = inputs;
  const bool listening = server->ListenPort(
      static_cast<uint16_t>(applied.port), kListenIpv4 | kListenIpv6, addresses,
      [this, weak](uintptr_t connection, const void* address,
                   int32_t length) -> std::shared_ptr<HostTcpConnection> {
        const auto locked = weak.lock();
        if (!locked) return nullptr;
        return AcceptClient(locked, connection, address, length);
      },
      [this, weak](int32_t code, int32_t, const std::string& text) {
        const auto locked = weak.lock();
        if (!locked || !IsCurrent(locked)) return;
        if (code == 5) {
          OnInputError(locked, text);
        } else if (code == 6) {
          Log(kLogWarn, "Metadata: client rejected (only 1 possible connection)");
        }
      });
  if (!listening) {
    OnInputError("Failed to setup metadata listening server");
    return;
  }
  Log(kLogInfo, "Metadata server listening now on port " + std::to_string(applied.port) + " ...\n");
  // The status turns to running as soon as the port listens, before any client has connected.
  SetRunning();
}

// Called by the server for each new client. It adopts the connection, names a run after the peer,
// registers the run and then starts the connection, whose events feed that run. It returns null
// when these Inputs have been replaced or the host services are gone.
std::shared_ptr<HostTcpConnection> MetadataSource::AcceptClient(
    const std::shared_ptr<Inputs>& inputs, uintptr_t connection, const void* address,
    int32_t length) {
  std::shared_ptr<CHostIo> io;
  {
    std::lock_guard lock(mutex_);
    if (inputs_ != inputs) return nullptr;
    io = io_;
  }
  if (!io) return nullptr;
  auto client = io->AdoptConnection();
  auto run = NewRun(inputs);
  run->name = PeerAddressText(address, length);
  // The callback captures this raw pointer purely as the key for erasing the entry. A shared
  // pointer there would have the connection own itself.
  HostTcpConnection* key = client.get();
  {
    std::lock_guard lock(mutex_);
    // Entered before Start, so a close reported straight away finds its entry to erase; an entry
    // added after that close would stay and be counted by OpenConnections.
    inputs->connections[key] = run;
  }
  std::weak_ptr<Inputs> weak_inputs = inputs;
  std::weak_ptr<Run> weak_run = run;
  client->Start(connection, 0,
                [this, weak_inputs, weak_run, key](int32_t code, const std::string& data) {
                  const auto locked = weak_inputs.lock();
                  const auto run = weak_run.lock();
                  if (!locked || !run || !IsCurrent(locked)) return;
                  switch (code) {
                    case 0:
                      PostInput(run, InputEvent::Start, run->name);
                      break;
                    case 2:
                      PostInput(run, InputEvent::Data, data);
                      break;
                    case 1: {
                      // End is posted before the entry goes, and before the lock is taken: like
                      // the other posts here, it is made without holding mutex_.
                      PostInput(run, InputEvent::End, {});
                      std::lock_guard lock(mutex_);
                      locked->connections.erase(key);
                      break;
                    }
                    default:
                      break;
                  }
                });
  return client;
}

// ---- File ----

void MetadataSource::StartFileInput(const MetadataSettings& applied,
                                    const std::shared_ptr<Inputs>& inputs,
                                    const std::shared_ptr<CHostIo>& io) {
  // Cuts the path at its first zero character, so the text that is checked and shown is the same
  // one that C file calls would see. Without one, find gives npos and the whole path is kept.
  const std::string text = applied.path.substr(0, applied.path.find('\0'));
  if (!IsValidUtf8(text)) {
    Log(kLogError, "Metadata: the file path is not valid UTF-8");
    OnInputError("Bad file path: not valid UTF-8");
    return;
  }
  // Comes before the general path checks, because such a text has no root directory and would get
  // the less helpful "Bad file path".
  if (StartsWith(text, "smb://") || StartsWith(text, "smbs://")) {
    OnInputError(R"(smb:// is not supported: give the share as \\server\share\file)");
    return;
  }
  if (text.empty()) {
    OnInputError("Bad file path");
    return;
  }
  // A \\server\share path is not rooted by POSIX rules, so it is recognised here and spared the
  // test below. A local path must be absolute and name a file: "now.txt" and "/tmp/" are both
  // refused.
  bool network = text.size() > 2 && text[0] == '\\' && text[1] == '\\';
  const fs::path path(text);
  if (!network) {
    if (!path.has_root_directory() || !path.has_filename()) {
      OnInputError("Bad file path");
      return;
    }
    network = IsNetworkPath(text);
  }
  auto reader = io->CreateFileReader();
  reader->SetCredentials(applied.user, UsableSecret(applied.password));
  // The reader is fully set up before it is stored, since ReadFile takes it from the Inputs and
  // uses it as it is.
  reader->SetNetworkPath(network ? 1 : 0);
  {
    std::lock_guard lock(mutex_);
    inputs->path_text = text;
    inputs->path = path;
    inputs->reader = reader;
  }
  // Change notices generally do not cover writes made by another machine, so a file on a share is
  // read at intervals instead of watched.
  if (network) {
    Log(kLogVerb, "Metadata file on a network share, poll mode");
    StartFilePolling(inputs);
    return;
  }
  std::weak_ptr<Inputs> weak = inputs;
  auto watch = io->WatchPath(path, 0, [this, weak](int32_t kind, const fs::path&) {
    const auto locked = weak.lock();
    if (locked && IsCurrent(locked)) OnFileWatchEvent(locked, kind);
  });
  // A watch that cannot start is not an error for the user: it is released and the file is polled.
  if (!watch || !watch->started()) {
    watch.reset();
    StartFilePolling(inputs);
    return;
  }
  // A share may be mounted over the path while the source runs. This timer checks for that at the
  // polling period and hands the input over to polling.
  auto share_timer = io->CreateTimer(
      [this, weak] {
        const auto locked = weak.lock();
        if (locked && IsCurrent(locked)) CheckNetworkShare(locked);
      },
      1);
  {
    std::lock_guard lock(mutex_);
    inputs->watch = watch;
    inputs->share_timer = share_timer;
  }
  // Reads what the file already holds; otherwise that content could wait for the next change.
  ReadFile(inputs);
  share_timer->Start(inputs->period_ms);
}

void MetadataSource::OnFileWatchEvent(const std::shared_ptr<Inputs>& inputs, int32_t kind) {
  switch (kind) {
    case 0:
    case 1:
    case 2:
      ReadFile(inputs);
      break;
    case 3: {
      {
        // Set before the error is posted, so that a read still under way finds the flag when it
        // finishes and does not bring the deleted content back.
        std::lock_guard lock(mutex_);
        inputs->file_missing = true;
      }
      PostInputError(inputs, "File not present");
      break;
    }
    case 4:
      Log(kLogVerb, "Failed to watch file " + inputs->path_text + " trying poll mode");
      StartFilePolling(inputs);
      break;
    default:
      break;
  }
}

void MetadataSource::StartFilePolling(const std::shared_ptr<Inputs>& inputs) {
  std::shared_ptr<CHostIo> io;
  {
    std::lock_guard lock(mutex_);
    // A failed watch and the share timer can both lead here. Testing and setting the flag under
    // one lock lets the first through and turns the second away, so there is one poll timer and
    // one extra read.
    if (inputs->polling) return;
    inputs->polling = true;
    io = io_;
  }
  if (!io) return;
  std::weak_ptr<Inputs> weak = inputs;
  auto timer = io->CreateTimer(
      [this, weak] {
        const auto locked = weak.lock();
        if (locked && IsCurrent(locked)) ReadFile(locked);
      },
      1);
  {
    std::lock_guard lock(mutex_);
    // The Inputs must hold the timer, or the local pointer would be its last known owner here and
    // let it go on return.
    inputs->poll_timer = timer;
  }
  ReadFile(inputs);
  timer->Start(inputs->period_ms);
}

void MetadataSource::CheckNetworkShare(const std::shared_ptr<Inputs>& inputs) {
  std::shared_ptr<HostPathWatch> watch;
  std::shared_ptr<HostFileReader> reader;
  {
    std::lock_guard lock(mutex_);
    if (inputs->polling) return;
  }
  // Asked without the lock, because statfs on a mount whose server does not answer can block for a
  // long time.
  if (!IsNetworkPath(inputs->path_text)) return;
  Log(kLogInfo, "Metadata file now on a network share, poll mode");
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but released after it. A watch callback needs mutex_ in IsCurrent,
    // so destroying the watch with the lock held could deadlock if the destruction waits for that
    // callback.
    watch = std::move(inputs->watch);
    reader = inputs->reader;
  }
  watch.reset();
  if (reader) reader->SetNetworkPath(1);
  StartFilePolling(inputs);
}

// Starts a read whose callback turns the whole content into one complete run: Start with the path
// as name, Data, End. A failed read posts an error and no run events.
void MetadataSource::ReadFile(const std::shared_ptr<Inputs>& inputs) {
  std::shared_ptr<HostFileReader> reader;
  {
    std::lock_guard lock(mutex_);
    reader = inputs->reader;
  }
  if (!reader) return;
  std::weak_ptr<Inputs> weak = inputs;
  reader->Read(inputs->path,
               [this, weak](bool ok, const std::string& data, const std::string& error) {
                 const auto locked = weak.lock();
                 if (!locked || !IsCurrent(locked)) return;
                 // A read may finish after the watch reported the file deleted: its failure
                 // is that deletion, and data it read before the deletion is stale.
                 bool missing = false;
                 {
                   std::lock_guard lock(mutex_);
                   missing = locked->file_missing;
                 }
                 if (missing) {
                   std::error_code ec;
                   // The flag may be out of date, so the disk decides. If the file was deleted and
                   // created again, it exists, the data is accepted and the flag is cleared below.
                   // The overload with an error code does not throw and counts a failed check as
                   // missing.
                   missing = !fs::exists(locked->path, ec);
                 }
                 if (!ok) {
                   PostInputError(locked, missing ? std::string("File not present") : error);
                   return;
                 }
                 if (missing) return;
                 {
                   std::lock_guard lock(mutex_);
                   locked->file_missing = false;
                 }
                 PostInput(locked->run, InputEvent::Start, locked->path_text);
                 PostInput(locked->run, InputEvent::Data, data);
                 PostInput(locked->run, InputEvent::End, {});
               });
}

// ---- URL ----

void MetadataSource::StartUrlInput(const MetadataSettings& applied,
                                   const std::shared_ptr<Inputs>& inputs,
                                   const std::shared_ptr<CHostIo>& io) {
  const std::string& url = applied.path;
  if (url.empty()) {
    OnInputError("Empty URL");
    return;
  }
  std::string scheme;
  std::string run_name = url;
  {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
      OnInputError("Invalid URL");
      return;
    }
    // With no flags set, curl demands a scheme, so "host/now" is reported as an invalid URL
    // instead of having one guessed.
    const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
    char* part = nullptr;
    if (rc == CURLUE_OK && curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl_free(part);
    }
    // The run is named by the URL without its password: scripts and logs see the name.
    part = nullptr;
    // Setting a part to null removes it: user:pw@host becomes user@host in the name. The request
    // still uses the full URL, kept in path_text.
    if (rc == CURLUE_OK && curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &part, 0) == CURLUE_OK) {
      run_name = part;
      curl_free(part);
    }
    // Every path after curl_url succeeded passes here, so the handle is freed before any of the
    // returns below; the texts taken from it were already copied and freed with curl_free.
    curl_url_cleanup(handle);
    if (rc != CURLUE_OK) {
      OnInputError("Invalid URL");
      return;
    }
  }
  if (StartsWith(url, "smb://") || StartsWith(url, "smbs://")) {
    OnInputError(
        "smb:// is not supported: use the File source with the share (UNC path on Windows, "
        "mounted share elsewhere)");
    return;
  }
  scheme = base::FoldAscii(std::string_view(scheme));
  // curl can parse URLs of other schemes as well, such as ftp, so these are turned away before a
  // request is created.
  if (scheme != "http" && scheme != "https") {
    OnInputError("Unsupported URL scheme: only http and https are allowed");
    return;
  }
  auto request = io->CreateHttpRequest();
  request->Setting(3);
  request->SetCredentials(applied.user, UsableSecret(applied.password));
  std::weak_ptr<Inputs> weak = inputs;
  auto timer = io->CreateTimer(
      [this, weak] {
        const auto locked = weak.lock();
        if (locked && IsCurrent(locked)) SendUrlRequest(locked);
      },
      1);
  {
    // SendUrlRequest reads the request and the URL from the Inputs, so they are stored before the
    // first call below, which asks at once instead of waiting a full period.
    std::lock_guard lock(mutex_);
    inputs->path_text = url;
    inputs->run_name = run_name;
    inputs->request = request;
    inputs->poll_timer = timer;
  }
  SendUrlRequest(inputs);
  timer->Start(inputs->period_ms);
}

void MetadataSource::SendUrlRequest(const std::shared_ptr<Inputs>& inputs) {
  std::shared_ptr<HostHttpRequest> request;
  uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    // One request at a time: a slow server is not sent a new request at every tick.
    if (inputs->request_in_flight || !inputs->request) return;
    inputs->request_in_flight = true;
    // The number lets an answer recognise its own request. If number 5 is out and the answer to 4
    // arrives late, that answer is dropped and cannot clear the flag that belongs to 5.
    serial = ++inputs->request_serial;
    request = inputs->request;
  }
  std::weak_ptr<Inputs> weak = inputs;
  request->Send(0, inputs->path_text, {},
                [this, weak, serial](int32_t status, int32_t code, const HttpResponseHeaders&,
                                     const std::string& body, const std::string& error) {
                  const auto locked = weak.lock();
                  if (!locked) return;
                  {
                    std::lock_guard lock(mutex_);
                    // Compares inputs_ directly, as mutex_ is already held and IsCurrent would
                    // lock it again.
                    if (inputs_ != locked || serial != locked->request_serial) return;
                    // Cleared before the outcome is looked at, so cancelled, failed and successful
                    // requests alike let the next tick send. Left set after a failure, it would
                    // end the polling.
                    locked->request_in_flight = false;
                  }
                  if (status == 2) return;  // cancelled: the request is being released
                  if (status != 0) {
                    PostInputError(locked, error.empty() ? "HTTP request failed" : error);
                    return;
                  }
                  // An HTTP error still counts as a completed transfer, so it is sorted out here:
                  // 404 posts "HTTP error 404", and the body of the error page does not reach the
                  // script.
                  if (code >= 400) {
                    PostInputError(locked, "HTTP error " + std::to_string(code));
                    return;
                  }
                  PostInput(locked->run, InputEvent::Start, locked->run_name);
                  PostInput(locked->run, InputEvent::Data, body);
                  PostInput(locked->run, InputEvent::End, {});
                });
}

}  // namespace castplug::metadata
