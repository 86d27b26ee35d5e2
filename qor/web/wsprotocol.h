// The web-socket protocol of /wsvarno, apart from the transport: the request and answer
// envelopes, the order in which the command handlers are asked (the application, the
// device manager, the product hook), the application's own command, and the login rule of
// both servers. One WsSession per connection, used only by that connection's task;
// its writer serialises writes with the pushes of the device task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qor/process/process.h"
#include "tools/base/error.h"

namespace qor {

// A handler's result: `handled` false lets the next handler try. `answer` is a JSON text
// (the envelope's Data), `error` becomes the envelope's Error.
struct WsHandlerResult {
  bool handled = false;
  std::optional<std::string> answer;
  std::optional<base::Error> error;
};

class WsCommandHandler {
 public:
  virtual ~WsCommandHandler() = default;
  // Runs on the connection's task; may block while the instance answers.
  virtual WsHandlerResult Handle(std::stop_token stop, process::ProcessConnection& conn,
                                 std::string_view cmd, std::string_view data) = 0;
};

// The per-connection client tables and their registration with the main-process object.
class WsConnectionHost {
 public:
  virtual ~WsConnectionHost() = default;
  virtual std::unique_ptr<process::ProcessConnection> CreateProcessConnection() = 0;
  virtual void RegisterConnection(process::ProcessConnection* conn) = 0;
  virtual void UnregisterConnection(process::ProcessConnection* conn) = 0;
};

// The web sockets' login, as the application parameters hold it.
class AdminGate {
 public:
  virtual ~AdminGate() = default;
  // Whether a socket must log in before its commands are served: while an administrator
  // password is stored or the stored one was lost.
  virtual bool LoginRequired() const = 0;
  virtual base::Status CheckAdmin(std::string_view password) const = 0;
};

// A request: Data is kept as JSON text ("null" when absent), written again from the one
// decoding of the message, so every handler reads what the login rule checked.
struct ProcessCmd {
  int64_t RefId = 0;
  std::string Cmd;
  std::string Data = "null";
  // Set when the request must be refused whole: an object of the envelope or of Data
  // repeats a member name (names compared without regard to case).
  std::string Refusal;
};
// Requests nest arrays and objects at most this deep; a deeper one is refused before it is
// parsed, so nothing that walks a request's values recurses deeper.
inline constexpr size_t kMaxRequestDepth = 256;
// What the decoding of one request may allocate by default.
inline constexpr size_t kRequestParseMemory = 64u << 20;

// Member names without regard to case; null gives an empty request; any other text that
// is not a JSON object fails. A text nested deeper than kMaxRequestDepth, or whose parse
// would take more than `memory_limit` bytes (or memory the system refuses), gives a
// request with only its Refusal set.
base::Result<ProcessCmd> DecodeProcessCmd(std::string_view text,
                                          size_t memory_limit = kRequestParseMemory);
// {"RefID":..,"Cmd":..,"Data":..,"Error":..} in this order; Data null when absent.
std::string EncodeAnswer(int64_t ref, std::string_view cmd, const std::optional<std::string>& data,
                         std::string_view error);
// A pushed notice {"Cmd":..,"Data":..}; `data_json` is JSON text.
std::string EncodeNotice(std::string_view cmd, std::string_view data_json = "null");
// The text of a close: "websocket: close 1000 (normal)" and the peer's reason after ": ".
std::string CloseErrorText(int code, std::string_view reason);
// The JSON string literal of a text.
std::string JsonString(std::string_view text);

// "use of closed network connection": a write to a connection that is closed.
const base::Error& ErrConnClosed();
// "slow peer: dropped": a write that would overflow the connection's queue.
const base::Error& ErrSlowPeer();

// Writes one JSON message whole, under the connection's lock.
class WsWriter {
 public:
  virtual ~WsWriter() = default;
  virtual base::Status WriteData(const std::string& json) = 0;
};

// The login command of the remote page: Data is the password as a JSON string, or an
// object with the member "Password".
inline constexpr std::string_view kLoginCommand = "CheckAdmin";
inline constexpr std::string_view kLoginRequired = "login required";

// A refused login makes its peer address wait before its next one: 1 s after the first
// failure, doubling with each failure in a row up to this.
inline constexpr std::chrono::seconds kMaxLoginDelay{32};
// Past this many refused logins in a row from any addresses, the whole server waits the same
// way before the next login from anyone.
inline constexpr int kServerFreeFailures = 5;
// Refused logins are logged at most once per this period, with a count of the rest.
inline constexpr std::chrono::seconds kLoginReportPeriod{10};

// The login throttle of one server: per peer address and for the whole server, across
// connections and reconnects. Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginThrottle(Clock clock = {});
  // What `peer` must wait before its next login; zero when it may try now.
  std::chrono::seconds Wait(const std::string& peer);
  // A refused login of `peer`, with the reason for the log.
  void Failed(const std::string& peer, std::string_view reason);
  void Succeeded(const std::string& peer);

 private:
  struct PeerState {
    int failures = 0;
    std::chrono::steady_clock::time_point next{};
  };
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, PeerState, std::less<>> peers_;
  PeerState server_;
  uint64_t unreported_ = 0;
  std::set<std::string, std::less<>> unreported_peers_;
  std::chrono::steady_clock::time_point next_report_{};
};

class WsSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `handlers` in the order they are asked. `gate` set: the login rule applies while the
  // gate has a password. `clock` times the login delay (the steady clock when empty).
  // `throttle` counts refused logins of `peer` with those of the server's other
  // connections; without one, the session has its own.
  WsSession(WsWriter& writer, process::ProcessConnection& conn,
            std::vector<WsCommandHandler*> handlers, const AdminGate* gate, Clock clock = {},
            LoginThrottle* throttle = nullptr, std::string peer = {});

  // Answers one request (written through the writer).
  void Analyze(std::stop_token stop, const ProcessCmd& req);
  bool LoggedIn() const { return logged_in_.load(); }

  // Whether a connection that has not logged in may run the command: the login itself and
  // the read-only commands of the unlogged access set.
  static bool AllowedUnlogged(std::string_view cmd, std::string_view data);

 private:
  void WriteError(const std::string& answer);
  WsWriter& writer_;
  process::ProcessConnection& conn_;
  std::vector<WsCommandHandler*> handlers_;
  const AdminGate* gate_;
  Clock clock_;
  std::unique_ptr<LoginThrottle> own_throttle_;
  LoginThrottle* throttle_;
  std::string peer_;
  std::atomic<bool> logged_in_{false};
};

// The application's own command "GetAllParameters": {Parameters, DeviceParameters, Error}.
class AppCommands final : public WsCommandHandler {
 public:
  AppCommands(std::function<std::string()> web_parameters_json,
              std::function<std::string()> device_parameters_json);
  WsHandlerResult Handle(std::stop_token stop, process::ProcessConnection& conn,
                         std::string_view cmd, std::string_view data) override;

 private:
  std::function<std::string()> web_parameters_json_;
  std::function<std::string()> device_parameters_json_;
};

}  // namespace qor
