/*
 * Runs one instance of a processing library, from starting its update thread through audio, JSON
 * clients and web servers to shutdown. Start hands the library's update loop to a thread and waits
 * until it is ready; Close undoes this in a fixed order, with servers first, then the loop, then
 * the handle. The instance and its web servers refer to each other: the instance keeps them in
 * web_, and a server that stops removes itself from there. Texts the library allocates are copied
 * before they go back to its free entries.
 */
#include <algorithm>

#include "process/procloader/binding.h"
#include "tools/base/utf.h"
#include "tools/plog/log.h"

namespace procloader::internal {

namespace {

// All 64 bits set, the id that Webserver returns when no server was started.
constexpr uint64_t kServerFailure = ~uint64_t{0};
// 2^28 = 268,435,456 bytes, which is 67,108,864 floats, or 33,554,432 frames of two channels.
constexpr size_t kMaxChunkBytes = size_t{1} << 28;

// Holds its own copy of the function tables, so its calls do not go through the instance object.
// The null test in Close lets the destructor run after an explicit Close without deleting the
// handle twice.
class client final : public Client {
 public:
  client(const process& p, void* handle) : p_(p), client_(handle) {}
  ~client() override { Close(); }

  void Close() override {
    if (client_) {
      p_.client_func.DeleteClient(client_);
      client_ = nullptr;
    }
  }

  JsonAnswer ProcessJSONString(std::string_view request) override {
    // A string_view need not end in NUL, but the C entry expects a terminated text.
    const std::string req(request);
    int32_t flag = 0;
    char* answer = p_.client_func.ProcessJson(client_, req.c_str(), &flag);
    // The answer must be copied before FreeJsonAnswer releases it.
    JsonAnswer result{CopyText(answer), flag == 1};
    p_.client_func.FreeJsonAnswer(answer);
    return result;
  }

