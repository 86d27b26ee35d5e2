// Inside the binding: the bound library record that every object made from a Process
// carries a copy of, and the objects that refer to one another.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/dynlib/dynlib.h"
#include "process/procloader/functions.h"
#include "process/procloader/procloader.h"

namespace procloader::internal {

struct process {
  std::string name;
  dynlib::Library lib;
  std::string funcheader;
  bool incomplete = false;
  std::optional<base::Error> missing;
  procloader::basic_func basic_func;
  procloader::parameters_func parameters_func;
  procloader::instance_func instance_func;
  procloader::client_func client_func;
  procloader::webserver_func webserver_func;
  procloader::convert_func convert_func;
  procloader::converter_func converter_func;
};

// Finds and loads `file`: beside the running module, in the working directory, then
// as given. The errors wrap ErrNotFound or ErrCanNotBeLoaded.
base::Result<dynlib::Library> SearchAndLoad(const std::string& file);
// The directory part of `library` joined with `library_name`.
std::string LibraryFile(const std::string& library, const std::string& library_name);

// The UTF-8 text of a library's answer; null reads as empty.
inline std::string CopyText(const char* text) {
  return text ? std::string(text) : std::string();
}

// Preset-manager bindings, kept in a program-wide handle table.
uintptr_t RegisterPresetManager(std::shared_ptr<PresetManager> manager);
void ReleasePresetManager(uintptr_t handle);
// Hands the callback table, the flag and the handle to SetPresetManager of the library.
void CallSetPresetManager(setPresetManager_t entry, void* params, bool flag, uintptr_t handle);
// Stores the logger in the program-wide slot.
void StoreLogger(std::shared_ptr<Logger> logger);

class instance;

class webserver final : public WebServer {
 public:
  webserver(const process& p, uint64_t id, instance* owner) : p_(p), id_(id), i_(owner) {}
  base::Status Stop(std::chrono::nanoseconds timeout) override;
  WebServerStatus Status() override;
  uint64_t Id() const override { return id_; }
  // The owning instance is closing: the server no longer belongs to it.
  void Detach() { i_ = nullptr; }

 private:
  process p_;
  uint64_t id_;
  instance* i_;
};

class instance final : public Instance {
 public:
  instance(const process& p, Parameters& params) : p_(p), params_(&params) {}
  ~instance() override { Close(); }

  // Creation steps after the handle exists: metadata, update thread, readiness.
  base::Status Start(uint32_t update_argument);
  void SetHandle(void* handle) { inst_ = handle; }

  std::span<float> BufferInFloats() override;
  std::span<float> BufferOutFloats() override;
  void Close() override;
  float* GetBufferIn() override;
  float* GetBufferOut() override;
  uint32_t GetChunkFrames() override;
  uint32_t GetEstimatedDelay() override;
  void* Native() const override { return inst_; }
  base::Result<std::unique_ptr<Client>> NewClient() override;
  base::Status PresetManager_InformChange(std::string_view name, PresetChange_Kind kind) override;
  base::Status ProcessAudio(ByteSource& src, ByteSink& sink) override;
  void ProcessAudioInPlace() override;
  base::Status SaveState() override;
  bool Terminate() override;
  base::Result<std::shared_ptr<WebServer>> Webserver(uint32_t port, uint32_t option) override;
  base::Status SetMetadata(std::string_view key, std::string_view value) override;
  std::map<std::string, std::string> GetMetadataInfos() override;

  // Removes the first server with this identifier from `web`, keeping the others' order.
  void RemoveServer(uint64_t id);
  const std::vector<std::shared_ptr<webserver>>& Servers() const { return web_; }

 private:
  base::Status WaitUpdateThreadReady(std::chrono::milliseconds timeout);

  process p_;
  void* inst_ = nullptr;
  std::thread update_;  // the update task; joinable while it may run
  std::vector<std::shared_ptr<webserver>> web_;
  Parameters* params_;  // only during creation
};

}  // namespace procloader::internal
