/*
 * Wraps the service entries of the host's function table in reference-counted C++ objects and
 * routes the host's plain callbacks back into them. CHostIo makes each object and passes its raw
 * address, or for one-shot work a heap-allocated context, to the host as the user pointer; a
 * static function here casts it back and calls the object. Caller-supplied functions that reach
 * the host objects are first wrapped with the object's token, so releasing the object silences
 * them. The TCP classes sit on top of the server and socket wrappers and add connection lists, a
 * client limit and once-only open and close events. Callbacks are stored before the host learns of
 * them, and host objects are destroyed before those callbacks.
 */
#include "castplug/host/hostio.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "castplug/host/log_bridge.h"
#include "tools/base/strings.h"
#include "tools/base/utf.h"

namespace castplug {
namespace {

// The function object that stands in front of a caller's function: it runs the function
// with the owner's log header on the calling thread and puts the previous header back, also
// when the function throws. Once its owner is gone it does nothing.
template <typename R, typename... Args>
class Adapter {
 public:
  // Only a weak reference is taken: the adapter is usually stored inside the very object that owns
  // the token, and it must not keep that token alive.
  Adapter(std::weak_ptr<const HostObjectToken> owner, std::function<R(Args...)> fn)
      : owner_(std::move(owner)), fn_(std::move(fn)) {}

  R operator()(Args... args) const {
    // The locked pointer is held for the whole call, so the header text handed to the log scope
    // stays valid even if the callback releases its own object.
    const std::shared_ptr<const HostObjectToken> owner = owner_.lock();
    // A value-initialised result stands for a dropped call: nothing for void, and a null pointer
    // for an accept function, which means the connection is not taken.
    if (!owner) return R();
    LogHeaderScope scope(owner->header.c_str());
    // Checked inside the scope, so that an empty caller's function is logged under the owner's
    // header when the callback function catches this exception.
    if (!fn_) throw std::bad_function_call();
    return fn_(args...);
  }

