// A thread of its own running one Boost.Asio io_context: every operation on
// the sockets it serves runs there, so a reader's and a writer's operations
// never overlap inside OpenSSL (which allows one thread per SSL object).
// Connections of the Boost.Asio engine (link/transport.h) use one each; the
// listener in link_server/ uses one to accept.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <utility>

namespace vortlin {

struct IoThread {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};

  ~IoThread() { join(); }
  // Lets run() return once every pending operation has completed, and waits for it.
  // REQUIRES: the sockets served by this thread have been closed or are idle.
  void join() {
    work.reset();
    if (thread.joinable()) thread.join();
  }
  // Runs `start(done)` on the I/O thread and waits until it calls done(value).
  // REQUIRES: not called on the I/O thread itself.
  template <class T, class Start>
  T run(Start start) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::post(ioc, [&] { start([&promise](T value) { promise.set_value(std::move(value)); }); });
    return future.get();
  }
};

}  // namespace vortlin
