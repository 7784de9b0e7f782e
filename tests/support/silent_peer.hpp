/*
 * A background thread accepts connections and keeps them until the destructor shuts the listener
 * down, so a client's connect succeeds while its reads get nothing for as long as the object
 * lives.
 */
#pragma once
// A TCP peer on 127.0.0.1 that accepts every connection and never says a
// word (an OBS whose websocket server hangs before the upgrade). It stops
// listening when it goes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorlane::testing {

class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 256) != 0) {
      throw std::runtime_error("the silent peer cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard hold(mutex_);
        // Kept open, because closing it would tell the client that the peer is gone.
        accepted_.push_back(connection);
      }
    });
  }
  // The shutdown makes the blocked accept4 fail, which ends the thread; after the join nothing
  // else touches accepted_, so it is read without the lock.
  ~SilentPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int connection : accepted_) ::close(connection);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread thread_;
};

}  // namespace quorlane::testing