 private:
  std::weak_ptr<const HostObjectToken> owner_;
  std::function<R(Args...)> fn_;
};

// Takes an exact std::function so that R and Args can be deduced; a lambda has to be converted
// first. The result is never empty, even around an empty function: calling that one throws
// std::bad_function_call while the owner lives.
template <typename R, typename... Args>
std::function<R(Args...)> Wrap(const std::shared_ptr<HostObjectToken>& owner,
                               std::function<R(Args...)> fn) {
  return Adapter<R, Args...>(owner, std::move(fn));
}

// Every host object gets a token of its own, so releasing one object leaves the callbacks of the
// others running.
std::shared_ptr<HostObjectToken> MakeToken(std::string header) {
  return std::make_shared<HostObjectToken>(HostObjectToken{std::move(header)});
}

// Logs the exception being handled as "<name>: unexpected exception: <what>". Only inside a
// catch block.
void LogCallbackException(const char* name) noexcept {
  // The outer try is needed because the function is noexcept: an exception from the logging itself
  // would otherwise end the process.
  try {
    try {
      // Rethrows the exception that the caller's catch block is handling, to find its type here.
      // With no exception being handled this would call std::terminate.
      throw;
    } catch (const std::exception& e) {
      CP_LOG(2, "%s: unexpected exception: %s", name, e.what());
    } catch (...) {
      CP_LOG(2, "%s: unexpected unknown exception", name);
    }
  } catch (...) {
    // Nothing is left to report with.
  }
}

// Guards against a null pointer, which std::string must not be given with a nonzero length. The
// length decides the size, so zero bytes within the data are kept.
std::string Text(const char* data, size_t length) {
  return data != nullptr && length != 0 ? std::string(data, length) : std::string();
}

// One per Send: owned by the host from the send until its completion.
struct HttpRequestContext {
  std::function<void(int32_t, int32_t, const HttpResponseHeaders&, const std::string&,
                     const std::string&)>
      completion;
  std::vector<std::string> texts;  // name, value, name, value, ...
  // Points into the strings of texts in the same order, followed by a null. The strings must not
  // be added to or changed once these pointers are taken.
  std::vector<const char*> pointers;
};

// Shared end of both send forms, called with a status already translated to 0, 1 or 2.
void CompleteHttp(void* user, int32_t status, int32_t value, const HostHttpHeader* headers,
                  const char* body, size_t body_length, const char* error) noexcept {
  // Ownership is taken back before anything can throw, so the context is freed on every path,
  // including when the request object is gone and the wrapped completion does nothing.
  std::unique_ptr<HttpRequestContext> context(static_cast<HttpRequestContext*>(user));
  try {
    HttpResponseHeaders map;
    // The array has no count: it ends at the first entry with a null name or value, and a null
    // array gives an empty map.
    for (const HostHttpHeader* h = headers;
         h != nullptr && h->name != nullptr && h->value != nullptr; ++h) {
      // The multimap keeps repeated names, so two Set-Cookie headers stay two entries.
      map.emplace(h->name, h->value);
    }
    context->completion(status, value, map, Text(body, body_length), error ? error : "");
  } catch (...) {
    LogCallbackException("http_cb");
  }
}

}  // namespace

// The plain functions the host calls back; each contains every exception.
extern "C" {

// The user pointer is the HostTimer given in CreateTimer. It is not counted; it stays valid
// because the timer's destructor destroys the host timer before its members go.
static void timer_cb(void* user) {
  try {
    static_cast<HostTimer*>(user)->OnTimer();
  } catch (...) {
    LogCallbackException("timer_cb");
  }
}

static void manual_cb(void* user) {
  try {
    static_cast<HostManualEvent*>(user)->OnEvent();
  } catch (...) {
    LogCallbackException("manual_cb");
  }
}

// First send form: a result of 0 is a failure.
static void http_cb_first(void* user, int32_t result, int32_t value, const HostHttpHeader* headers,
                          const char* body, size_t body_length, const char* error) {
  // The first form counts nonzero as success, the reverse of the status that completions see: a
  // result of 1 becomes status 0, and 0 becomes 1.
  CompleteHttp(user, result == 0 ? 1 : 0, value, headers, body, body_length, error);
}

// Second send form: 0 done, 2 passed on, anything else a failure.
static void http_cb_second(void* user, int32_t result, int32_t value, const HostHttpHeader* headers,
                           const char* body, size_t body_length, const char* error) {
  // Here zero is success, so the two callbacks are not interchangeable: a result of 1 or -3
  // becomes status 1, while 2 stays 2.
  const int32_t status = result == 0 ? 0 : result == 2 ? 2 : 1;
  CompleteHttp(user, status, value, headers, body, body_length, error);
}

static void fs_cb(void* user, int32_t event, const char16_t* name) {
  try {
    // A null name is passed on as an empty path, so the event code still reaches the watcher.
    const std::filesystem::path path =
        name != nullptr ? std::filesystem::path(base::Utf16ToUtf8(name)) : std::filesystem::path();
    static_cast<HostPathWatch*>(user)->OnEvent(event, path);
  } catch (...) {
    LogCallbackException("fs_cb");
  }
}

static void fileread_cb(void* user, int32_t ok, const char* data, size_t length,
                        const char* error) {
  // A read completes once: the completion is freed here whatever happens.
  std::unique_ptr<FileReadCompletion> completion(static_cast<FileReadCompletion*>(user));
  try {
    (*completion)(ok != 0, Text(data, length), error ? error : "");
  } catch (...) {
    LogCallbackException("fileread_cb");
  }
}

static void* serveraccept_cb(void* user, uintptr_t connection, const void* address,
                             int32_t address_length) {
  try {
    return static_cast<HostServer*>(user)->OnAccept(connection, address, address_length);
  } catch (...) {
    LogCallbackException("serveraccept_cb");
    // An accept that threw is answered like a refusal.
    return nullptr;
  }
}

static void servererror_cb(void* user, int32_t code, int32_t value, const char* text,
                           size_t length) {
  try {
    static_cast<HostServer*>(user)->OnError(code, value, Text(text, length));
  } catch (...) {
    LogCallbackException("servererror_cb");
  }
}

static void eventsock_cb(void* user, int32_t event, const char* data, size_t length) {
  try {
    static_cast<HostSocket*>(user)->OnEvent(event, Text(data, length));
  } catch (...) {
    LogCallbackException("eventsock_cb");
  }
}

}  // extern "C"

// Names differing only in ASCII case are equivalent, as neither sorts before the other:
// "Content-Type" finds "content-type". Comparing as unsigned char gives bytes from 0x80 up the
// same place whether or not char is signed.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(base::FoldAscii(x)) <
           static_cast<unsigned char>(base::FoldAscii(y));
  });
}