 private:
  process p_;
  void* client_;
};

}  // namespace

base::Status webserver::Stop(std::chrono::nanoseconds timeout) {
  if (!p_.webserver_func.Webserver_Stop) return base::Fail(ErrMissingFunction());
  if (id_ == kServerFailure) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Fractions of a millisecond are cut off: 2 s becomes 2000, 500 µs becomes 0. The clamp keeps a
  // negative or huge timeout from wrapping in the 32-bit argument.
  const uint32_t millis = static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
  if (p_.webserver_func.Webserver_Stop(id_, millis) < 0) return base::Fail(ErrFailed());
  if (i_) i_->RemoveServer(id_);
  return {};
}

WebServerStatus webserver::Status() {
  if (!p_.webserver_func.Webserver_Status) return {};
  const int32_t flags = p_.webserver_func.Webserver_Status(id_);
  return WebServerStatus{(flags & 1) != 0, (flags & 2) != 0};
}

void instance::RemoveServer(uint64_t id) {
  auto it = std::find_if(web_.begin(), web_.end(), [id](const auto& s) { return s->Id() == id; });
  if (it != web_.end()) web_.erase(it);
}

base::Status instance::Start(uint32_t update_argument) {
  // Metadata is set before the update thread starts. Its results are dropped on purpose, so a
  // library without SetMetadata still starts.
  if (const auto& metadata = params_->GetInitialMetadata()) {
    for (const auto& [key, value] : *metadata) (void)SetMetadata(key, value);
  }
  // The library's update loop runs on this one thread from start to end.
  update_ = std::thread([start = p_.instance_func.StartUpdateThread, inst = inst_,
                         update_argument] { start(inst, update_argument); });
  // Has to be read before params_ is released on the next line.
  const bool file_mode = !params_->Get("FILE_MODE").empty();
  params_ = nullptr;
  auto ready = WaitUpdateThreadReady(file_mode ? std::chrono::milliseconds(20000)
                                               : std::chrono::milliseconds(3000));
  // Terminate comes first because Close clears inst_, after which Terminate would return without
  // calling the library.
  if (!ready) {
    Terminate();
    Close();
    return ready;
  }
  return {};
}

base::Status instance::WaitUpdateThreadReady(std::chrono::milliseconds timeout) {
  if (p_.instance_func.WaitUpdateThreadReady(inst_, static_cast<uint32_t>(timeout.count())) != 0) {
    return base::Fail(ErrTimeout());
  }
  return {};
}

void instance::Close() {
  if (!inst_) return;
  // Each successful stop removes the server from web_; walk a copy.
  const auto servers = web_;
  for (const auto& server : servers) {
    auto st = server->Stop(std::chrono::seconds(2));
    if (!st)
      plog::Error("web server %d of the instance did not stop: %v", server->Id(), st.error());
  }
  // What is left in web_ are servers whose Stop failed. Callers may still hold them, and a later
  // Stop must not reach back into this instance.
  for (const auto& server : web_) server->Detach();
  web_.clear();
  // The order matters: the join would not return while the loop still runs, and ExitProcess must
  // not end a handle that the update thread is still using.
  p_.instance_func.StopUpdateThread(inst_);
  if (update_.joinable()) update_.join();
  p_.instance_func.ExitProcess(inst_);
  inst_ = nullptr;
}

std::span<float> instance::BufferInFloats() {
  // The cast to size_t makes the product 64 bits wide on 64-bit platforms; 1024 frames of 2
  // channels give 2048 floats.
  return {GetBufferIn(), size_t{GetChunkFrames()} * p_.basic_func.GetChannelCount()};
}

std::span<float> instance::BufferOutFloats() {
  return {GetBufferOut(), size_t{GetChunkFrames()} * p_.basic_func.GetChannelCount()};
}

float* instance::GetBufferIn() {
  return p_.instance_func.GetBufferIn(inst_);
}

float* instance::GetBufferOut() {
  return p_.instance_func.GetBufferOut(inst_);
}

uint32_t instance::GetChunkFrames() {
  if (p_.instance_func.GetProcessChunkFrames) return p_.instance_func.GetProcessChunkFrames(inst_);
  return p_.basic_func.GetChunkSizeInFrames();
}

uint32_t instance::GetEstimatedDelay() {
  return p_.instance_func.GetEstimatedDelay(inst_);
}

base::Result<std::unique_ptr<Client>> instance::NewClient() {
  void* handle = p_.client_func.NewClient(inst_);
  if (!handle) return base::Fail(ErrFailed());
  return std::unique_ptr<Client>(std::make_unique<client>(p_, handle));
}

base::Status instance::PresetManager_InformChange(std::string_view name, PresetChange_Kind kind) {
  if (!p_.instance_func.PresetManager_InformChange) return base::Fail(ErrMissingFunction());
  const std::u16string wide = base::Utf8ToUtf16(name);
  p_.instance_func.PresetManager_InformChange(inst_, wide.c_str(), kind);
  return {};
}

base::Status instance::ProcessAudio(ByteSource& src, ByteSink& sink) {
  const size_t chunk = size_t{GetChunkFrames()} * p_.basic_func.GetChannelCount() * sizeof(float);
  // A zero chunk would never fill and never read, so the loop below would spin without end.
  if (chunk == 0 || chunk > kMaxChunkBytes) {
    return base::Fail(
        base::Error::New(base::Format("chunk of %d bytes can not be streamed", chunk)));
  }
  auto* in = reinterpret_cast<std::byte*>(GetBufferIn());
  auto* out = reinterpret_cast<const std::byte*>(GetBufferOut());
  for (;;) {
    // The source reports its end through `failed`, and whatever it delivered before that is still
    // processed. With 8192-byte chunks, 10,000 bytes lead to two writes of 8192; the second holds
    // 1808 new input bytes. A sink that refuses a write also ends the stream, and both cases
    // return success.
    size_t got = 0;
    bool failed = false;
    while (got < chunk && !failed) got += src.Read({in + got, chunk - got}, failed);
    if (got == 0) {
      if (failed) break;
      continue;
    }
    // A last partial chunk is processed whole; the rest of the buffer keeps older samples.
    p_.instance_func.ProcessAudio(inst_, nullptr, nullptr);
    if (!sink.Write({out, chunk})) break;
    if (failed) break;
  }
  return {};
}

void instance::ProcessAudioInPlace() {
  p_.instance_func.ProcessAudio(inst_, nullptr, nullptr);
}

base::Status instance::SaveState() {
  if (!p_.instance_func.SaveState) return base::Fail(ErrMissingFunction());
  if (p_.instance_func.SaveState(inst_) < 0) return base::Fail(ErrFailed());
  return {};
}

bool instance::Terminate() {
  if (!inst_ || !p_.instance_func.TerminateProcess) return true;
  return p_.instance_func.TerminateProcess(inst_) == 0;
}

base::Result<std::shared_ptr<WebServer>> instance::Webserver(uint32_t port, uint32_t option) {
  if (!p_.webserver_func.Webserver) return base::Fail(ErrMissingFunction());
  const uint64_t id = p_.webserver_func.Webserver(port, option, inst_);
  if (id == kServerFailure) return base::Fail(ErrFailed());
  auto server = std::make_shared<webserver>(p_, id, this);
  // Shared with the caller, so that Close can stop the server even if the caller never does.
  web_.push_back(server);
  return std::shared_ptr<WebServer>(server);
}

base::Status instance::SetMetadata(std::string_view key, std::string_view value) {
  if (!p_.instance_func.SetMetadata) return base::Fail(ErrMissingFunction());
  const std::string k(key), v(value);
  p_.instance_func.SetMetadata(inst_, k.c_str(), v.c_str());
  return {};
}

std::map<std::string, std::string> instance::GetMetadataInfos() {
  std::map<std::string, std::string> infos;
  if (!p_.instance_func.GetMetadataInfos) return infos;
  char** texts = p_.instance_func.GetMetadataInfos(inst_);
  // Steps over key and value together; a key that occurs twice keeps its later value.
  for (size_t i = 0; texts && texts[i]; i += 2) {
    if (!texts[i + 1]) {
      // The null in the value's place may be the array's end: nothing after it is read.
      plog::Error("GetMetadataInfos returned key without value");
      break;
    }
    infos[texts[i]] = texts[i + 1];
  }
  if (p_.instance_func.FreeMetadataInfos) p_.instance_func.FreeMetadataInfos(texts);
  return infos;
}

}  // namespace procloader::internal
