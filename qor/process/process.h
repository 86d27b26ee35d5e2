// The command clients that one user-interface connection (the window's page, or one
// web-socket connection) has opened, one slot per processing instance, the slot index
// being the instance's index. Every operation runs under the table's mutex, also while
// it closes clients, so a close waits for any slot operation of another task.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "process/commands/commands.h"
#include "tools/base/error.h"

namespace process {

class ProcessConnection {
 public:
  virtual ~ProcessConnection() = default;
  virtual void AddClient(size_t index, std::shared_ptr<commands::Client> client) = 0;
  virtual void CloseAllClient() = 0;
  virtual base::Status CloseClient(size_t index) = 0;
  virtual base::Result<std::shared_ptr<commands::Client>> GetClient(size_t index) = 0;
  virtual size_t GetClientCount() = 0;
  virtual void SetClientCount(size_t count) = 0;
};

class ProcessCommandsClient final : public ProcessConnection {
 public:
  ProcessCommandsClient() = default;
  ~ProcessCommandsClient() override { CloseAllClient(); }
  ProcessCommandsClient(const ProcessCommandsClient&) = delete;
  ProcessCommandsClient& operator=(const ProcessCommandsClient&) = delete;

  // Puts the client in slot `index`, growing the table with empty slots when the index
  // lies beyond it; a client held there before is closed.
  void AddClient(size_t index, std::shared_ptr<commands::Client> client) override;
  // Closes every client held, in slot order; the table then has no slots.
  void CloseAllClient() override;
  // No slots at all: nothing happens. An index outside the table fails with
  // "CloseClient invalid index <i>\n". A held client is closed and its slot emptied.
  base::Status CloseClient(size_t index) override;
  // Fails with "GetClient invalid index" outside the table or for an empty slot.
  base::Result<std::shared_ptr<commands::Client>> GetClient(size_t index) override;
  size_t GetClientCount() override;
  // Closes every client held, then makes `count` empty slots.
  void SetClientCount(size_t count) override;

 private:
  void CloseAllLocked();

  std::mutex mu_;
  std::vector<std::shared_ptr<commands::Client>> slots_;
};

}  // namespace process
