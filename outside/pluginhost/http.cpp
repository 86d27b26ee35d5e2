// HTTP requests through libcurl's multi interface. One transfer thread drives the multi
// handle; completions are handed to the service thread.
#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "outside/pluginhost/service.h"

namespace pluginhost::detail {

namespace {

// Covers a whole transfer including its redirects, while the limit below covers just the
// connection phase. DemoHttp waits 35 s, so a transfer that runs into these 30 s is still reported
// before the demo stops waiting.
constexpr long kTimeoutSeconds = 30;
constexpr long kConnectTimeoutSeconds = 10;

// Results of the two send forms.
struct Form {
  // With second false, done is 1 and failed and cancelled are both 0; with second true they are 0,
  // 1 and 2. In the first form the result alone therefore does not tell a cancelled send from a
  // failed one.
  bool second;
  int32_t Done() const { return second ? 0 : 1; }
  int32_t Failed() const { return second ? 1 : 0; }
  int32_t Cancelled() const { return second ? 2 : 0; }
};

struct Request;

// One send, from Send to its completion. libcurl gets a raw pointer to it for the callbacks, so
// the shared pointers in pending, in the engine's containers and in posted tasks keep it alive.
// While it sits in pending, it and its Request own each other; leaving the map breaks that cycle.
struct Transfer {
  ~Transfer() {
    // The easy handle goes first: it refers to header_list, which libcurl does not copy.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  std::shared_ptr<Request> request;
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Form form{true};
  HostHttpCb cb = nullptr;
  void* context = nullptr;
  std::string response;
  bool too_large = false;  // the body went past kMaxHttpBodyBytes: the transfer was stopped
  std::vector<std::pair<std::string, std::string>> headers;
  // Zeroed so that Finish can tell from the first byte whether libcurl wrote a message.
  char error[CURL_ERROR_SIZE] = {};
};

}  // namespace

// Owns the multi handle and the thread that drives it. A multi handle must not be used by two
// threads at once, so Add and Cancel just queue under mutex_ and wake Loop, which does the adding
// and removing. curl_multi_wakeup is the one multi call that is allowed from another thread
// meanwhile.
class HttpEngine {
 public:
  explicit HttpEngine(Service& service) : service_(service) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    // Started last, since Loop uses multi_ and the queues right away.
    thread_ = std::thread([this] { Loop(); });
  }

  ~HttpEngine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    // After the join this thread may touch active_. Easy handles must leave the multi handle
    // before either is cleaned up. The clears drop just the engine's references; a transfer that
    // is still in its Request's pending map lives on.
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    incoming_.clear();
    curl_multi_cleanup(multi_);
  }

  Service& service() { return service_; }

  void Add(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  // Stops the network work; DestroyRequest has already run the callback. The queue entry keeps the
  // transfer alive until Loop has detached its easy handle.
  void Cancel(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void Loop();
  void Finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);

  Service& service_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool stop_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancelled_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // transfer thread only
};

namespace {

// What an HTTP handle points to. The mutex guards pending and the settings; Send copies the
// settings into each transfer, so a later change affects later sends and not those under way.
struct Request {
  explicit Request(HttpEngine& e) : engine(e) {}

  // The transfer, when it was not delivered or cancelled yet.
  std::shared_ptr<Transfer> Take(uint64_t id) {
    // Find and erase under one lock make this the claim on a completion: whoever gets the transfer
    // out of pending runs its callback, and a later caller gets null.
    std::lock_guard lock(mutex);
    const auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto transfer = std::move(it->second);
    pending.erase(it);
    return transfer;
  }

  HttpEngine& engine;
  Gate gate;
  // The request's own reference, which stands for the plug-in's raw handle. It is released in
  // DestroyRequest.
  std::shared_ptr<Request> self;
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<Transfer>> pending;
  uint64_t next_id = 0;
  std::string user;
  std::string password;
  std::string body;
  long redirects = 0;
};

// The list ends with a null pair because the callback gets no header count. Its pointers lead into
// t.headers, and the body pointer into t.response, so they hold for the duration of the callback.
void Deliver(Transfer& t, int32_t result, int32_t status, const char* error) {
  std::vector<HostHttpHeader> list;
  list.reserve(t.headers.size() + 1);
  for (const auto& [name, value] : t.headers) list.push_back({name.c_str(), value.c_str()});
  list.push_back({nullptr, nullptr});
  t.cb(t.context, result, status, list.data(), t.response.data(), t.response.size(), error);
}

// A body is kept up to kMaxHttpBodyBytes; one that goes on stops the transfer (a short write
// makes libcurl end it with a write error).
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A body of exactly kMaxHttpBodyBytes still passes; one byte more stops the transfer. The part
  // already received is dropped, so the failed completion carries an empty body.
  if (t->response.size() + n > kMaxHttpBodyBytes) {
    t->too_large = true;
    t->response.clear();
    return 0;
  }
  t->response.append(data, n);
  return n;
}

// Gets one header line per call, not null-terminated. "Content-Type: text/html" becomes the name
// "Content-Type" and the value "text/html". The blank line that ends the headers has no colon and
// is skipped; repeated names stay separate entries in order of arrival.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after a redirect): only the last one counts
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    const size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start);
    t->headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  return size * count;
}

