// audiohost's web-socket protocol as a page sends it: the request envelope, the login rule of
// the remote server, and every command's data through the handlers in their order (the
// application's own, the device manager's over the processing library with no device open,
// the product's). Every message written back is JSON.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qor/devices/manager.h"
#include "qor/web/wsprotocol.h"
#include "r7zqqor/product.h"

namespace {

// Takes any JSON value, not just an object, and fails on empty text. The iterative parse keeps
// deeply nested input from using up the call stack, and passing the length means the view needs no
// terminating null.
bool IsJson(std::string_view text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  return !doc.HasParseError();
}

class CheckingWriter final : public qor::WsWriter {
 public:
  // Traps at the moment a bad message is written, so the stack still shows which command produced
  // it. It reports success each time, so a failing write is not exercised here.
  base::Status WriteData(const std::string& json) override {
    if (!IsJson(json)) __builtin_trap();
    ++written;
    return {};
  }
  // Counts messages over the whole session; the request loop compares it before and after each
  // Analyze call.
  int written = 0;
};

// Adapts the manager's result to the session's handler interface, passing on the handled flag,
// answer and error unchanged. It holds only a reference, so the manager must outlive it.
class DeviceHandler final : public qor::WsCommandHandler {
 public:
  explicit DeviceHandler(devices::DriverDeviceManager& dm) : dm_(dm) {}
  qor::WsHandlerResult Handle(std::stop_token stop, process::ProcessConnection& conn,
                              std::string_view cmd, std::string_view data) override {
    auto r = dm_.AnalyzeJSON(stop, conn, cmd, data);
    return {r.handled, std::move(r.answer), std::move(r.error)};
  }

 private:
  devices::DriverDeviceManager& dm_;
};

class ProductHandler final : public qor::WsCommandHandler {
 public:
  explicit ProductHandler(process::ProcessJSONServer& info) : info_(info) {}
  qor::WsHandlerResult Handle(std::stop_token stop, process::ProcessConnection& conn,
                              std::string_view cmd, std::string_view data) override {
    auto r = info_.AnalyzeJSON(stop, conn, cmd, data);
    return {r.handled, std::move(r.answer), std::move(r.error)};
  }

 private:
  process::ProcessJSONServer& info_;
};

class Gate final : public qor::AdminGate {
 public:
  bool LoginRequired() const override { return true; }
  // Accepts exactly "pw", so an input can get past the login only by carrying that password.
  base::Status CheckAdmin(std::string_view password) const override {
    if (password == "pw") return {};
    return base::Fail(base::Error::New("invalid admin password"));
  }
};

// Owns everything the sessions borrow. The handlers refer to *manager and *info, so they are
// declared after them and would be destroyed first.
struct Host {
  std::shared_ptr<procloader::Process> lib;
  std::shared_ptr<r7zqqor::Process_R7> info;
  std::shared_ptr<devices::MainProcess> main;
  std::unique_ptr<devices::DriverDeviceManager> manager;
  std::unique_ptr<qor::AppCommands> app;
  std::unique_ptr<DeviceHandler> device;
  std::unique_ptr<ProductHandler> product;
  Gate gate;
};

// Set once at start-up and shared by all inputs, so state that a command changes in these objects
// can carry over to the next input.
Host* host = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("XDG_CONFIG_HOME", fuzzing::PrivateFolder().c_str(), 1);
  std::string library = VARNO_LIBRARY;
  // Cuts exactly three characters, so "x/lib.so" becomes "x/lib"; the configured path must end in
  // ".so".
  library.resize(library.size() - 3);  // the loader adds ".so"
  auto loaded = procloader::Load({"R7.ZQ", library, "varnor7_", "r7"});
  if (!loaded) std::abort();
  host = new Host;
  host->lib = std::move(*loaded);
  host->info = std::make_shared<r7zqqor::Process_R7>(host->lib->GetName(), nullptr);
  host->main = std::make_shared<devices::MainProcess>(host->lib);
  host->manager = std::make_unique<devices::DriverDeviceManager>(host->info, host->main);
  // Static, so that the address handed over stays valid after this function returns.
  static int placeholder;
  host->manager->SetWebView(&placeholder);
  host->app = std::make_unique<qor::AppCommands>(
      [] { return std::string(R"({"AdminPassword":"hidden","WebHTTPEnable":false})"); },
      [] { return std::string(R"({"WebHTTPPort":51000})"); });
  host->device = std::make_unique<DeviceHandler>(*host->manager);
  host->product = std::make_unique<ProductHandler>(*host->info);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  // The low bit picks the server: 1 passes the gate to the session, 0 passes a null gate.
  const bool remote = (in.Byte() & 1) != 0;
  CheckingWriter writer;
  auto conn = host->info->CreateProcessConnection();
  qor::WsSession session(writer, *conn, {host->app.get(), host->device.get(), host->product.get()},
                         remote ? &host->gate : nullptr);
  // One message per line, as one connection's session.
  for (int turn = 0; !in.empty() && turn < 32; ++turn) {
    const std::string_view text = in.Piece('\n');
    auto req = qor::DecodeProcessCmd(text);
    // A line that does not decode is skipped but still uses up one of the 32 turns.
    if (!req) continue;
    if (!IsJson(req->Data)) __builtin_trap();
    (void)qor::WsSession::AllowedUnlogged(req->Cmd, req->Data);
    if (!IsJson(qor::EncodeAnswer(req->RefId, req->Cmd, req->Data, req->Cmd))) __builtin_trap();
    if (!IsJson(qor::EncodeNotice(req->Cmd, req->Data))) __builtin_trap();
    if (!IsJson(qor::JsonString(qor::CloseErrorText(static_cast<int>(req->RefId), req->Cmd)))) {
      __builtin_trap();
    }
    // Taken just before Analyze, since the count runs on from earlier requests; one request may
    // write several messages, but not none.
    const int before = writer.written;
    session.Analyze({}, *req);
    // Every request is answered.
    if (writer.written == before) __builtin_trap();
  }
  conn->CloseAllClient();
  return 0;
}
