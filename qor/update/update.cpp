/*
 * Runs update checks in the background and lets the page cancel them by number. CheckUpdate
 * encodes the request, registers a cancel function under a new number and starts a thread in
 * Check, which posts the request with libcurl and reports the outcome to the page and then to the
 * tray. Cancelling just sets a flag in the shared Context; a running transfer ends when libcurl's
 * progress callback reads it.
 */
#include "qor/update/update.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <string_view>

#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace update {

TrayNotice NoticeFor(const std::string& tray_title, const std::string& device_name,
                     const UpdateData* data) {
  // A successful answer with an empty version gives the same notice as null: the device name and
  // no icon.
  if (data && !data->version.empty()) return {tray_title + " - New update available", true};
  return {tray_title + " - " + device_name, false};
}

std::tuple<uint64_t, std::shared_ptr<Context>, CancelFunc> UpdateCancelMap::ContextWithCancel() {
  auto ctx = std::make_shared<Context>();
  // The function holds its own reference to the context, so it can still be called after the check
  // has ended.
  CancelFunc cancel = [ctx] { ctx->Cancel(); };
  std::unique_lock lock(mu_);
  // Numbers start at 0, so a caller must tell a failed CheckUpdate, which also returns 0, by its
  // Error text.
  const uint64_t n = next_++;
  cancels_[n] = cancel;
  return {n, ctx, cancel};
}

uint64_t UpdateCancelMap::Add(CancelFunc cancel) {
  std::unique_lock lock(mu_);
  const uint64_t n = next_++;
  cancels_[n] = std::move(cancel);
  return n;
}

std::optional<CancelFunc> UpdateCancelMap::Get(uint64_t number) {
  std::unique_lock lock(mu_);
  auto it = cancels_.find(number);
  if (it == cancels_.end()) return std::nullopt;
  // The caller gets a copy and runs it without the lock, so a Remove in the meantime does no harm.
  return it->second;
}

void UpdateCancelMap::Remove(uint64_t number) {
  std::unique_lock lock(mu_);
  cancels_.erase(number);
}

const std::string& Endpoint() {
  static const std::string endpoint = [] {
    const char* v = std::getenv("KELMOR_UPDATE_INFO_SERVER");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return std::string(v ? v : "");
  }();
  return endpoint;
}

std::string OsName() {
  utsname u{};
  if (uname(&u) != 0) return "linux";
  return base::FoldAscii(std::string_view(u.sysname));
}

std::string ArchName() {
  utsname u{};
  if (uname(&u) != 0) return "amd64";
  const std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  // This prefix test must follow the arm64 test, since "arm64" also begins with "arm"; "armv7l"
  // ends up here as "arm".
  if (m.rfind("arm", 0) == 0) return "arm";
  return m;
}

Updater::Updater(webview::WebView& window, std::string product, std::string version, IUpdate* tray,
                 Options options)
    : window_(window),
      product_(std::move(product)),
      version_(std::move(version)),
      tray_(tray),
      options_(std::move(options)) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Updater::~Updater() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The flags are set before the joins, otherwise a join could last until the transfer times
    // out. The threads use this object's members, so they must end before it does.
    for (auto& c : contexts_) c->Cancel();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

bind_ret_uint64 Updater::CheckUpdate(bool silent) {
  if (options_.endpoint.empty()) return {0, kMissingEndpoint};
  auto body = webview::json::Encode(UpdateRequest{product_, version_, OsName(), ArchName()});
  if (!body) return {0, body.error().Message()};
  auto [number, ctx, cancel] = ucm_.ContextWithCancel();
  // One lock covers both lists, so the destructor can not find a thread without its context.
  std::lock_guard lock(tasks_mu_);
  contexts_.push_back(ctx);
  tasks_.emplace_back(
      [this, ctx, cancel, silent, b = std::move(*body)] { Check(ctx, cancel, silent, b); });
  return {number, ""};
}

bind_ret_bool Updater::CancelUpdate(uint64_t number) {
  if (options_.endpoint.empty()) return {false, kMissingEndpoint};
  auto cancel = ucm_.Get(number);
  // An unknown or removed number gives false with an empty Error. A finished check still gives
  // true until CleanUpdate removes its number.
  if (!cancel) return {false, ""};
  (*cancel)();
  return {true, ""};
}

