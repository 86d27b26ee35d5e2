/*
 * Runs a processing library's instances for a device and hands out command clients to them. Start
 * first closes what runs, then makes a bus, a storage folder and one instance per slot, giving
 * each native handle to the device. Clients are made from an instance by index, and those of
 * registered connections are closed before the instances they use. Calls that replace instances or
 * web servers hold inst_mu_ exclusively, while calls that merely use them share it.
 */
#include "qor/devices/mainprocess.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "qor/devices/naming.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/perm/perm.h"
#include "tools/plog/log.h"

namespace devices {

MainProcess::MainProcess(std::shared_ptr<procloader::Process> process)
    : process_(std::move(process)) {}

// Stops here so that registered connections let go of their clients while the instances still
// exist.
MainProcess::~MainProcess() {
  Stop();
}

// A library named "abc" gives "ABC QOR"; Start also builds the storage path from this name.
std::string MainProcess::GetProductName() const {
  return base::UpperAscii(process_->GetName()) + " QOR";
}

base::Result<MainProcessInstance> MainProcess::createInstance(const std::string& device_name, int i,
                                                              uint32_t frames,
                                                              const DeviceInstance& slot,
                                                              const std::string& storage) {
  auto params = process_->NewParameters();
  if (!params) {
    return base::Fail(base::Error::Wrap(
        params.error(), base::Format("Can not create parameters: %v", params.error())));
  }
  // Closes the parameters on each way out from here, including a failed creation.
  struct Closer {
    procloader::Parameters& p;
    ~Closer() { p.Close(); }
  } closer{**params};
  // The device name becomes part of a file name in the storage folder.
  (*params)->Set("STATE_FILENAME", base::Format("%s channel_%d", SafeFileName(device_name), i + 1));
  // The bus is optional: when Start could not make one, the instance is created without it.
  if (bus_) (*params)->SetBus(*bus_);
  auto inst = process_->CreateInstance2(**params, storage, 0, frames);
  if (!inst) return base::Fail(inst.error());
  // A stored value beyond the port range would be cut to another port: no web server.
  const uint32_t port = slot.HttpPort <= 65535 ? static_cast<uint32_t>(slot.HttpPort) : 0;
  if (port != slot.HttpPort)
    plog::Error("Instance %d: web server port %d out of range", i + 1, slot.HttpPort);
  // The port is recorded even if the web server then fails to start. Ports still reports 0 in that
  // case, because webserver stays null.
  MainProcessInstance out{slot.UUID, std::move(*inst), nullptr, port};
  if (port != 0) {
    auto server = out.Instance->Webserver(port, 0);
    if (server) {
      out.webserver = *server;
    } else {
      // The instance runs on without its web server (the port may be held elsewhere).
      plog::Error("Instance %d: web server on port %d: %s", i + 1, slot.HttpPort,
                  server.error().Message());
    }
  }
  return out;
}

// Holds the exclusive lock for the whole start, so clients, saves and port changes wait until the
// full set of instances is up or closed again.
base::Status MainProcess::Start(DeviceBase& device, int n, uint32_t frames) {
  std::unique_lock lock(inst_mu_);
  // Uses StopLocked and not Stop, which would lock inst_mu_ a second time on this thread and
  // deadlock.
  StopLocked();
  if (auto bus = process_->NewBus(); bus) bus_ = std::move(*bus);

  std::string storage;
  // Without a user configuration folder the start goes on, and the instances get an empty storage
  // path.
  if (auto cfg = UserConfigDir(); cfg) {
    storage = *cfg + "/KELMOR/" + SafeComponent(GetProductName()) + "/common";
    std::error_code ec;
    std::filesystem::create_directories(storage, ec);
    if (ec) {
      const std::string msg =
          base::Format("Can not create storage directory %s: %v", storage, ec.message());
      plog::Error("%s", msg);
      // No instance exists at this point, so the bus is all there is to undo.
      if (bus_) bus_->Close();
      bus_.reset();
      return base::Fail(base::Error::New(msg));
    }
  }

  const auto& slots = device.GetDeviceInstances();
  // Asking for 4 instances on a device with 2 slots starts 2; zero or a negative n starts none.
  const int count = std::min<int>(n, static_cast<int>(slots.size()));
  for (int i = 0; i < count; ++i) {
    auto made = createInstance(device.GetName(), i, frames, slots[static_cast<size_t>(i)], storage);
    if (!made) {
      const std::string msg =
          base::Format("Failed to create instance %v: %s", i, made.error().Message());
      plog::Error("%s", msg);
      // Closes the instances made in earlier rounds as well, so a failed start leaves none
      // running.
      StopLocked();
      return base::Fail(base::Error::Wrap(made.error(), msg));
    }
    // Read before the move, which leaves made without its instance. The handle stays valid because
    // moving the unique_ptr does not move the instance itself.
    void* native = made->Instance->Native();
    instances_.push_back(std::move(*made));
    device.AddDriveInstance(native);
  }
  return {};
}

// The caller must hold inst_mu_ exclusively. The order matters: clients point into instances and
// instances may use the bus, so they close in that sequence. Connections stay registered and can
// get clients again after the next start.
void MainProcess::StopLocked() {
  {
    std::lock_guard conns(conn_mu_);
    for (auto* c : connections_) c->CloseAllClient();
  }
  for (auto& inst : instances_) inst.Instance->Close();
  instances_.clear();
  if (bus_) {
    bus_->Close();
    bus_.reset();
  }
}

void MainProcess::Stop() {
  std::unique_lock lock(inst_mu_);
  StopLocked();
}

// The index counts from 0 but the message from 1, so a failure at index 0 reads "instance 1: the
// state is not saved (...)".
base::Status MainProcess::SaveInstance(int i) {
  std::shared_lock lock(inst_mu_);
  if (i < 0 || static_cast<size_t>(i) >= instances_.size())
    return base::Fail(base::Error::New("Invalid instance index"));
  if (auto st = instances_[static_cast<size_t>(i)].Instance->SaveState(); !st) {
    return base::Fail(base::Error::Wrap(
        st.error(),
        base::Format("instance %d: the state is not saved (%s)", i + 1, st.error().Message())));
  }
  return {};
}

// The lock covers only the creation. The client is entered in no connection, so StopLocked does
// not reach it and its owner has to close it.
base::Result<std::unique_ptr<commands::Client>> MainProcess::NewClient(int i) {
  std::shared_lock lock(inst_mu_);
  if (i < 0 || static_cast<size_t>(i) >= instances_.size())
    return base::Fail(base::Error::New("NewClient Invalid instance index"));
  return commands::NewClient(*instances_[static_cast<size_t>(i)].Instance);
}

base::Status MainProcess::AddClientTo(process::ProcessConnection& conn, int i) {
  std::shared_lock lock(inst_mu_);
  if (i < 0 || static_cast<size_t>(i) >= instances_.size())
    return base::Fail(base::Error::New("NewClient Invalid instance index"));
  auto client = commands::NewClient(*instances_[static_cast<size_t>(i)].Instance);
  if (!client) return base::Fail(client.error());
  // Still under the shared lock: were it released before this, a Stop in between could close the
  // instance and miss the new client. Stop reaches the client only if conn is registered.
  conn.AddClient(static_cast<size_t>(i), std::shared_ptr<commands::Client>(std::move(*client)));
  return {};
}

base::Status MainProcess::CloseClientOf(process::ProcessConnection& conn, size_t index) {
  // Keeps the instance open until its client has finished closing.
  std::shared_lock lock(inst_mu_);
  return conn.CloseClient(index);
}

// Works through a temporary client on instance 0 alone, closed again on return. Without a running
// instance it does nothing and succeeds.
base::Status MainProcess::SetupAdmin(std::string_view password) {
  std::shared_lock lock(inst_mu_);
  if (instances_.empty()) return {};
  auto client = commands::NewClient(*instances_[0].Instance);
  if (!client) return base::Fail(client.error());
  struct Closer {
    commands::Client& c;
    ~Closer() { c.Close(); }
  } closer{**client};
  if (!password.empty()) {
    (void)(*client)->SetupAdmin(commands::SetupAccount{"admin", std::string(password)}, true);
  } else {
    (void)(*client)->SetupAdmin(std::nullopt, true);
  }
  perm::Access access;
  access.LoadPreset = true;
  (void)(*client)->SetupUnloggedAccess(access.MarshalText().value_or("x"));
  return {};
}

// Keeps a plain pointer, so the connection must call UnregisterConnection before it is destroyed.
void MainProcess::RegisterConnection(process::ProcessConnection* c) {
  std::lock_guard lock(conn_mu_);
  connections_.push_back(c);
}

void MainProcess::UnregisterConnection(process::ProcessConnection* c) {
  // Taken before conn_mu_, in the same order as StopLocked; the reverse could deadlock with a
  // running stop. It is held to the end, so the instances stay open while the clients close.
  std::shared_lock inst(inst_mu_);
  {
    std::lock_guard lock(conn_mu_);
    const auto it = std::find(connections_.begin(), connections_.end(), c);
    // A connection not in the list is left alone, so a second call does nothing.
    if (it == connections_.end()) return;
    connections_.erase(it);
  }
  // The connection has ended: its clients go now, not at the next device stop.
  c->CloseAllClient();
}

base::Status MainProcess::UpdatePort(uint32_t port, int i) {
  std::unique_lock lock(inst_mu_);
  if (i < 0 || static_cast<size_t>(i) >= instances_.size())
    return base::Fail(base::Error::New("Invalid instance index"));
  auto& inst = instances_[static_cast<size_t>(i)];
  // The old server goes first, which frees its port in case the new number is the same.
  if (inst.webserver) (void)inst.webserver->Stop(std::chrono::nanoseconds(1));
  inst.webserver.reset();
  // httpport changes only on success, so it still holds the old port here. If the old server does
  // not come back either, webserver stays null and Ports reports 0.
  auto restore = [&] {
    if (inst.httpport == 0) return;
    if (auto old = inst.Instance->Webserver(inst.httpport, 0); old) inst.webserver = *old;
  };
  auto server = inst.Instance->Webserver(port, 0);
  if (!server) {
    plog::Error("%s", server.error().Message());
    restore();
    return base::Fail(server.error());
  }
  // Getting a server object is not enough: one that is not running is stopped again and reported
  // as a port already in use.
  if ((*server)->Status().running) {
    inst.webserver = *server;
    inst.httpport = port;
    return {};
  }
  (void)(*server)->Stop(std::chrono::nanoseconds(1));
  restore();
  return base::Fail(base::Error::New(base::Format("HTTP port %v already used", port)));
}

int MainProcess::InstanceCount() const {
  std::shared_lock lock(inst_mu_);
  return static_cast<int>(instances_.size());
}

std::vector<uint32_t> MainProcess::Ports() const {
  std::shared_lock lock(inst_mu_);
  std::vector<uint32_t> out;
  for (const auto& inst : instances_) {
    // The 0 keeps positions equal to instance indexes: with the first on 8080 and the second
    // without a server, the result is {8080, 0}.
    out.push_back(inst.webserver && inst.webserver->Status().running ? inst.httpport : 0);
  }
  return out;
}

}  // namespace devices
