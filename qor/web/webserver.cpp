// The web servers: the site, the routes, the accept loop, the server's start and stop and
// the pushes to every web socket. Its connections have sources of their own (ws_conn.cpp,
// http_session.cpp); this and those are the translation units over Boost.Beast and Asio.
#include "qor/web/webserver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qor/web/webserver_internal.h"
#include "tools/base/format.h"
#include "tools/plog/log.h"
#include "tools/websitefs/websitefs.h"

namespace qor {

using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownDeadline = 100ms;

struct Site {
  std::mutex mu;
  std::span<const uint8_t> archive;
  std::unique_ptr<websitefs::FileSystem> fs;
};
Site& TheSite() {
  static Site site;
  return site;
}

const websitefs::FileSystem& SiteFileSystem() {
  Site& s = TheSite();
  std::lock_guard lock(s.mu);
  if (!s.fs) {
    auto fs = std::make_unique<websitefs::FileSystem>();
    if (auto st = websitefs::Raw_Zip_to_fs(s.archive, *fs); !st) plog::Fatal("%v", st.error());
    s.fs = std::move(fs);
    s.archive = {};
  }
  return *s.fs;
}

// Every route runs the recovery step and then its handler.
constexpr int kRouteHandlers = 2;

void LogRoute(std::string_view method, std::string_view path, std::string_view handler) {
  plog::Verbose5("ROUTE [%-7s] %-25s --> %s (%d handlers)", method, path, handler, kRouteHandlers);
}

}  // namespace

void Engine::StaticFile(std::string url_path, const websitefs::File& file,
                        std::string content_type) {
  LogRoute("GET", url_path, "websitefs.SetupFiles.File");
  LogRoute("HEAD", url_path, "websitefs.SetupFiles.File");
  routes[std::move(url_path)] = Route{Route::kStatic, &file, std::move(content_type)};
}

void Engine::Add(std::string_view method, std::string url_path, std::string_view handler,
                 Route route) {
  LogRoute(method, url_path, handler);
  routes[std::move(url_path)] = std::move(route);
}

int Core::ShedOne() {
  if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_fd < 0) return -1;
  ::close(spare_fd);
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? 1 : 0;
}

void Core::DoAccept() {
  auto self = shared_from_this();
  acceptor.async_accept([self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (self->closing || ec == asio::error::operation_aborted) return;
      // No descriptor left (for this process or the system): a waiting connection is
      // closed with the spare descriptor. An accept without a descriptor fails even when
      // no connection waits, so the next one starts once a connection is waiting. The text
      // is the system's own (no error-category call); the line goes out at the first
      // closed connection and every 100th.
      const bool no_descriptor = ec.category() == boost::system::system_category() &&
                                 (ec.value() == EMFILE || ec.value() == ENFILE);
      if (const int shed = no_descriptor ? self->ShedOne() : -1; shed >= 0) {
        if (shed > 0 && self->shed++ % 100 == 0) {
          plog::Error("Serve: no descriptor left (%s): a waiting connection closed (%d so far)",
                      std::strerror(ec.value()), self->shed);
        }
        self->acceptor.async_wait(tcp::acceptor::wait_read, [self](beast::error_code wait_ec) {
          if (!wait_ec && !self->closing) self->DoAccept();
        });
        return;
      }
      // A failed accept (no descriptors left, a connection reset before it was taken)
      // costs that one connection, never the server or the program.
      plog::Error("Serve: %s", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(self->ioc, 100ms);
      timer->async_wait([self, timer](beast::error_code) {
        if (!self->closing) self->DoAccept();
      });
      return;
    }
    StartHttpSession(self, std::move(socket));
    self->DoAccept();
  });
}

