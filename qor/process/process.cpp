/*
 * Keeps command clients in a table where position is identity: adding may grow the table, closing
 * one client leaves its slot in place, and closing all or setting the count discards the old
 * slots. Each public method holds the mutex for its whole body.
 */
#include "qor/process/process.h"

#include "tools/base/format.h"

namespace process {

void ProcessCommandsClient::AddClient(size_t index, std::shared_ptr<commands::Client> client) {
  std::lock_guard lock(mu_);
  // A command for instance i must never reach another instance's client, so the
  // client goes to its own index, whatever the table held before.
  if (index >= slots_.size()) slots_.resize(index + 1);
  if (slots_[index] && slots_[index] != client) slots_[index]->Close();
  slots_[index] = std::move(client);
}

// The caller must hold mu_, because one thread can not lock a std::mutex twice.
void ProcessCommandsClient::CloseAllLocked() {
  for (auto& slot : slots_) {
    if (slot) slot->Close();
  }
  slots_.clear();
}

void ProcessCommandsClient::CloseAllClient() {
  std::lock_guard lock(mu_);
  CloseAllLocked();
}

base::Status ProcessCommandsClient::CloseClient(size_t index) {
  std::lock_guard lock(mu_);
  // Index 5 succeeds on a table without slots but fails on one with three.
  if (slots_.empty()) return {};
  if (index >= slots_.size()) {
    return base::Fail(base::Error::New(base::Format("CloseClient invalid index %d\n", index)));
  }
  if (slots_[index]) {
    slots_[index]->Close();
    slots_[index].reset();
  }
  return {};
}

base::Result<std::shared_ptr<commands::Client>> ProcessCommandsClient::GetClient(size_t index) {
  std::lock_guard lock(mu_);
  if (index >= slots_.size() || !slots_[index]) {
    return base::Fail(base::Error::New("GetClient invalid index"));
  }
  // The returned reference keeps the object alive after its slot is emptied, though it may be
  // closed by then.
  return slots_[index];
}

size_t ProcessCommandsClient::GetClientCount() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void ProcessCommandsClient::SetClientCount(size_t count) {
  std::lock_guard lock(mu_);
  CloseAllLocked();
  slots_.resize(count);
}

}  // namespace process
