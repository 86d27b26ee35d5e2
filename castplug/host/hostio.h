// The host services wrapper: castplug runs no event loop of its own; its host offers timers,
// manual events, HTTP requests, path watches, file reads and TCP servers and sockets through
// the service entries of PluginHostRecord. One CHostIo per instance wraps them, and the rest
// of the plug-in uses only CHostIo and the objects it makes.
// Threads: CHostIo never changes after construction and may be used from any thread. Every
// callback runs on a thread of the host's choosing with the instance's log header set, and
// no exception leaves a callback towards the host. Destroying an object destroys its host
// object first; the host runs no callback of it once that call has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abi/kelmor_plugin.h"

namespace castplug {

// Ordering of response header names without regard to letter case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Response headers: duplicates are kept, lookups ignore letter case.
using HttpResponseHeaders = std::multimap<std::string, std::string, HeaderNameLess>;
using HttpRequestHeaders = std::map<std::string, std::string>;

// HTTP completion: status (0 done, 1 failed, 2 as the host reports it), the host's value
// (the HTTP status code), response headers, body and error text.
using HttpCompletion =
    std::function<void(int32_t status, int32_t value, const HttpResponseHeaders& headers,
                       const std::string& body, const std::string& error)>;
// Path-watch event: the host's code (0 other change, 1 created, 2 modified, 3 deleted,
// 4 the watch failed) and the entry's path relative to the watched folder.
using PathEventFn = std::function<void(int32_t code, const std::filesystem::path& path)>;
using FileReadCompletion =
    std::function<void(bool ok, const std::string& data, const std::string& error)>;
// A server's accept function: non-null takes the connection.
using AcceptFn =
    std::function<void*(uintptr_t connection, const void* address, int32_t address_length)>;
using ServerErrorFn = std::function<void(int32_t code, int32_t value, const std::string& text)>;
// Socket events: 0 connected, 1 closed, 2 data received; other codes are the host's.
using SocketEventFn = std::function<void(int32_t code, const std::string& data)>;

// Listen flags.
inline constexpr int32_t kListenIpv4 = 1;
inline constexpr int32_t kListenIpv6 = 2;
inline constexpr int32_t kListenLoopback = 4;
// The IPv6 family as the interface writes it in a socket address.
inline constexpr uint16_t kInterfaceFamilyIpv6 = 23;
inline constexpr uint16_t kInterfaceFamilyIpv4 = 2;

// What every object keeps of its owner for its callbacks: the header text. Completions that
// outlive their object hold it weakly and do not run once the object is gone.
struct HostObjectToken {
  std::string header;
};

class HostTimer;
class HostManualEvent;
class HostHttpRequest;
class HostPathWatch;
class HostFileReader;
class HostServer;
class HostSocket;
class HostTcpServer;
class HostTcpConnection;

class CHostIo {
 public:
  // Made by the plug-in core when the host starts an instance's update.
  CHostIo(const PluginHostRecord* table, HostServicesContext context, std::string header);
  virtual ~CHostIo();
  CHostIo(const CHostIo&) = delete;
  CHostIo& operator=(const CHostIo&) = delete;

  // A timer that calls `callback` every period after Start (repeat 1) until destroyed.
  virtual std::shared_ptr<HostTimer> CreateTimer(std::function<void()> callback, uint8_t repeat);
  // Trigger from any thread; the host runs `callback` later on its service thread.
  virtual std::shared_ptr<HostManualEvent> CreateManualEvent(std::function<void()> callback);
  virtual std::shared_ptr<HostHttpRequest> CreateHttpRequest();
  // Null when the host gives no watch.
  virtual std::shared_ptr<HostPathWatch> WatchPath(const std::filesystem::path& path,
                                                   uint8_t recursive, PathEventFn callback);
  virtual std::shared_ptr<HostFileReader> CreateFileReader();
  virtual std::shared_ptr<HostServer> CreateServer();
  virtual std::shared_ptr<HostSocket> CreateSocket();

  std::shared_ptr<HostTcpServer> OpenServer();
  // A connection around a new socket, not started.
  std::shared_ptr<HostTcpConnection> AdoptConnection();

  const PluginHostRecord* table() const { return table_; }
  HostServicesContext context() const { return context_; }
  const std::string& header() const { return header_; }

 private:
  // A null entry of the host record means the service is absent: the object made without
  // it does nothing, and the first such object of each service is logged at WARN.
  enum MissingService : uint32_t { kNoTimers = 1, kNoEvents = 2, kNoHttp = 4 };
  void NoService(uint32_t service, const char* text);

  const PluginHostRecord* const table_;
  const HostServicesContext context_;
  const std::string header_;
  std::atomic<uint32_t> missing_logged_{0};
};

// What the host objects below share: the host's table, the handle of the one host object
// each owns, and the token that its callbacks hold weakly.
class HostObject {
 public:
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;

