/*
 * Opens a listening TCP socket from a host text and a port and keeps the descriptor in an object
 * that closes it. Listen turns the text into a socket address, creates, binds and listens, then
 * asks the kernel for the address it really got. The descriptor has one owner at a time: a move or
 * Release leaves -1 behind, which Close takes as nothing to do.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qor/web/webserver.h"
#include "tools/base/format.h"

namespace qor {

Listener::Listener(Listener&& o) noexcept
    : fd_(o.fd_), v6_(o.v6_), port_(o.port_), address_(std::move(o.address_)) {
  o.fd_ = -1;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    Close();
    fd_ = o.fd_;
    v6_ = o.v6_;
    port_ = o.port_;
    address_ = std::move(o.address_);
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  Close();
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Hands the descriptor to the caller, who must close it from now on.
int Listener::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Result<Listener> Listener::Listen(std::string_view host, uint16_t port) {
  std::string h(host);
  // "[::1]" and "::1" are the same host; inet_pton takes the form without brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string wanted = h.find(':') != std::string::npos || h.empty()
                                 ? base::Format("[%s]:%d", h, port)
                                 : base::Format("%s:%d", h, port);
  // Reads errno, so it must run directly after the call that failed.
  auto fail = [&](std::string_view what) {
    return base::Fail(base::Error::New(
        base::Format("listen tcp %s: %s: %s", wanted, what, std::strerror(errno))));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v6 = true;
  if (h.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else if (in_addr a4{}; inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr = a4;
    a->sin_port = htons(port);
    len = sizeof *a;
    v6 = false;
  } else if (in6_addr a6{}; inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = a6;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    // Host names are not resolved: what is neither an IPv4 nor an IPv6 literal fails, with errno
    // set by hand for the message.
    errno = EINVAL;
    return fail("lookup " + h);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && h.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof *a;
    v6 = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket");
  // From here the Listener owns fd, so the error returns below close it.
  Listener l;
  l.fd_ = fd;
  l.v6_ = v6;
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With the option off, one socket on "::" takes IPv4 clients too; they appear as mapped
  // addresses such as ::ffff:10.0.0.2.
  if (v6 && h.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  // With port 0 the kernel picks a free port, so port and address are taken from the bound socket
  // and not from the arguments.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    l.port_ = ntohs(a->sin6_port);
    l.address_ = base::Format("[%s]:%d", text, l.port_);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    l.port_ = ntohs(a->sin_port);
    l.address_ = base::Format("%s:%d", text, l.port_);
  }
  return l;
}

}  // namespace qor
