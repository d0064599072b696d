// A small HTTP/1.x server for the admin interface (Boost.Beast over Asio).
//
// One I/O thread owns every socket; each complete request (head plus the body
// bytes its route reads) is handed to a worker thread, so a handler that blocks
// for seconds never holds up another connection. Requests on one connection are
// answered in order.
//
// Time limits: the request head must arrive within readHeaderTimeout, counted
// from the connection's accept for its first request and from the first byte
// of each later request. A keep-alive connection that stays idle for
// idleTimeout after a reply is closed, so idle browsers and scripts cannot
// hold descriptors without end. Nothing else is timed: a slow body or a slow
// reader of the reply is never cut off.
//
// Handlers run on a bounded pool of worker threads (maxWorkers); requests
// beyond it wait for a free worker.
//
// Bodies: a route reads at most its body limit (see Router); the handler gets
// those bytes and a flag when more followed, and the connection is closed after
// the reply. A body a route does not read is discarded, up to maxDiscardBytes,
// to keep the connection; beyond that the connection is closed after the reply.
//
// Shutdown: closes the listener at once (serve() returns success), closes idle
// connections, lets requests in progress finish for shutdownGrace, then closes
// whatever is left. Handlers still running then finish on their own; their
// replies are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "admin/listen_address.h"
#include "admin/router.h"
#include "admin/worker_pool.h"
#include "base/error.h"

namespace vortlin::admin {

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds shutdownGrace{3000};
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  std::size_t maxDiscardBytes = std::size_t{256} << 10;
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds workerIdleExit{30000};
  std::size_t maxWorkers = WorkerPool::kDefaultMaxThreads;
  // Added to every reply, the server's own error replies included, unless the
  // reply sets a header of that name itself.
  HeaderList replyHeaders;
};

class HttpServer {
 public:
  // Binds and listens on `address` (read as resolveListenAddress reads it);
  // the error names the address and the system's reason
  // ("listen tcp 127.0.0.1:7075: bind: Address already in use").
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view address, std::shared_ptr<const Router> router,
                                                    HttpServerOptions options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Starts the shutdown if it has not begun; does not wait for it.
  ~HttpServer();

  // The port actually bound (useful with port 0).
  unsigned short port() const noexcept;

  // Accepts connections until shutdown() (then returns success) or until
  // accepting fails for good (returns that error). Blocks the calling thread.
  // REQUIRES: called at most once.
  Result<> serve();

  // Begins the graceful shutdown. Safe from any thread, any number of times.
  void shutdown();

  // Waits until every connection has ended after a shutdown. Tests only.
  bool waitStopped(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vortlin::admin
