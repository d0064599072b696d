/*
 * Asks a running agent's admin interface for its status over HTTP and turns the answer into
 * printed lines and an exit status. The path is linear: the listen address comes from the
 * configuration, fetchStatus() gets the body, decodeStatusDocument() checks it and fills a Status,
 * and statusLines() and allEnabledConnected() both read that Status. A failure to fetch or decode
 * travels as an error message and ends in the single no-agent result.
 */
#include "host/status_command.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string_view>

#include "config/config_file.h"
#include "json/reader.h"
#include "base/host_port.h"

namespace vortlin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The whole exchange; a hung agent counts as no agent.
constexpr auto kAnswerLimit = std::chrono::seconds(10);
// Far above any status document; a longer answer is not from the agent.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

// The first match wins for a duplicate key. The pointer leads into `object` and must not outlive
// it.
const json::Value* member(const json::Value& object, std::string_view key) {
  for (const json::Member& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string textOf(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->kind == json::Kind::String ? v->text : std::string();
}

// A missing key or another kind reads as false, so a tunnel without "enabled" counts as disabled
// and cannot make the command report a disconnection.
bool flagOf(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->kind == json::Kind::Bool && v->boolean;
}

// An unspecified listen host ("", 0.0.0.0, ::) is reached through loopback.
std::string dialHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

Result<std::string> fetchStatus(const std::string& adminListen) {
  const auto hostPort = splitHostPort(adminListen, PortIs::Required);
  if (!hostPort) return fail("address " + adminListen + ": " + hostPort.error().message());
  const std::string host = dialHost(std::string(hostPort->host));
  const std::string port(hostPort->port);
  const std::string hostHeader = joinHostPort(host, port);

  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  asio::ip::tcp::resolver resolver(io);
  http::request<http::string_body> req(http::verb::get, "/api/status", 11);
  req.set(http::field::host, hostHeader);
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  boost::system::error_code failure;

  // Set once and not renewed, so connect, write and read share one deadline that already runs
  // during name resolution. The resolver is outside the stream's timer; run_for() below bounds it.
  stream.expires_after(kAnswerLimit);
  // Each step starts the next from its handler. An error starts nothing further, so the io_context
  // runs out of work and run_for() returns early. The handlers hold locals by reference, which
  // works because they run only inside run_for().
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
  // Eleven seconds in all, one more than the stream's limit, so that the stream's own timeout can
  // fire first and be recorded in `failure`.
  io.run_for(kAnswerLimit + std::chrono::seconds(1));
  if (failure) return fail(failure.message());
  // Reached without a recorded failure when run_for() ran out of time, as in a slow name lookup.
  if (!parser.is_done()) return fail("sin respuesta");
  const auto& res = parser.get();
  if (res.result_int() != 200) return fail("HTTP " + std::to_string(res.result_int()));
  return res.body();
}

}  // namespace

Result<Status> decodeStatusDocument(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  if (doc->kind != json::Kind::Object) return fail("el estado no es un objeto JSON");
  Status status;
  status.Version = textOf(*doc, "version");
  status.AgentID = textOf(*doc, "agent_id");
  status.Name = textOf(*doc, "name");
  const json::Value* tunnels = member(*doc, "tunnels");
  if (!tunnels || (tunnels->kind != json::Kind::Array && !tunnels->isNull())) {
    return fail("el estado no tiene lista de túneles");
  }
  for (const json::Value& t : tunnels->items) {
    if (t.kind != json::Kind::Object) return fail("el estado tiene un túnel que no es un objeto");
    TunnelStatus s;
    s.Name = textOf(t, "name");
    s.Subdomain = textOf(t, "subdomain");
    s.PublicURL = textOf(t, "public_url");
    s.LocalURL = textOf(t, "local_url");
    s.Enabled = flagOf(t, "enabled");
    s.Connected = flagOf(t, "connected");
    s.LocalReachable = flagOf(t, "local_reachable");
    s.LastError = textOf(t, "last_error");
    s.LastLocalError = textOf(t, "last_local_error");
    status.Tunnels.push_back(std::move(s));
  }
  return status;
}

std::string statusLines(const Status& status) {
  std::string out;
  for (const TunnelStatus& t : status.Tunnels) {
    out += t.Name + "  " + t.PublicURL + "  ";
    // The connection and target flags are shown only for an enabled tunnel, but a last error is
    // printed for either.
    if (!t.Enabled) {
      out += "desactivado";
    } else {
      out += t.Connected ? "conectado" : "desconectado";
      out += t.LocalReachable ? "  destino accesible" : "  destino no accesible";
    }
    if (!t.LastError.empty()) out += "  último error: " + t.LastError;
    out += "\n";
  }
  return out;
}

// Holds for an empty list too. The local target plays no part: an enabled, connected tunnel whose
// target is unreachable still passes.
bool allEnabledConnected(const Status& status) {
  for (const TunnelStatus& t : status.Tunnels) {
    if (t.Enabled && !t.Connected) return false;
  }
  return true;
}

int runStatusCommand(const std::string& configPath, std::ostream& out) {
  const std::string listen = adminListenOf(configPath);
  auto body = fetchStatus(listen);
  // Starts as a failure so that one check covers both steps; when a body came, the decoder's
  // result replaces this placeholder.
  Result<Status> status = fail(body ? Error("") : body.error());
  if (body) status = decodeStatusDocument(*body);
  if (!status) {
    out << "ERROR: ningún agente responde en " << listen << ": " << status.error().message() << "\n" << std::flush;
    return kStatusNoAgent;
  }
  out << statusLines(*status) << std::flush;
  return allEnabledConnected(*status) ? kStatusAllConnected : kStatusSomeDisconnected;
}

}  // namespace vortlin