 protected:
  using DestroyEntry = HostDestroyFn PluginHostRecord::*;
  // `destroy` names the table's entry that destroys this kind of host object.
  HostObject(const PluginHostRecord* table, std::string header, DestroyEntry destroy);
  virtual ~HostObject();

  // Drops the token, so that a completion still on its way finds its owner gone, then
  // destroys the host object, after which the host calls nothing of it. Every derived
  // destructor calls it first, while the callbacks it hands the host still exist.
  void Release() noexcept;

  const PluginHostRecord* table_;
  HostHandle handle_ = nullptr;
  std::shared_ptr<HostObjectToken> token_;

 private:
  DestroyEntry destroy_;
};

class HostTimer : public HostObject {
 public:
  HostTimer(const PluginHostRecord* table, std::string header);
  ~HostTimer() override;

  // Starts, or restarts, with the period in milliseconds.
  virtual void Start(int32_t period_ms);
  virtual bool Query();
  virtual intptr_t Operation(intptr_t a, intptr_t b, intptr_t c);
  // Runs the callback (timer_cb's target).
  virtual void OnTimer();

 private:
  friend class CHostIo;
  std::function<void()> callback_;
};

class HostManualEvent : public HostObject {
 public:
  HostManualEvent(const PluginHostRecord* table, std::string header);
  ~HostManualEvent() override;

  // Any thread; never runs the callback on the calling thread.
  virtual void Trigger();
  virtual bool Query();
  virtual void OnEvent();

 private:
  friend class CHostIo;
  std::function<void()> callback_;
};

class HostHttpRequest : public HostObject {
 public:
  HostHttpRequest(const PluginHostRecord* table, std::string header);
  ~HostHttpRequest() override;

  // Starts one request (method 0 GET); may be called again while one is under way. Each send
  // completes once; a completion that arrives after this object was destroyed is dropped.
  virtual intptr_t Send(int32_t method, const std::string& url, const HttpRequestHeaders& headers,
                        HttpCompletion completion);
  virtual intptr_t Setting(intptr_t value);
  virtual intptr_t SetCredentials(const std::string& user, const std::string& password);
  virtual intptr_t Operation(intptr_t a, intptr_t b, intptr_t c);

 private:
  friend class CHostIo;
};

class HostPathWatch : public HostObject {
 public:
  HostPathWatch(const PluginHostRecord* table, std::string header);
  ~HostPathWatch() override;

  // Asks the host for the watch; the handle stays null when it gives none.
  void Start(HostServicesContext context, const std::filesystem::path& path, uint8_t recursive,
             PathEventFn callback);
  virtual void OnEvent(int32_t code, const std::filesystem::path& path);
  bool started() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }
  uint8_t recursive() const { return recursive_; }

 private:
  std::filesystem::path path_;
  uint8_t recursive_ = 0;
  PathEventFn callback_;
  std::u16string host_path_;
};

class HostFileReader : public HostObject {
 public:
  HostFileReader(const PluginHostRecord* table, std::string header);
  ~HostFileReader() override;

  // Reads the whole file asynchronously; completes at once with (false, "", "unsupported
  // host") on a host without file reading. A completion after destruction is dropped.
  virtual void Read(const std::filesystem::path& path, FileReadCompletion completion);
  virtual void SetCredentials(const std::string& user, const std::string& password);
  virtual void SetNetworkPath(uint8_t network);

 private:
  friend class CHostIo;
  std::string user_;
  std::string password_;
  uint8_t network_ = 0;
};

class HostServer : public HostObject {
 public:
  HostServer(const PluginHostRecord* table, std::string header);
  ~HostServer() override;

  // Listens on the socket address (family 2 or 23 as the interface writes them).
  virtual bool ListenAddress(const void* address, int32_t length, AcceptFn accept,
                             ServerErrorFn error);
  // Listens on the port with the listen flags, on the given local addresses (none: as the
  // flags say).
  virtual bool ListenPort(uint16_t port, int32_t flags, const std::vector<std::string>& addresses,
                          AcceptFn accept, ServerErrorFn error);
  virtual intptr_t Operation(intptr_t a, intptr_t b, intptr_t c);
  virtual bool Query();
  // Destroys the host's server now, so that its port is free once the host has done the
  // destroy's work, whoever still holds this object (an accept on its way holds it).
  void StopListening() noexcept { Release(); }

  // serveraccept_cb's and servererror_cb's targets.
  void* OnAccept(uintptr_t connection, const void* address, int32_t length);
  void OnError(int32_t code, int32_t value, const std::string& text);

