#include "support/canned_reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace vortlin::testing {

BoundSocket::BoundSocket() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The zeroed address asked for port 0, so the kernel chose the port and it has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

BoundSocket::~BoundSocket() { ::close(fd_); }

CannedReplyServer::CannedReplyServer(std::string reply) : CannedReplyServer(std::move(reply), {}) {}

CannedReplyServer::CannedReplyServer(std::string reply, std::chrono::milliseconds closeAfterAnswer)
    : reply_(std::move(reply)), closeAfterAnswer_(closeAfterAnswer) {
  EXPECT_EQ(::listen(socket_.fd(), 16), 0);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

CannedReplyServer::~CannedReplyServer() {
  stopping_ = true;
  ::shutdown(socket_.fd(), SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, because a handler may need it to finish. With the acceptor gone, handlers_
  // no longer grows.
  for (std::thread& t : handlers_) t.join();
  for (int fd : connections_) ::close(fd);
}

std::vector<std::string> CannedReplyServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> CannedReplyServer::heads() {
  std::lock_guard lock(mu_);
  return heads_;
}

bool CannedReplyServer::waitForCloses(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return closed_.wait_for(lock, timeout, [&] { return closes_ >= n; });
}

void CannedReplyServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void CannedReplyServer::serve(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(pending.substr(0, pending.find("\r\n")));
        heads_.push_back(pending.substr(0, end + 4));
      }
      pending.erase(0, end + 4);
      if (!reply_.empty()) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (closeAfterAnswer_.count() > 0) {
        // Whatever arrives meanwhile is never read: the close answers it
        // with a reset, as a server's idle close does.
        std::this_thread::sleep_for(closeAfterAnswer_);
        std::lock_guard lock(mu_);
        std::erase(connections_, fd);
        ::close(fd);
        ++closes_;
        closed_.notify_all();
        return;
      }
    }
  }
}

}  // namespace vortlin::testing