// Lays out a socket address by hand: family in bytes 0-1, port in 2-3, then the IPv4 address in
// 4-7 or the IPv6 address in 8-23. Bytes left at zero mean any local address. IPv4 wins when both
// families are flagged, so flags 3 give the 16-byte form and flags 5 give 127.0.0.1.
std::vector<uint8_t> BuildListenAddress(uint16_t port, int32_t flags) {
  const bool loopback = (flags & kListenLoopback) != 0;
  std::vector<uint8_t> address;
  uint16_t family = 0;
  if ((flags & kListenIpv4) != 0) {
    address.assign(16, 0);
    family = kInterfaceFamilyIpv4;
    if (loopback) {
      address[4] = 127;
      address[7] = 1;
    }
  } else if ((flags & kListenIpv6) != 0) {
    address.assign(28, 0);
    family = kInterfaceFamilyIpv6;
    if (loopback) address[23] = 1;  // ::1
  } else {
    return address;
  }
  std::memcpy(address.data(), &family, sizeof family);  // host byte order, as the record has it
  // The port goes in network byte order, unlike the family: 8080 is 0x1F90, stored as 0x1F then
  // 0x90.
  address[2] = static_cast<uint8_t>(port >> 8);
  address[3] = static_cast<uint8_t>(port & 0xff);
  return address;
}

// CHostIo

CHostIo::CHostIo(const PluginHostRecord* table, HostServicesContext context, std::string header)
    : table_(table), context_(context), header_(std::move(header)) {}

CHostIo::~CHostIo() = default;

void CHostIo::NoService(uint32_t service, const char* text) {
  // fetch_or returns the bits as they were before, so exactly one caller per service sees its bit
  // clear and logs, even when several threads arrive together. With service 2, the first call gets
  // 0 and logs; later ones find the bit set.
  if ((missing_logged_.fetch_or(service) & service) == 0) CP_LOG(3, "%s", std::string(text));
}

// The timer is created but not started; Start gives it a period. Without the host entry the handle
// stays null and the timer's methods do nothing.
std::shared_ptr<HostTimer> CHostIo::CreateTimer(std::function<void()> callback, uint8_t repeat) {
  auto timer = std::make_shared<HostTimer>(table_, header_);
  // Set before the host receives the timer's address, so that no callback can find it missing.
  timer->callback_ = Wrap(timer->token_, std::move(callback));
  if (table_->create_timer != nullptr) {
    timer->handle_ = table_->create_timer(context_, repeat, timer_cb, timer.get());
  } else {
    NoService(kNoTimers, "The host offers no timers: no periodic work");
  }
  return timer;
}

// Built in the same order as a timer: the wrapped callback first, then the host object that may
// call it.
std::shared_ptr<HostManualEvent> CHostIo::CreateManualEvent(std::function<void()> callback) {
  auto event = std::make_shared<HostManualEvent>(table_, header_);
  event->callback_ = Wrap(event->token_, std::move(callback));
  if (table_->create_manual_event != nullptr) {
    event->handle_ = table_->create_manual_event(context_, manual_cb, event.get());
  } else {
    NoService(kNoEvents, "The host offers no manual events: triggers do nothing");
  }
  return event;
}

// No callback is attached here; each Send brings its own completion.
std::shared_ptr<HostHttpRequest> CHostIo::CreateHttpRequest() {
  auto request = std::make_shared<HostHttpRequest>(table_, header_);
  if (table_->create_http_request != nullptr) {
    request->handle_ = table_->create_http_request(context_);
  } else {
    NoService(kNoHttp, "The host offers no HTTP requests: none is sent");
  }
  return request;
}

std::shared_ptr<HostPathWatch> CHostIo::WatchPath(const std::filesystem::path& path,
                                                  uint8_t recursive, PathEventFn callback) {
  auto watch = std::make_shared<HostPathWatch>(table_, header_);
  watch->Start(context_, path, recursive, std::move(callback));
  // Without a handle the watch is dropped here, and its release makes no call to the host.
  if (!watch->started()) return nullptr;
  return watch;
}

// A missing entry is not logged here, because Read reports it through its completion.
std::shared_ptr<HostFileReader> CHostIo::CreateFileReader() {
  auto reader = std::make_shared<HostFileReader>(table_, header_);
  if (table_->create_file_reader != nullptr) reader->handle_ = table_->create_file_reader(context_);
  return reader;
}