HostHandle CreateRequest(HostServicesContext context) {
  if (context == nullptr) return nullptr;
  auto request = std::make_shared<Request>(*static_cast<Context*>(context)->http);
  request->gate.Track(&static_cast<Context*>(context)->callbacks);
  request->self = request;
  return request.get();
}

void DestroyRequest(HostHandle handle) {
  if (handle == nullptr) return;
  auto* request = static_cast<Request*>(handle);
  request->gate.Close();
  std::map<uint64_t, std::shared_ptr<Transfer>> left;
  {
    std::lock_guard lock(request->mutex);
    // Swapped out so that the callbacks run without the mutex. A callback that used this handle's
    // settings would otherwise lock the same non-recursive mutex twice.
    left.swap(request->pending);
  }
  // Sends still under way complete now as cancelled, so that their contexts are freed.
  for (auto& [id, transfer] : left) {
    // Runs on the calling thread, with null for headers and body. The completion task that Finish
    // may have posted already finds nothing left to take.
    transfer->cb(transfer->context, transfer->form.Cancelled(), 0, nullptr, nullptr, 0,
                 "cancelled");
    request->engine.Cancel(transfer);
  }
  // Moves the request's own reference into a task, so the request outlives this call. It is freed
  // with the last reference, which a transfer may still hold.
  Post(request->engine.service(), [keep = std::move(request->self)] {});
}

// Sets the redirect limit for later sends. Negative values become 0, which leaves redirects
// unfollowed.
intptr_t Setting(HostHandle handle, intptr_t value) {
  if (handle == nullptr) return 0;
  auto* request = static_cast<Request*>(handle);
  std::lock_guard lock(request->mutex);
  request->redirects = std::max<long>(0, static_cast<long>(value));
  return 1;
}

// Null counts as empty. With an empty user, Send sets no credentials at all, whatever the
// password.
intptr_t Credentials(HostHandle handle, const char* user, const char* password) {
  if (handle == nullptr) return 0;
  auto* request = static_cast<Request*>(handle);
  std::lock_guard lock(request->mutex);
  request->user = user != nullptr ? user : "";
  request->password = password != nullptr ? password : "";
  return 1;
}

// Operation 1 sets the POST body: b is the data pointer, c its length in bytes. The bytes are
// copied and may include zeros; a null pointer or a length of 0 or less empties the body. It stays
// set for later sends until replaced.
intptr_t Operation(HostHandle handle, intptr_t a, intptr_t b, intptr_t c) {
  if (handle == nullptr || a != 1) return 0;
  auto* request = static_cast<Request*>(handle);
  std::lock_guard lock(request->mutex);
  const auto* data = reinterpret_cast<const char*>(b);
  request->body = data != nullptr && c > 0 ? std::string(data, static_cast<size_t>(c)) : "";
  return 1;
}