bind_ret_bool Updater::CleanUpdate(uint64_t number) {
  // This drops the cancel function and does not stop a check that is still running.
  ucm_.Remove(number);
  return {true, ""};
}

void Updater::Page(const std::string& function, const std::string& json) {
  const std::string script = function + "(" + json + ");";
  // The script is captured by value because the lambda may run after this method has returned.
  window_.Dispatch([w = &window_, script] { w->Eval(script); });
}

namespace {
struct SilentError {
  bool silentmode = false;
  std::string error;
  static constexpr auto kJsonFields =
      std::make_tuple(webview::json::F("silentmode", &SilentError::silentmode),
                      webview::json::F("error", &SilentError::error));
};
struct SilentOnly {
  bool silentmode = false;
  static constexpr auto kJsonFields =
      std::make_tuple(webview::json::F("silentmode", &SilentOnly::silentmode));
};

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  // libcurl may deliver the body in several pieces, hence the append. Returning any other count
  // than it passed would make the transfer fail.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer.
  return static_cast<Context*>(ctx)->Cancelled() ? 1 : 0;
}
}  // namespace

void Updater::ReportError(bool silent, const std::string& text) {
  if (auto j = webview::json::Encode(SilentError{silent, text})) Page("OnUpdateError", *j);
  if (tray_) tray_->OnUpdateError();
}

void Updater::ReportCancel(bool silent) {
  if (auto j = webview::json::Encode(SilentOnly{silent})) Page("OnUpdateCancel", *j);
  if (tray_) tray_->OnUpdateCancel();
}

void Updater::Check(std::shared_ptr<Context> ctx, CancelFunc cancel, bool silent,
                    std::string body) {
  struct Done {
    CancelFunc& cancel;
    // This runs after the outcome is reported, so the Cancelled tests below see cancels from
    // elsewhere, not this one.
    ~Done() { cancel(); }
  } done{cancel};

  CURL* curl = curl_easy_init();
  if (!curl) {
    ReportError(silent, "can not make the HTTP request");
    return;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> owner(curl, curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_owner(headers, curl_slist_free_all);
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, options_.endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The size has to be set before COPYPOSTFIELDS, which uses it to decide how much to copy.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Timeouts must not rely on signals in a program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // libcurl calls the progress function only when NOPROGRESS is 0; without this line a cancel
  // would go unnoticed during the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, ctx.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  // A check cancelled before it starts skips the network and takes the same path as an aborted
  // one.
  const CURLcode rc = ctx->Cancelled() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    if (ctx->Cancelled()) {
      ReportCancel(silent);
    } else {
      // libcurl may leave the buffer empty, and then the general text for the code is used.
      ReportError(silent, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    return;
  }
  if (answer.empty()) {
    ReportError(silent, "empty answer");
    return;
  }
  UpdateData data;
  data.silentmode = silent;
  if (auto st = webview::json::Decode(answer, data); !st) {
    ReportError(silent, st.error().Message());
    return;
  }
  auto encoded = webview::json::Encode(data);
  if (!encoded) {
    ReportError(silent, encoded.error().Message());
    return;
  }
  // A cancel that arrives after the transfer but before this test still wins over the answer.
  if (ctx->Cancelled()) {
    ReportCancel(silent);
    return;
  }
  Page("OnUpdateSuccess", *encoded);
  if (tray_) tray_->OnUpdateSuccess(data);
}

void bind_update(webview::WebView& window, Updater& updater) {
  auto logged = [](std::string_view name, base::Status st) {
    if (!st) plog::Error("webview: can not bind %s: %s", name, st.error().Message());
  };
  // The bindings keep a reference, so the updater must exist for as long as the page can call
  // them.
  logged("go_CheckUpdate", window.Bind("go_CheckUpdate", [&updater](bool silent) {
    return updater.CheckUpdate(silent);
  }));
  logged("go_CancelUpdate", window.Bind("go_CancelUpdate", [&updater](uint64_t number) {
    return updater.CancelUpdate(number);
  }));
  logged("go_CleanUpdate", window.Bind("go_CleanUpdate", [&updater](uint64_t number) {
    return updater.CleanUpdate(number);
  }));
}

}  // namespace update