std::shared_ptr<HostServer> CHostIo::CreateServer() {
  auto server = std::make_shared<HostServer>(table_, header_);
  if (table_->create_server != nullptr) server->handle_ = table_->create_server(context_);
  return server;
}

std::shared_ptr<HostSocket> CHostIo::CreateSocket() {
  auto socket = std::make_shared<HostSocket>(table_, header_);
  if (table_->create_socket != nullptr) socket->handle_ = table_->create_socket(context_);
  return socket;
}

// The result must live in a shared_ptr: both listen methods use weak_from_this to reach the server
// from the accept callback.
std::shared_ptr<HostTcpServer> CHostIo::OpenServer() {
  return std::make_shared<HostTcpServer>(CreateServer());
}

std::shared_ptr<HostTcpConnection> CHostIo::AdoptConnection() {
  return std::make_shared<HostTcpConnection>(CreateSocket());
}

// HostObject

HostObject::HostObject(const PluginHostRecord* table, std::string header, DestroyEntry destroy)
    : table_(table), token_(MakeToken(std::move(header))), destroy_(destroy) {}

// A backstop: after a derived destructor has called Release, the handle is null and this call has
// no effect.
HostObject::~HostObject() {
  Release();
}

void HostObject::Release() noexcept {
  // Must come before the destroy call: an adapter that starts while the host is still shutting the
  // object down then finds no owner. One already running holds its own reference to the token and
  // finishes normally.
  token_.reset();
  if (handle_ == nullptr) return;
  // destroy_ is a pointer to a table member, so this reads the entry that the derived class named
  // in its constructor.
  const HostDestroyFn destroy = table_ != nullptr ? table_->*destroy_ : nullptr;
  if (destroy != nullptr) destroy(handle_);
  // Makes a second Release harmless, which matters because explicit stops and both destructors
  // lead here.
  handle_ = nullptr;
}

// HostTimer

HostTimer::HostTimer(const PluginHostRecord* table, std::string header)
    : HostObject(table, std::move(header), &PluginHostRecord::destroy_timer) {}

// The base destructor would be too late: callback_ is already destroyed by the time it runs.
HostTimer::~HostTimer() {
  Release();
}

void HostTimer::Start(int32_t period_ms) {
  if (handle_ != nullptr && table_->start_timer != nullptr) table_->start_timer(handle_, period_ms);
}

bool HostTimer::Query() {
  return handle_ != nullptr && table_->timer_query != nullptr && table_->timer_query(handle_) != 0;
}

intptr_t HostTimer::Operation(intptr_t a, intptr_t b, intptr_t c) {
  if (handle_ == nullptr || table_->timer_operation == nullptr) return 0;
  return table_->timer_operation(handle_, a, b, c);
}

void HostTimer::OnTimer() {
  // This only tests whether a wrapper was stored. A wrapper around an empty function passes the
  // test and throws, which timer_cb logs.
  if (callback_) callback_();
}

// HostManualEvent

HostManualEvent::HostManualEvent(const PluginHostRecord* table, std::string header)
    : HostObject(table, std::move(header), &PluginHostRecord::destroy_manual_event) {}

HostManualEvent::~HostManualEvent() {
  Release();
}

void HostManualEvent::Trigger() {
  if (handle_ != nullptr && table_->trigger_manual_event != nullptr) {
    table_->trigger_manual_event(handle_);
  }
}

bool HostManualEvent::Query() {
  return handle_ != nullptr && table_->manual_event_query != nullptr &&
         table_->manual_event_query(handle_) != 0;
}

void HostManualEvent::OnEvent() {
  if (callback_) callback_();
}

// HostHttpRequest

HostHttpRequest::HostHttpRequest(const PluginHostRecord* table, std::string header)
    : HostObject(table, std::move(header), &PluginHostRecord::destroy_http_request) {}

HostHttpRequest::~HostHttpRequest() {
  Release();
}

