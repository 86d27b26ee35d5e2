// One web-socket connection of a server (WsConn in webserver_internal.h).
#include <sstream>
#include <thread>

#include "qor/web/webserver_internal.h"
#include "tools/plog/log.h"

namespace qor {

using namespace std::chrono_literals;

void WsConn::Accept(const http::request<http::string_body>& req,
                    const beast::flat_buffer& leftover) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = core_->options.ws_limits.idle_timeout;
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { SetFramingHeaders(res); }));
  ws_.read_message_max(core_->options.ws_limits.unlogged_message_max);
  auto self = shared_from_this();
  // The request is handed over as the bytes it came in, followed by whatever the peer
  // sent after it: a first frame that came with the handshake is read, not dropped.
  std::ostringstream raw;
  raw << req;
  raw_ = raw.str();
  raw_.append(static_cast<const char*>(leftover.data().data()), leftover.size());
  ws_.async_accept(asio::buffer(raw_), [self](beast::error_code ec) {
    if (ec) {
      plog::Warning("Websocket upgrade: %v", ec.message());
      plog::Warning("Websocket upgrade: %v", ec.message());
      return;
    }
    self->raw_.clear();
    self->raw_.shrink_to_fit();
    self->Opened();
  });
}

base::Status WsConn::WriteData(const std::string& json) {
  const WsLimits& limits = core_->options.ws_limits;
  std::lock_guard lock(mutex_);
  if (closed_ || closing_) return base::Fail(ErrConnClosed());
  if (!out_.empty() &&
      (out_.size() >= limits.queue_messages || out_bytes_ + json.size() > limits.queue_bytes)) {
    closed_ = true;
    plog::Warning(
        "Websocket %s: the peer does not read its messages (%d queued, %d bytes): "
        "dropped",
        peer_, out_.size(), out_bytes_);
    out_.clear();
    out_bytes_ = 0;
    PostCloseSocket();
    return base::Fail(ErrSlowPeer());
  }
  out_.push_back(std::make_shared<const std::string>(json));
  out_bytes_ += json.size();
  if (!writing_) {
    writing_ = true;
    asio::post(core_->ioc, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->DoWrite();
    });
  }
  return {};
}

void WsConn::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  PostCloseSocket();
}

void WsConn::CloseGracefully(websocket::close_reason reason) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || closing_) return;
    closing_ = true;
    close_reason_ = std::move(reason);
    if (writing_) return;  // DoWrite sends the close after the queue
    writing_ = true;
  }
  asio::post(core_->ioc, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->DoWrite();
  });
}

void WsConn::Opened() {
  Core& core = *core_;
  conn_ = core.options.host ? core.options.host->CreateProcessConnection() : nullptr;
  if (!conn_) conn_ = std::make_unique<process::ProcessCommandsClient>();
  if (core.options.host) core.options.host->RegisterConnection(conn_.get());
  std::vector<WsCommandHandler*> handlers{core.app.get()};
  for (const auto& h : core.options.handlers) handlers.push_back(h.get());
  session_.emplace(*this, *conn_, std::move(handlers), core.options.admin.get(), WsSession::Clock{},
                   &core.throttle, peer_);
  {
    std::lock_guard lock(core.mxsock);
    core.wsconn.push_back(shared_from_this());
  }
  if (core.SocketLoginRequired()) {
    // A socket that holds a slot without logging in is closed; only the login ends the wait.
    login_timer_.expires_after(core.options.ws_limits.login_timeout);
    login_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->session_ || self->session_->LoggedIn()) return;
      if (!self->core_->SocketLoginRequired()) return;
      plog::Verbose("Websocket %s: no login in time: closed", self->peer_);
      self->CloseGracefully({websocket::close_code::policy_error, std::string(kLoginRequired)});
    });
  }
  StartRead();
}

void WsConn::StartRead() {
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
  }
  if (closed) return Finish(asio::error::operation_aborted);
  ws_.read_message_max(Unlogged() ? core_->options.ws_limits.unlogged_message_max
                                  : core_->options.ws_limits.message_max);
  buffer_.clear();
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Finish(ec);
    // The answer runs on a task of its own: it may wait for an instance.
    std::thread([self, text = beast::buffers_to_string(self->buffer_.data())] {
      self->Answer(text);
    }).detach();
  });
}

bool WsConn::Unlogged() const {
  return core_->SocketLoginRequired() && !(session_ && session_->LoggedIn());
}

void WsConn::Answer(const std::string& text) {
  bool next = false;
  const WsLimits& limits = core_->options.ws_limits;
  if (auto req =
          DecodeProcessCmd(text, Unlogged() ? limits.unlogged_parse_memory : limits.parse_memory)) {
    try {
      session_->Analyze(stop_.get_token(), *req);
      next = true;
    } catch (const std::exception& e) {
      plog::Error("analyzeJSON: %s", e.what());
    }
  }  // not JSON: the connection ends without an answer
  if (!next) Shutdown();
  // The next read; a server whose I/O thread has ended never runs it, and the last
  // reference (here) then ends the connection.
  asio::post(core_->ioc, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->StartRead();
  });
}

void WsConn::Finish(beast::error_code failure) {
  if (failure == websocket::error::closed) {
    const websocket::close_reason reason = ws_.reason();
    // A page that leaves (1000 normal, 1001 going away) or a network that drops (1006)
    // is no error.
    if (reason.code != 1000 && reason.code != 1001 && reason.code != 1006) {
      plog::Error("error: %v", CloseErrorText(reason.code, std::string(reason.reason.c_str())));
    }
  }
  Shutdown();
  // Unregistering may wait for the main-process object: not on the I/O thread.
  std::thread([self = shared_from_this()] { self->Teardown(); }).detach();
}

void WsConn::Teardown() {
  if (torn_down_.exchange(true)) return;
  {
    std::lock_guard lock(core_->mxsock);
    std::erase_if(core_->wsconn, [this](const auto& c) { return c.get() == this; });
  }
  core_->wsconn_left.notify_all();
  if (conn_ && core_->options.host) core_->options.host->UnregisterConnection(conn_.get());
  session_.reset();
  conn_.reset();
  core_->ReleaseSocket(peer_);
}

void WsConn::DoWrite() {
  std::shared_ptr<const std::string> msg;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      writing_ = false;
      return;
    }
    if (out_.empty()) {
      if (closing_) return DoClose();  // writing_ stays set: nothing is written after it
      writing_ = false;
      return;
    }
    msg = out_.front();
  }
  ws_.text(true);
  ws_.async_write(asio::buffer(*msg),
                  [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                    {
                      std::lock_guard lock(self->mutex_);
                      if (!self->out_.empty() && self->out_.front() == msg) {
                        self->out_.pop_front();
                        self->out_bytes_ -= msg->size();
                      }
                      if (ec) {
                        self->closed_ = true;
                        self->out_.clear();
                        self->out_bytes_ = 0;
                      }
                    }
                    if (ec) return self->PostCloseSocket();
                    self->DoWrite();
                  });
}

void WsConn::DoClose() {
  // The close completes when the peer answers it; one that does not is cut.
  auto timer = std::make_shared<asio::steady_timer>(core_->ioc, 1s);
  timer->async_wait([weak = weak_from_this(), timer](beast::error_code) {
    if (auto s = weak.lock()) s->Shutdown();
  });
  ws_.async_close(close_reason_, [self = shared_from_this()](beast::error_code) {});
}

void WsConn::PostCloseSocket() {
  asio::post(core_->ioc, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    beast::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws_).socket().close(ec);
  });
}

}  // namespace qor
