// The bound processing library together with the instances that run on the current device,
// their web servers, the processing bus they share and the user-interface connections whose
// command clients point into those instances.
// Threads: Start, Stop and UpdatePort (device task, page bindings) take the instance lock
// exclusively; client, save and command calls (web-socket tasks, page bindings) hold it shared
// while they use an instance, so an instance is never closed under a running call. Lock
// order: instances, then the connection list, then a connection's own table.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "process/commands/commands.h"
#include "process/procloader/procloader.h"
#include "qor/devices/records.h"
#include "qor/process/process.h"

namespace devices {

// What MainProcess needs of the device whose instances it starts.
class DeviceBase {
 public:
  virtual ~DeviceBase() = default;
  // Hands a native instance to the engine when the device is open.
  virtual void AddDriveInstance(void* native) = 0;
  virtual const std::vector<DeviceInstance>& GetDeviceInstances() const = 0;
  virtual std::string GetName() const = 0;
};

struct MainProcessInstance {
  std::string UUID;
  std::unique_ptr<procloader::Instance> Instance;
  std::shared_ptr<procloader::WebServer> webserver;
  uint32_t httpport = 0;
};

class MainProcess {
 public:
  explicit MainProcess(std::shared_ptr<procloader::Process> process);
  ~MainProcess();
  MainProcess(const MainProcess&) = delete;
  MainProcess& operator=(const MainProcess&) = delete;

  procloader::Process& Process() const { return *process_; }

  // Starts `n` instances on the device's first n slots. A storage folder that cannot be made
  // or an instance that cannot be created (its update thread not ready) fails the start with
  // the instances made so far closed again; a web server that does not start leaves that
  // instance running without one. Blocks up to 3 s per instance.
  base::Status Start(DeviceBase& device, int n, uint32_t frames);
  // Closes every client of every registered connection, then every instance and the bus.
  void Stop();

  // The library's SaveState of running instance i; its own error is ignored.
  base::Status SaveInstance(int i);
  // A command client of running instance i.
  base::Result<std::unique_ptr<commands::Client>> NewClient(int i);
  // NewClient(i) handed to `conn` at index i, under the instance lock so that a Stop that
  // follows closes it.
  base::Status AddClientTo(process::ProcessConnection& conn, int i);
  // Runs `fn` on the connection's client at i while the instances cannot close. Fails with
  // `invalid_index` when the connection has no client there.
  template <typename Fn>
  auto WithClient(process::ProcessConnection& conn, int i, const base::Error& invalid_index,
                  Fn&& fn) -> decltype(fn(std::declval<commands::Client&>()));
  // Closes the connection's client at `index` (the table's own errors).
  base::Status CloseClientOf(process::ProcessConnection& conn, size_t index);
  base::Status SetupAdmin(std::string_view password);

  void RegisterConnection(process::ProcessConnection* c);
  // Removes the connection and closes its clients: the connection has ended.
  void UnregisterConnection(process::ProcessConnection* c);

  // Moves running instance i's web server to `port`; the old port is restored when the new
  // one does not run.
  base::Status UpdatePort(uint32_t port, int i);
  int InstanceCount() const;
  // The port each running instance's web server runs on (0: none).
  std::vector<uint32_t> Ports() const;

  // The library's name in capitals followed by " QOR".
  std::string GetProductName() const;

 private:
  base::Result<MainProcessInstance> createInstance(const std::string& device_name, int i,
                                                   uint32_t frames, const DeviceInstance& slot,
                                                   const std::string& storage);
  void StopLocked();

  std::shared_ptr<procloader::Process> process_;
  mutable std::shared_mutex inst_mu_;  // guards instances_ and bus_
  std::vector<MainProcessInstance> instances_;
  std::unique_ptr<procloader::Bus> bus_;
  std::mutex conn_mu_;  // guards connections_
  std::list<process::ProcessConnection*> connections_;
};

template <typename Fn>
auto MainProcess::WithClient(process::ProcessConnection& conn, int i,
                             const base::Error& invalid_index, Fn&& fn)
    -> decltype(fn(std::declval<commands::Client&>())) {
  std::shared_lock lock(inst_mu_);
  if (i < 0) return base::Fail(invalid_index);
  auto client = conn.GetClient(static_cast<size_t>(i));
  if (!client || !*client) return base::Fail(invalid_index);
  return fn(**client);
}

}  // namespace devices