// Packs the headers and the completion into one heap context that is given to the host as the user
// pointer, and returns the host's own result. When no send entry is usable it returns 0 and the
// completion is not called.
intptr_t HostHttpRequest::Send(int32_t method, const std::string& url,
                               const HttpRequestHeaders& headers, HttpCompletion completion) {
  // The version is tested first, so the newer entry is not even read on a host below version 6.
  const bool second = table_->host_version >= 6 && table_->send_http_request2 != nullptr;
  if (handle_ == nullptr || (!second && table_->send_http_request == nullptr)) return 0;
  auto context = std::make_unique<HttpRequestContext>();
  context->texts.reserve(headers.size() * 2);
  for (const auto& [name, value] : headers) {
    context->texts.push_back(name);
    context->texts.push_back(value);
  }
  context->pointers.reserve(context->texts.size() + 1);
  // Pointers are taken only after every string is in place; growing texts now would move short
  // strings and leave their c_str pointers dangling. One header gives two texts and three
  // pointers, the last one null.
  for (const std::string& text : context->texts) context->pointers.push_back(text.c_str());
  context->pointers.push_back(nullptr);
  // The token is held weakly, so destroying this request silences the completion while the context
  // itself is still freed by CompleteHttp.
  context->completion = Wrap(token_, HttpCompletion(std::move(completion)));

  // From here on the context belongs to the host until the completion frees it.
  HttpRequestContext* raw = context.release();
  // Each entry is paired with the callback that understands its result code. Nothing reads raw
  // after the call, since a completion may already have freed it.
  if (second) {
    return table_->send_http_request2(handle_, method, url.c_str(), raw->pointers.data(),
                                      http_cb_second, raw);
  }
  return table_->send_http_request(handle_, method, url.c_str(), raw->pointers.data(),
                                   http_cb_first, raw);
}

intptr_t HostHttpRequest::Setting(intptr_t value) {
  if (handle_ == nullptr || table_->http_request_setting == nullptr) return 0;
  return table_->http_request_setting(handle_, value);
}

intptr_t HostHttpRequest::SetCredentials(const std::string& user, const std::string& password) {
  if (handle_ == nullptr || table_->http_credentials == nullptr) return 0;
  return table_->http_credentials(handle_, user.c_str(), password.c_str());
}

intptr_t HostHttpRequest::Operation(intptr_t a, intptr_t b, intptr_t c) {
  if (handle_ == nullptr || table_->http_request_operation == nullptr) return 0;
  return table_->http_request_operation(handle_, a, b, c);
}

// HostPathWatch

HostPathWatch::HostPathWatch(const PluginHostRecord* table, std::string header)
    : HostObject(table, std::move(header), &PluginHostRecord::destroy_path_watch) {}

HostPathWatch::~HostPathWatch() {
  Release();
}

void HostPathWatch::Start(HostServicesContext context, const std::filesystem::path& path,
                          uint8_t recursive, PathEventFn callback) {
  path_ = path;
  recursive_ = recursive;
  // Stored before the host is asked for the watch, because events may arrive before the handle is
  // assigned.
  callback_ = Wrap(token_, std::move(callback));
  // Kept as a member, so the text given to the host lasts as long as the watch object.
  host_path_ = base::Utf8ToUtf16(path.string());
  if (table_->watch_path2 != nullptr) {
    handle_ = table_->watch_path2(context, host_path_.c_str(), recursive, fs_cb, this);
  } else if (table_->watch_path != nullptr) {
    // The older entry always watches recursively.
    if (recursive == 0) CP_LOG(2, "Internal error, notify !recurse not supported with this host");
    handle_ = table_->watch_path(context, host_path_.c_str(), fs_cb, this);
  }
}

void HostPathWatch::OnEvent(int32_t code, const std::filesystem::path& path) {
  if (callback_) callback_(code, path);
}

// HostFileReader

HostFileReader::HostFileReader(const PluginHostRecord* table, std::string header)
    : HostObject(table, std::move(header), &PluginHostRecord::destroy_file_reader) {}

HostFileReader::~HostFileReader() {
  Release();
}

// On an unsupported host the completion runs on the calling thread before Read returns, so a
// caller must not hold a lock that its completion takes. An exception from it then reaches the
// caller instead of being logged.
void HostFileReader::Read(const std::filesystem::path& path, FileReadCompletion completion) {
  FileReadCompletion wrapped = Wrap(token_, std::move(completion));
  if (handle_ == nullptr || table_->read_file == nullptr) {
    wrapped(false, std::string(), "unsupported host");
    return;
  }
  auto owned = std::make_unique<FileReadCompletion>(std::move(wrapped));
  // Converted while the completion is still owned here, so a failing conversion frees it;
  // ownership passes to the host only in the call itself.
  const std::u16string host_path = base::Utf8ToUtf16(path.string());
  table_->read_file(handle_, host_path.c_str(), fileread_cb, owned.release());
}