// Method 0 is GET and 1 is POST. A return of 0 for a null handle or callback means no completion
// follows, but for an unsupported method the callback still gets a failure.
intptr_t Send(Form form, HostHandle handle, int32_t method, const char* url,
              const char* const* headers, HostHttpCb cb, void* context) {
  if (handle == nullptr || cb == nullptr) return 0;
  auto* request = static_cast<Request*>(handle);
  auto transfer = std::make_shared<Transfer>();
  transfer->request = request->self;
  transfer->form = form;
  transfer->cb = cb;
  transfer->context = context;
  transfer->easy = curl_easy_init();
  CURL* easy = transfer->easy;
  {
    std::lock_guard lock(request->mutex);
    transfer->id = request->next_id++;
    // Registered before the engine sees the transfer, so that its completion finds the entry.
    request->pending.emplace(transfer->id, transfer);
    if (!request->user.empty()) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, request->user.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, request->password.c_str());
    }
    if (request->redirects > 0) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request->redirects);
    }
    if (method == 1) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // The size has to be set before the copy; without it libcurl would measure the body with
      // strlen and cut it at the first zero byte.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request->body.c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_URL, url != nullptr ? url : "");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which is not sound in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
  // Names and values alternate in one array: {"User-Agent", "plughost", nullptr} gives one header.
  // curl_slist_append copies the line, so the temporary may go.
  for (; headers != nullptr && headers[0] != nullptr && headers[1] != nullptr; headers += 2) {
    const std::string line = std::string(headers[0]) + ": " + headers[1];
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  if (transfer->header_list != nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  }
  if (method != 0 && method != 1) {
    // Completes as failed, on the service thread like every completion.
    Post(request->engine.service(), [transfer] {
      transfer->request->gate.Run([&] {
        if (auto t = transfer->request->Take(transfer->id)) {
          Deliver(*t, t->form.Failed(), 0, "unsupported method");
        }
      });
    });
    return 0;
  }
  request->engine.Add(std::move(transfer));
  return 1;
}

intptr_t SendFirst(HostHandle handle, int32_t method, const char* url, const char* const* headers,
                   HostHttpCb cb, void* context) {
  return Send(Form{false}, handle, method, url, headers, cb, context);
}

intptr_t SendSecond(HostHandle handle, int32_t method, const char* url, const char* const* headers,
                    HostHttpCb cb, void* context) {
  return Send(Form{true}, handle, method, url, headers, cb, context);
}

}  // namespace

void HttpEngine::Loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      // New transfers go in before cancellations are handled, so one that was queued and cancelled
      // between two passes is added and then removed again.
      for (auto& transfer : incoming_) {
        curl_multi_add_handle(multi_, transfer->easy);
        active_[transfer->easy] = std::move(transfer);
      }
      incoming_.clear();
      for (auto& transfer : cancelled_) {
        // A transfer that has finished or was not added is no longer in active_ and is skipped.
        // The cancelled_ entry keeps the easy handle valid through the removal.
        if (active_.erase(transfer->easy) != 0) curl_multi_remove_handle(multi_, transfer->easy);
      }
      cancelled_.clear();
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Copied out first, because removing the handle invalidates the message.
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      const auto it = active_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> transfer = std::move(it->second);
      active_.erase(it);
      Finish(transfer, code);
    }
    // Sleeps up to a second unless a socket becomes ready or a wakeup arrives. A wakeup sent
    // before the poll starts still ends it at once, so work queued since the lock was released
    // does not wait.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

// Runs on the transfer thread after the easy handle has left the multi handle. libcurl no longer
// writes to the transfer, so the posted task can read body and headers without a lock.
void HttpEngine::Finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  std::string error;
  if (transfer->too_large) {
    error = "response body larger than " + std::to_string(kMaxHttpBodyBytes) + " bytes";
  } else if (code != CURLE_OK) {
    error = transfer->error[0] != 0 ? transfer->error : curl_easy_strerror(code);
  }
  Post(service_, [transfer, code, status, error = std::move(error)] {
    transfer->request->gate.Run([&] {
      auto t = transfer->request->Take(transfer->id);
      if (!t) return;
      // The result reflects the transfer, not the HTTP status: a 404 that arrives in full is done
      // with status 404, and an oversized 200 is failed with status 200. Without any response the
      // status is 0.
      Deliver(*t, code == CURLE_OK ? t->form.Done() : t->form.Failed(),
              static_cast<int32_t>(status), code == CURLE_OK ? nullptr : error.c_str());
    });
  });
}

// The function pointer deleter lets a holder destroy the engine where HttpEngine is just a
// declared name.
std::unique_ptr<HttpEngine, void (*)(HttpEngine*)> MakeHttpEngine(Service& service) {
  return {new HttpEngine(service), [](HttpEngine* e) { delete e; }};
}

void FillHttpEntries(PluginHostRecord& r) {
  r.create_http_request = CreateRequest;
  r.destroy_http_request = DestroyRequest;
  r.http_request_setting = Setting;
  r.send_http_request = SendFirst;
  r.http_credentials = Credentials;
  r.http_request_operation = Operation;
  r.send_http_request2 = SendSecond;
}

}  // namespace pluginhost::detail
