// Consecutive free ports for a test that starts servers on numbered ports (the instances'
// pages of a device take the first port and the ones after it), so that test suites on one
// machine never meet on the product's fixed ports.
// The block lies outside the kernel's ephemeral range (no outgoing connection of another
// program takes one of its ports meanwhile), each port is checked to be free, and each is
// held with a lock file under $TMPDIR/kelmor-test-ports for as long as the block lives: the
// files tests/e2e/testports.py takes too, so no two tests of any suite on this machine, in
// any language, hold the same port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

class PortBlock {
 public:
  // Takes `count` consecutive free ports; none found in 1000 tries throws (the test fails
  // with the reason).
  explicit PortBlock(int count) : count_(count) {
    if (count < 1) throw std::invalid_argument("a port block has one port or more");
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "kelmor-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto [low, high] = Ephemeral();
    std::vector<std::pair<int, int>> ranges;
    for (auto r : {std::pair{10000, low - count}, std::pair{high + 1, 65535 - count}}) {
      if (r.second > r.first) ranges.push_back(r);
    }
    if (ranges.empty()) throw std::runtime_error("no port range outside the ephemeral one");
    std::random_device rd;
    std::mt19937 rng(rd());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto& [lo, hi] =
          ranges[std::uniform_int_distribution<size_t>(0, ranges.size() - 1)(rng)];
      const int base = std::uniform_int_distribution<int>(lo, hi - 1)(rng);
      for (int port = base; port < base + count; ++port) {
        const int fd = Lock(folder, port);
        if (fd < 0) break;
        if (!Bindable(port)) {
          ::close(fd);
          break;
        }
        fds_.push_back(fd);
      }
      if (static_cast<int>(fds_.size()) == count) {
        first_ = static_cast<uint16_t>(base);
        return;
      }
      Release();
    }
    throw std::runtime_error("no " + std::to_string(count) + " consecutive free ports");
  }
  ~PortBlock() { Release(); }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  uint16_t first() const { return first_; }
  int count() const { return count_; }

  // The kernel's ephemeral range (where bind to port 0 and outgoing connections take
  // theirs), or Linux's default when it cannot be read.
  static std::pair<int, int> Ephemeral() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (in >> low >> high && low > 0 && high >= low) return {low, high};
    return {32768, 60999};
  }

 private:
  static int Lock(const std::filesystem::path& folder, int port) {
    const int fd =
        ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Free on every address a server of the tests binds (as testports.py checks).
  static bool Bindable(int port) {
    for (uint32_t address : {INADDR_ANY, INADDR_LOOPBACK}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(address);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  int count_;
  uint16_t first_ = 0;
  std::vector<int> fds_;
};

}  // namespace testkit
