// One connection of the admin HTTP server: reads each request (head, then
// the body bytes its route takes), hands it to a worker, writes the reply
// and keeps the connection for the next request or ends it. The time limits,
// body rules and shutdown steps are those of http_server.h.
//
// Every member function runs on the server's I/O thread, except the
// destructor, which may run wherever the last reference goes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "admin/http_message.h"
#include "admin/http_server.h"

namespace vortlin::admin {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<HttpServer::State> server, boost::asio::ip::tcp::socket socket);
  ~HttpSession();

  // Registers with the server and waits for the first request.
  void start();

  // Shutdown: a connection with no request under way is closed now.
  void closeIfIdle();
  // End of the shutdown grace: everything goes.
  void close();

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Closing };

  void waitForRequest();
  void onFirstBytes(const boost::system::error_code& ec, std::size_t n);
  void readHeader();
  void onHeader(const boost::system::error_code& ec);
  void readBody();
  void onBody(const boost::system::error_code& ec);
  void dispatch();
  void reply(HttpResponse res, const HttpRequest& req);
  // Replies to a request the server could not read and closes.
  void replyProtocolError(int status, std::string_view reason);
  void write(const HttpResponse& res, bool headOnly, bool keepAlive);
  void onWritten(const boost::system::error_code& ec, bool keepAlive);

  // Ends the connection: send FIN, then read and drop what the client still
  // sends for a moment, so that unread request bytes do not turn the close
  // into a reset that could destroy the reply in flight.
  void finish();
  void drain();

  const std::shared_ptr<HttpServer::State> server_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::array<char, 16384> chunk_{};
  Phase phase_ = Phase::Idle;
  bool firstRequest_ = true;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  bool closeAfterReply_ = false;
  bool discarding_ = false;
  std::size_t bodyLimit_ = 0;
  std::size_t discarded_ = 0;
  HttpRequest request_;
  std::string out_;
};

}  // namespace vortlin::admin
