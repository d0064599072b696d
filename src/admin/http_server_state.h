// What the admin HTTP server's listener and its connections share: the
// options, the router, the worker pool, the I/O context and the set of live
// connections. Internal to http_server.cc and http_session.cc.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admin/http_server.h"
#include "admin/router.h"
#include "admin/worker_pool.h"
#include "base/error.h"

namespace vortlin::admin {

class HttpSession;

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(std::shared_ptr<const Router> r, HttpServerOptions o)
      : options(o), router(std::move(r)), pool(WorkerPool::create(o.workerIdleExit, o.maxWorkers)) {}

  void startAccept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void beginShutdown();
  void pollShutdown(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds interval);
  void setServed(Result<> result);
  std::vector<std::shared_ptr<HttpSession>> liveSessions();

  const HttpServerOptions options;
  const std::shared_ptr<const Router> router;
  const std::shared_ptr<WorkerPool> pool;
  std::string address;
  unsigned short port = 0;

  std::atomic<bool> shuttingDown{false};
  std::promise<Result<>> served;
  bool servedSet = false;                    // I/O thread only
  bool shutdownBegun = false;                // I/O thread only
  bool accepting = false;                    // I/O thread only
  std::chrono::milliseconds acceptDelay{0};  // I/O thread only

  std::promise<void> stoppedPromise;
  std::shared_future<void> stopped = stoppedPromise.get_future().share();

  std::mutex mu;
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions;  // guarded by mu

  // Declared after the members above so that it is destroyed before them:
  // handlers still queued in it may hold sessions, whose destructors use `mu`.
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer graceTimer{io};
  boost::asio::steady_timer acceptRetry{io};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning{
      io.get_executor()};
};

}  // namespace vortlin::admin