 private:
  friend class CHostIo;
  void Replace(AcceptFn accept, ServerErrorFn error);

  AcceptFn accept_;
  ServerErrorFn error_;
};

class HostSocket : public HostObject {
 public:
  HostSocket(const PluginHostRecord* table, std::string header);
  ~HostSocket() override;

  // Binds the socket to an accepted connection and starts its events.
  virtual intptr_t Attach(uintptr_t connection, int32_t option, SocketEventFn events);
  virtual bool Query();
  virtual intptr_t Send(const std::string& data);
  virtual intptr_t Operation(intptr_t a, intptr_t b, intptr_t c);

  void OnEvent(int32_t code, const std::string& data);  // eventsock_cb's target

 private:
  friend class CHostIo;
  uintptr_t connection_ = ~uintptr_t(0);
  int32_t option_ = 1;
  SocketEventFn events_;
};

// A listening server that keeps its accepted connections and enforces a client limit.
// Accepts and the events of its connections come on the host's service thread; the lists
// are guarded so that control threads may count, limit and close.
class HostTcpServer : public std::enable_shared_from_this<HostTcpServer> {
 public:
  using ConnectionFn = std::function<std::shared_ptr<HostTcpConnection>(
      uintptr_t connection, const void* address, int32_t address_length)>;

  explicit HostTcpServer(std::shared_ptr<HostServer> server);
  virtual ~HostTcpServer();
  HostTcpServer(const HostTcpServer&) = delete;
  HostTcpServer& operator=(const HostTcpServer&) = delete;

  virtual bool ListenAddress(const void* address, int32_t length, ConnectionFn on_connection,
                             ServerErrorFn on_error);
  // The flags reach the host unchanged: a caller that wants loopback only says so
  // (kListenLoopback).
  virtual bool ListenPort(uint16_t port, int32_t flags, const std::vector<std::string>& addresses,
                          ConnectionFn on_connection, ServerErrorFn on_error);
  // Tells every open connection that it closed and drops both lists.
  virtual void CloseAll();
  // Stops listening at once (see HostServer::StopListening); a restart on the same port
  // then finds it free.
  void StopListening() noexcept { server_->StopListening(); }
  // CloseAll, but the connections are handed to the caller to release (a release waits for
  // a callback of the connection that is running).
  std::vector<std::shared_ptr<HostTcpConnection>> DetachConnections();
  virtual bool Query();
  // Passed through to the server's operation.
  virtual intptr_t Operation(intptr_t a, intptr_t b, intptr_t c);
  virtual size_t ConnectionCount() const;
  // A maximum of -1 is unlimited (compared unsigned).
  virtual void SetMaxClients(int64_t maximum, bool replace_oldest);

 private:
  friend class HostTcpConnection;
  void* Accept(uintptr_t connection, const void* address, int32_t length);
  void Retire(HostTcpConnection* connection);

  std::shared_ptr<HostServer> server_;
  ConnectionFn on_connection_;
  ServerErrorFn on_error_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<HostTcpConnection>> open_;
  std::list<std::shared_ptr<HostTcpConnection>> closed_;
  std::vector<uint8_t> listen_address_;
  int64_t max_clients_ = -1;
  bool replace_oldest_ = false;
};

class HostTcpConnection : public std::enable_shared_from_this<HostTcpConnection> {
 public:
  explicit HostTcpConnection(std::shared_ptr<HostSocket> socket);
  virtual ~HostTcpConnection();
  HostTcpConnection(const HostTcpConnection&) = delete;
  HostTcpConnection& operator=(const HostTcpConnection&) = delete;

  // Attaches the socket to the accepted connection; `data` then sees 0 connected (once),
  // 2 received text and 1 closed (once, only after 0).
  virtual intptr_t Start(uintptr_t connection, int32_t option, SocketEventFn data);
  virtual bool Query();
  virtual intptr_t Send(const std::string& text);
  virtual void OnClosed();

  const std::vector<uint8_t>& peer_address() const { return peer_address_; }
  bool open() const;

 private:
  friend class HostTcpServer;
  void OnSocketEvent(int32_t code, const std::string& data);

  std::shared_ptr<HostSocket> socket_;
  std::weak_ptr<HostTcpServer> owner_;
  uintptr_t connection_ = ~uintptr_t(0);
  int32_t option_ = 1;
  SocketEventFn data_;
  std::vector<uint8_t> peer_address_;
  mutable std::mutex mutex_;
  bool open_ = false;
};

// The socket address that ListenPort builds for a host without the port entry: 16 bytes for
// IPv4, 28 for IPv6 (family 23); empty when the flags name neither family.
std::vector<uint8_t> BuildListenAddress(uint16_t port, int32_t flags);

}  // namespace castplug
