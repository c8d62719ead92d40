#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

// Peers for the HTTP client's unit tests, on 127.0.0.1 only.
namespace http::loopback {

/// A socket descriptor, closed when it goes.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

/// A TCP socket listening on 127.0.0.1 at a port of the system's choice, with `backlog`; the
/// kernel completes connections into it whether or not anything accepts them.
class Listener {
 public:
  explicit Listener(int backlog) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_.get() < 0 ||
        ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(socket_.get(), backlog) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  int fd() const { return socket_.get(); }
  int port() const { return port_; }
  /// "SCHEME://127.0.0.1:PORT".
  std::string origin(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  /// A connection from this process, completed by the kernel into the accept queue.
  Socket connectOne() const {
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (client.get() < 0 ||
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to 127.0.0.1");
    }
    return client;
  }

 private:
  Socket socket_;
  int port_ = 0;
};

/// A listener whose thread accepts each connection and hands it to `serve`, one at a time,
/// until it goes; `serve` must return within the test's time.
class Server {
 public:
  explicit Server(std::function<void(int fd)> serve)
      : listener_(8), serve_(std::move(serve)), thread_([this] { loop(); }) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  std::string origin(const std::string& scheme) const { return listener_.origin(scheme); }
  /// How many connections were accepted.
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd ready{listener_.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const Socket peer(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      ++accepted_;
      serve_(peer.get());
    }
  }

  Listener listener_;
  std::function<void(int fd)> serve_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;  // last: it starts once the rest is set up
};

/// Reads one HTTP/1.1 request from `fd`, its body by Content-Length included; what was read.
inline std::string readRequest(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const size_t head = text.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t length = 0;
      if (const size_t at = text.find("Content-Length: "); at != std::string::npos && at < head) {
        length = std::stoul(text.substr(at + 16));
      }
      if (text.size() >= head + 4 + length) return text;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

/// Sends `answer` whole on `fd`, then ends the connection once the peer has.
inline void answerAndClose(int fd, const std::string& answer) {
  for (size_t sent = 0; sent < answer.size();) {
    const ssize_t wrote = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    sent += static_cast<size_t>(wrote);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[256];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 10'000) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace http::loopback