void HostFileReader::SetCredentials(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
  if (handle_ == nullptr || table_->read_file == nullptr ||
      table_->file_reader_credentials == nullptr) {
    return;
  }
  table_->file_reader_credentials(handle_, user.c_str(), password.c_str());
}

void HostFileReader::SetNetworkPath(uint8_t network) {
  network_ = network;
  // The version test precedes the read of the entry, which is looked at only from version 7 on.
  if (handle_ == nullptr || table_->host_version < 7 || table_->file_reader_network == nullptr) {
    return;
  }
  table_->file_reader_network(handle_, network);
}

// HostServer

HostServer::HostServer(const PluginHostRecord* table, std::string header)
    : HostObject(table, std::move(header), &PluginHostRecord::destroy_server) {}

HostServer::~HostServer() {
  Release();
}

// Called before the host is told to listen, since the first accept may arrive before that call
// returns. Listening again replaces both functions.
void HostServer::Replace(AcceptFn accept, ServerErrorFn error) {
  accept_ = Wrap(token_, std::move(accept));
  error_ = Wrap(token_, std::move(error));
}

bool HostServer::ListenAddress(const void* address, int32_t length, AcceptFn accept,
                               ServerErrorFn error) {
  Replace(std::move(accept), std::move(error));
  if (table_->listen_address == nullptr) return false;
  return table_->listen_address(handle_, address, length, serveraccept_cb, servererror_cb, this) !=
         0;
}

// Prefers the host's port entry and otherwise builds a single socket address for the older one.
// The result is true only when the host reports success.
bool HostServer::ListenPort(uint16_t port, int32_t flags, const std::vector<std::string>& addresses,
                            AcceptFn accept, ServerErrorFn error) {
  Replace(std::move(accept), std::move(error));
  if (table_->listen_port != nullptr) {
    std::vector<const char*> list;
    // The list ends with a null, so two addresses make three pointers. With no addresses the host
    // gets a null pointer rather than a list holding only the terminator.
    if (!addresses.empty()) {
      for (const std::string& a : addresses) list.push_back(a.c_str());
      list.push_back(nullptr);
    }
    return table_->listen_port(handle_, port, flags, list.empty() ? nullptr : list.data(),
                               serveraccept_cb, servererror_cb, this) != 0;
  }
  // The address entry takes one address built from the flags, so a request for particular local
  // addresses fails here instead of listening more widely.
  if (!addresses.empty() || table_->listen_address == nullptr) return false;
  const std::vector<uint8_t> address = BuildListenAddress(port, flags);
  if (address.empty()) return false;
  return table_->listen_address(handle_, address.data(), static_cast<int32_t>(address.size()),
                                serveraccept_cb, servererror_cb, this) != 0;
}

intptr_t HostServer::Operation(intptr_t a, intptr_t b, intptr_t c) {
  if (table_->server_operation == nullptr) return 0;
  return table_->server_operation(handle_, a, b, c);
}

bool HostServer::Query() {
  return table_->server_query != nullptr && table_->server_query(handle_) != 0;
}

void* HostServer::OnAccept(uintptr_t connection, const void* address, int32_t length) {
  // A copy: the call may end the last reference to this server.
  const AcceptFn accept = accept_;
  return accept(connection, address, length);
}

void HostServer::OnError(int32_t code, int32_t value, const std::string& text) {
  // Copied as in OnAccept: the handler must outlive its own call even if that call drops this
  // server.
  const ServerErrorFn error = error_;
  error(code, value, text);
}

// HostSocket

HostSocket::HostSocket(const PluginHostRecord* table, std::string header)
    : HostObject(table, std::move(header), &PluginHostRecord::destroy_socket) {}

HostSocket::~HostSocket() {
  Release();
}

intptr_t HostSocket::Attach(uintptr_t connection, int32_t option, SocketEventFn events) {
  connection_ = connection;
  option_ = option;
  // In place before the attach, which may start delivering events at once.
  events_ = Wrap(token_, std::move(events));
  if (table_->attach_socket == nullptr) return 0;
  return table_->attach_socket(handle_, connection, option, eventsock_cb, this);
}

bool HostSocket::Query() {
  return table_->socket_query != nullptr && table_->socket_query(handle_) != 0;
}

intptr_t HostSocket::Send(const std::string& data) {
  if (table_->send_socket == nullptr) return 0;
  // The size is passed explicitly, so data with zero bytes is sent whole.
  return table_->send_socket(handle_, data.data(), data.size());
}

