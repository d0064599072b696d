/*
 * Performs one blocking HTTP request to the agent's admin address, although the steps inside are
 * asynchronous so that they can time out. adminRequest chains resolve, connect, write and read,
 * starting each from the handler of the one before, and keeps the outcome in the shared locals
 * failure and parser. fetchFromAgent wraps it for a GET whose body matters just on status 200.
 */
#include "host/admin_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "base/host_port.h"

namespace vortlin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The whole exchange; a hung agent counts as no agent.
constexpr auto kAnswerLimit = std::chrono::seconds(10);
// Far above any reply of the API; a longer answer is not from the agent.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

// An unspecified listen host ("", 0.0.0.0, ::) is reached through loopback.
std::string dialHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

}  // namespace

Result<AdminReply> adminRequest(const std::string& adminListen, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto hostPort = splitHostPort(adminListen, PortIs::Required);
  if (!hostPort) return fail("address " + adminListen + ": " + hostPort.error().message());
  const std::string host = dialHost(std::string(hostPort->host));
  const std::string port(hostPort->port);

  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  asio::ip::tcp::resolver resolver(io);
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, joinHostPort(host, port));
  req.set(http::field::connection, "close");
  // Set after host and connection, so a caller's header of the same name replaces them.
  for (const auto& [name, value] : headers) req.set(name, value);
  // Gives a POST its Content-Length, 0 here as the body is left empty.
  if (req.method() == http::verb::post) req.prepare_payload();
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  boost::system::error_code failure;

  // One deadline covers connect, write and read together, as it is not renewed between them.
  stream.expires_after(kAnswerLimit);
  resolver.async_resolve(host, port, [&](boost::system::error_code ec, asio::ip::tcp::resolver::results_type r) {
    if (ec) return void(failure = ec);
    stream.async_connect(r, [&](boost::system::error_code ec, const asio::ip::tcp::endpoint&) {
      if (ec) return void(failure = ec);
      http::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        http::async_read(stream, buffer, parser, [&](boost::system::error_code ec, std::size_t) {
          if (ec) failure = ec;
        });
      });
    });
  });
  // Runs the handlers on this thread and returns early once none is left. The extra second lets
  // the stream's own timeout be reported first; the limit itself also bounds the wait for the
  // resolver, which expires_after does not cover.
  io.run_for(kAnswerLimit + std::chrono::seconds(1));
  if (failure) return fail(failure.message());
  // No error and no full reply means the run limit passed first, for example during a slow lookup.
  if (!parser.is_done()) return fail("sin respuesta");
  const auto& res = parser.get();
  return AdminReply{static_cast<int>(res.result_int()), res.body()};
}

Result<std::string> fetchFromAgent(const std::string& adminListen, const std::string& path) {
  auto reply = adminRequest(adminListen, "GET", path);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200) return fail("HTTP " + std::to_string(reply->status));
  return std::move(reply->body);
}

}  // namespace vortlin
