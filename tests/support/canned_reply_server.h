// Loopback HTTP/1.1 servers that answer with bytes written by hand, for the
// answers a library server would never send (folded header lines, chunked
// bodies with trailers, wrong lengths) and for targets that never answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vortlin::testing {

// A loopback socket bound to a free port. Not listening, it refuses every
// connection.
class BoundSocket {
 public:
  BoundSocket();
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers every request (its head; a request body is not read) with `reply`
// exactly as given, or never answers when `reply` is empty. Records each
// request's first line and its whole head, byte for byte.
class CannedReplyServer {
 public:
  explicit CannedReplyServer(std::string reply);
  // Answers one request per connection and closes the connection
  // `closeAfterAnswer` later, without having said so in the answer: a
  // server whose idle timeout ends a kept-alive connection.
  CannedReplyServer(std::string reply, std::chrono::milliseconds closeAfterAnswer);
  ~CannedReplyServer();
  CannedReplyServer(const CannedReplyServer&) = delete;
  CannedReplyServer& operator=(const CannedReplyServer&) = delete;

  int port() const { return socket_.port(); }
  // "http://127.0.0.1:PORT".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> requests();
  std::size_t count() { return requests().size(); }
  std::vector<std::string> heads();
  // Waits until the server has closed `n` connections after their answers
  // (with `closeAfterAnswer` only); false when `timeout` passed first.
  bool waitForCloses(std::size_t n, std::chrono::milliseconds timeout);

 private:
  void acceptLoop();
  void serve(int fd);

  const std::string reply_;
  const std::chrono::milliseconds closeAfterAnswer_{0};  // 0: connections stay open
  BoundSocket socket_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> connections_;       // guarded by mu_
  std::vector<std::thread> handlers_;  // guarded by mu_ until the acceptor ends
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::string> heads_;     // guarded by mu_
  std::size_t closes_ = 0;             // guarded by mu_
  std::condition_variable closed_;     // notified under mu_ at each close
};

}  // namespace vortlin::testing