intptr_t HostSocket::Operation(intptr_t a, intptr_t b, intptr_t c) {
  if (table_->socket_operation == nullptr) return 0;
  return table_->socket_operation(handle_, a, b, c);
}

void HostSocket::OnEvent(int32_t code, const std::string& data) {
  // A copy: the call may end the last reference to this socket.
  const SocketEventFn events = events_;
  events(code, data);
}

// HostTcpServer

HostTcpServer::HostTcpServer(std::shared_ptr<HostServer> server) : server_(std::move(server)) {}

HostTcpServer::~HostTcpServer() = default;

bool HostTcpServer::ListenAddress(const void* address, int32_t length, ConnectionFn on_connection,
                                  ServerErrorFn on_error) {
  {
    std::lock_guard lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(address);
    // A negative length is treated as zero, so the range never runs backwards.
    listen_address_.assign(bytes, bytes + std::max<int32_t>(length, 0));
  }
  // Accept reads this without the lock, so it has to be set before the server starts listening.
  on_connection_ = std::move(on_connection);
  on_error_ = on_error;
  // A strong pointer would form a cycle, as server_ stores the lambda and this object owns
  // server_. An accept that arrives after this object is gone is refused.
  std::weak_ptr<HostTcpServer> self = weak_from_this();
  return server_->ListenAddress(
      address, length,
      [self](uintptr_t c, const void* a, int32_t l) -> void* {
        const auto server = self.lock();
        return server ? server->Accept(c, a, l) : nullptr;
      },
      std::move(on_error));
}

bool HostTcpServer::ListenPort(uint16_t port, int32_t flags,
                               const std::vector<std::string>& addresses,
                               ConnectionFn on_connection, ServerErrorFn on_error) {
  {
    std::lock_guard lock(mutex_);
    // This form has no caller-supplied address, so one left from an earlier ListenAddress is
    // cleared.
    listen_address_.clear();
  }
  on_connection_ = std::move(on_connection);
  on_error_ = on_error;
  std::weak_ptr<HostTcpServer> self = weak_from_this();
  return server_->ListenPort(
      port, flags, addresses,
      [self](uintptr_t c, const void* a, int32_t l) -> void* {
        const auto server = self.lock();
        return server ? server->Accept(c, a, l) : nullptr;
      },
      std::move(on_error));
}

// Makes room if the limit is reached, asks on_connection_ for a connection object and lists it. A
// null result refuses the connection, either at the limit or because the callback declined.
void* HostTcpServer::Accept(uintptr_t connection, const void* address, int32_t length) {
  // Connections that closed since the last accept are released when this returns, outside
  // the lock and never while one of their events is being delivered.
  std::list<std::shared_ptr<HostTcpConnection>> released;
  std::shared_ptr<HostTcpConnection> oldest;
  {
    std::lock_guard lock(mutex_);
    released.swap(closed_);
    // The unsigned comparison turns -1 into the largest value, so that limit is never reached.
    // With a maximum of 2 and two open, the newcomer is refused, or with replace_oldest_ the front
    // entry leaves and the count returns to 2.
    if (static_cast<uint64_t>(open_.size()) >= static_cast<uint64_t>(max_clients_)) {
      if (!replace_oldest_) return nullptr;
      if (!open_.empty()) {
        oldest = std::move(open_.front());
        open_.pop_front();
      }
    }
  }
  if (oldest) {
    {
      std::lock_guard lock(oldest->mutex_);
      // The connection is already off the list, so its owner is cleared to keep OnClosed from
      // calling Retire.
      oldest->owner_.reset();
    }
    oldest->OnClosed();
    oldest.reset();
  }
  // Called without the lock: the callback may use ConnectionCount or SetMaxClients, which take the
  // same non-recursive mutex.
  std::shared_ptr<HostTcpConnection> accepted = on_connection_(connection, address, length);
  if (!accepted) return nullptr;
  {
    std::lock_guard lock(accepted->mutex_);
    // Weak, because the server's list owns the connection and a strong link back would keep both
    // alive.
    accepted->owner_ = weak_from_this();
    const auto* bytes = static_cast<const uint8_t*>(address);
    if (bytes != nullptr && length > 0) {
      accepted->peer_address_.assign(bytes, bytes + length);
    } else {
      accepted->peer_address_.clear();
    }
  }
  std::lock_guard lock(mutex_);
  // Appending keeps the list in order of acceptance, which is what makes the front entry the
  // oldest.
  open_.push_back(accepted);
  return accepted.get();
}