void Core::CloseServer() {
  if (closing.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(ioc, [self] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    sessions.clear();
  }
  for (auto& s : open) s->Shutdown();
  open.clear();
  if (io_done_future.wait_for(kShutdownDeadline) != std::future_status::ready) {
    // Connections that did not finish in time are closed already; their last handlers end
    // on the I/O thread, which is left to finish on its own.
    plog::Error("Server forced to shutdown");
    ioc.stop();
    if (io_thread.joinable()) io_thread.detach();
    return;
  }
  if (io_thread.joinable()) io_thread.join();
  plog::Info("Stopped Web Server HTTP running at %s", address);
}

void SetSiteArchive(std::span<const uint8_t> archive) {
  Site& s = TheSite();
  std::lock_guard lock(s.mu);
  s.archive = archive;
}

base::Result<std::shared_ptr<ServerHandler>> ServerHandler::runServer(Listener listener,
                                                                      ServerOptions options) {
  auto core = std::make_shared<Core>();
  core->address = listener.Address();
  core->data = BuildDataProvider(*options.product, options.title, options.theme, options.web,
                                 options.ip_addrs, options.processes, options.plugins);
  core->app =
      std::make_shared<AppCommands>(options.web_parameters_json, options.device_parameters_json);
  core->options = std::move(options);

  const websitefs::FileSystem& fs = SiteFileSystem();
  if (auto st = websitefs::SetupFiles(core->engine, fs, "static", websitefs::FilterRemoveHTML);
      !st) {
    plog::Fatal("%v", st.error());
  }
  auto templates = TemplateSet::Load(fs);
  if (!templates) {
    plog::Error("%v", templates.error());
    plog::Fatal("%v", templates.error());
  }
  core->templates = std::move(*templates);
  core->engine.Add("GET", "/", "qor.setupRoute.doHTML", Route{Route::kIndex, nullptr, {}});
  core->engine.Add("GET", "/index.html", "qor.setupRoute.Redirect",
                   Route{Route::kRedirect, nullptr, {}});
  core->engine.Add("GET", "/wsvarno", "qor.handleWS", Route{Route::kSocket, nullptr, {}});

  beast::error_code ec;
  const bool v6 = listener.IsV6();
  core->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));

  core->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  core->io_done_future = core->io_done.get_future().share();
  core->DoAccept();
  core->io_thread = std::thread([core] {
    plog::Info("Start Web Server HTTP running at %s", core->address);
    for (;;) {
      try {
        core->ioc.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "panic: %s\n", e.what());
      }
    }
    core->io_done.set_value();
  });
  return std::shared_ptr<ServerHandler>(new ServerHandler(core));
}

ServerHandler::~ServerHandler() {
  Close();
}

void ServerHandler::SendCommand(const std::string& message) {
  std::lock_guard lock(core_->mxsock);
  for (const auto& c : core_->wsconn) (void)c->WriteData(message);
}

void ServerHandler::ReloadDevice() {
  SendCommand(EncodeNotice("ReloadDevice"));
}
void ServerHandler::ReloadParameters() {
  SendCommand(EncodeNotice("ReloadParameters"));
}
void ServerHandler::AsioReset() {
  SendCommand(EncodeNotice("AsioReset"));
}
void ServerHandler::UpdateTheme(std::string_view name) {
  SendCommand(EncodeNotice("UpdateTheme", JsonString(name)));
}

void ServerHandler::Close() {
  // The list is let go outside the lock: a connection's last reference may go with it,
  // and its end takes the lock.
  std::vector<std::shared_ptr<WsConn>> open;
  {
    // First each page gets what was queued for it (a last notice among it) and a close
    // frame, within the close deadline; what is still open then is cut.
    std::unique_lock lock(core_->mxsock);
    if (!core_->closing) {
      for (const auto& c : core_->wsconn) {
        c->CloseGracefully({websocket::close_code::going_away, "server stopping"});
      }
      core_->wsconn_left.wait_for(lock, core_->options.ws_limits.close_deadline,
                                  [this] { return core_->wsconn.empty(); });
    }
    for (const auto& c : core_->wsconn) c->Shutdown();
    open.swap(core_->wsconn);
  }
  open.clear();
  core_->CloseServer();
}

const std::string& ServerHandler::Address() const {
  return core_->address;
}

size_t ServerHandler::WsConnectionCount() const {
  std::lock_guard lock(core_->mxsock);
  return core_->wsconn.size();
}

const DataProvider& ServerHandler::Data() const {
  return core_->data;
}

ServerWebStatus RemoteServer::startServerWeb(const WebServerSettings& settings,
                                             ServerOptions options) {
  stopServerWeb();
  if (!settings.WebHTTPEnable) return {"-", false};
  if (settings.WebHTTPPort > 65535) {
    const std::string text = base::Format("listen tcp [%s]:%d: invalid port",
                                          settings.WebHTTPInterface, settings.WebHTTPPort);
    plog::Error("Web Server: %s", text);
    return {text, true};
  }
  auto listener =
      Listener::Listen(settings.WebHTTPInterface, static_cast<uint16_t>(settings.WebHTTPPort));
  if (!listener) {
    plog::Error("Web Server: %s", listener.error().Message());
    return {listener.error().Message(), true};
  }
  options.web = true;
  options.ip_addrs.clear();
  auto handler = ServerHandler::runServer(std::move(*listener), std::move(options));
  if (!handler) {
    plog::Error("Web Server: %s", handler.error().Message());
    return {handler.error().Message(), true};
  }
  handler_ = std::move(*handler);
  return {"OK", false};
}

void RemoteServer::stopServerWeb() {
  if (!handler_) return;
  handler_->Close();
  handler_.reset();
}

}  // namespace qor