// Called by a connection from within its own close event. Splicing moves the list node without
// releasing it, so the connection is not destroyed under its running callback; a later Accept or
// DetachConnections lets it go. One that is no longer listed is ignored.
void HostTcpServer::Retire(HostTcpConnection* connection) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(open_.begin(), open_.end(),
                               [connection](const auto& c) { return c.get() == connection; });
  if (it != open_.end()) closed_.splice(closed_.end(), open_, it);
}

void HostTcpServer::CloseAll() {
  // The returned vector is discarded here, so the server's references are dropped after the lock
  // is released.
  DetachConnections();
}

// Both lists are emptied under the lock, but the close events are delivered outside it, since data
// callbacks may call back into the server. Owners are cleared first so that OnClosed does not
// retire anything. The result holds the open connections first, then the already closed ones.
std::vector<std::shared_ptr<HostTcpConnection>> HostTcpServer::DetachConnections() {
  std::list<std::shared_ptr<HostTcpConnection>> open;
  std::list<std::shared_ptr<HostTcpConnection>> closed;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_);
    closed.swap(closed_);
  }
  for (const auto& c : open) {
    {
      std::lock_guard lock(c->mutex_);
      c->owner_.reset();
    }
    c->OnClosed();
  }
  std::vector<std::shared_ptr<HostTcpConnection>> all(open.begin(), open.end());
  all.insert(all.end(), closed.begin(), closed.end());
  return all;
}

bool HostTcpServer::Query() {
  return server_->Query();
}

intptr_t HostTcpServer::Operation(intptr_t a, intptr_t b, intptr_t c) {
  return server_->Operation(a, b, c);
}

size_t HostTcpServer::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  // Retired connections awaiting release are not counted.
  return open_.size();
}

// Takes effect at the next accept; connections already open are not closed by it.
void HostTcpServer::SetMaxClients(int64_t maximum, bool replace_oldest) {
  std::lock_guard lock(mutex_);
  max_clients_ = maximum;
  replace_oldest_ = replace_oldest;
}

// HostTcpConnection

HostTcpConnection::HostTcpConnection(std::shared_ptr<HostSocket> socket)
    : socket_(std::move(socket)) {}

HostTcpConnection::~HostTcpConnection() = default;

// Must be called on a connection held by a shared_ptr, as AdoptConnection returns it. The callback
// captures it weakly, because the socket stores that callback and the connection owns the socket.
intptr_t HostTcpConnection::Start(uintptr_t connection, int32_t option, SocketEventFn data) {
  connection_ = connection;
  option_ = option;
  data_ = std::move(data);
  std::weak_ptr<HostTcpConnection> self = weak_from_this();
  return socket_->Attach(connection, option, [self](int32_t code, const std::string& text) {
    if (const auto connection = self.lock()) connection->OnSocketEvent(code, text);
  });
}

bool HostTcpConnection::Query() {
  return socket_->Query();
}

intptr_t HostTcpConnection::Send(const std::string& text) {
  return socket_->Send(text);
}

bool HostTcpConnection::open() const {
  // False before the connected event as well as after the close.
  std::lock_guard lock(mutex_);
  return open_;
}

// Filters the socket's events: a repeated 0 is swallowed, 1 goes through OnClosed so that it is
// reported once, and other codes pass through without regard to open_.
void HostTcpConnection::OnSocketEvent(int32_t code, const std::string& data) {
  if (code == 0) {
    {
      std::lock_guard lock(mutex_);
      if (open_) return;
      open_ = true;
    }
    data_(code, data);
  } else if (code == 1) {
    OnClosed();
  } else {
    data_(code, data);
  }
}

// Reached both from the socket's own close event and from the server when it evicts or detaches.
// Whoever clears open_ under the lock reports the close; a second caller, or one before the
// connected event, returns at once.
void HostTcpConnection::OnClosed() {
  std::shared_ptr<HostTcpServer> owner;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    // The owner is taken under the lock but used after it, so the connection's mutex is never held
    // while Retire takes the server's.
    owner = owner_.lock();
    owner_.reset();
  }
  // Reported before retiring, while the server's list still holds the connection.
  data_(1, std::string());
  if (owner) owner->Retire(this);
}

}  // namespace castplug
