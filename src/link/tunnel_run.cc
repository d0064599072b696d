#include "link/tunnel_run.h"

#include <chrono>
#include <stop_token>

#include "base/host_port.h"
#include "base/log.h"
#include "link/forwarding_loop.h"
#include "link/frame.h"
#include "link/dial.h"
#include "link/gateway_proxy.h"
#include "link/tunnel_conn.h"

namespace vortlin {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kForwardTimeout{55'000};

// The TLS server name: ServerName, else the host of Server.
std::string serverNameFor(const Config& cfg) {
  if (!cfg.ServerName.empty()) return cfg.ServerName;
  const auto split = splitHostPort(cfg.Server, PortIs::Required);
  return split ? std::string(split->host) : cfg.Server;
}

}  // namespace

Error runTunnel(std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                const std::function<void()>& onRegistered, const std::shared_ptr<TunnelObserver>& observer) {
  if (auto valid = validate(t); !valid) return valid.error();

  if (observer) observer->dialing();
  const std::string proxy = gatewayProxyFor(cfg.Server);
  Result<std::shared_ptr<NetConn>> dialed =
      !proxy.empty() ? dialThroughProxy(proxy, cfg.Server, cfg.TLS ? serverNameFor(cfg) : "", kConnectTimeout, stop)
      : cfg.TLS      ? dialTLS(cfg.Server, serverNameFor(cfg), kConnectTimeout)
                     : dialTCP(cfg.Server, kConnectTimeout, stop);
  if (!dialed) return dialed.error();
  std::shared_ptr<NetConn> conn = std::move(*dialed);

  // The watcher: a cancellation closes the connection, which fails the
  // pending read or write at once. Leaving this scope ends the watch.
  struct CloseOnExit {
    NetConn& conn;
    TunnelObserver* observer;
    ~CloseOnExit() {
      conn.close();
      if (observer != nullptr) observer->connectionClosed();
    }
  } closeOnExit{*conn, observer.get()};
  if (observer) observer->connectionOpened();
  std::stop_callback watcher(stop, [&conn = *conn] { conn.close(); });

  auto tc = std::make_shared<tunnelConn>(conn);

  message hello;
  hello.Type = "register";
  hello.AgentID = cfg.AgentID;
  hello.Subdomain = t.Subdomain;
  hello.Token = cfg.Token;
  if (auto w = tc->write(hello); !w) return w.error();

  auto reply = readFrame(tc->reader());
  if (!reply) return reply.error();
  if (reply->Type != "registered") {
    if (observer) observer->registrationRefused();
    return Error("registration failed: " + reply->Error);
  }

  if (onRegistered) onRegistered();
  const std::string local = localURL(t);
  log::line("[" + t.Subdomain + "] connected -> " + local);
  if (!proxy.empty()) log::line("[" + t.Subdomain + "] gateway reached through proxy " + proxyDisplayName(proxy));

  // A local URL that does not parse leaves the connection up: every request
  // is then answered with the parse error, so the operator sees why.
  LocalTarget parsed = LocalTarget::parse(local);
  parsed.trustedCertificate = parseTLSFingerprint(t.LocalTLSFingerprint);  // validated above
  auto target = std::make_shared<const LocalTarget>(std::move(parsed));
  // The forwarding outlives this run for the requests still in flight:
  // they are not cancelled, only their time limit bounds them.
  if (tc->conn().readinessSocket()) {
    // The forwarding loop reads the connection itself, on this thread.
    return ForwardingLoop::serve(tc, std::move(target), kForwardTimeout, observer);
  }
  auto forwarding = ForwardingLoop::start(tc, std::move(target), kForwardTimeout, observer);
  if (!forwarding) return forwarding.error();

  for (;;) {
    auto frame = readFrame(tc->reader());
    if (!frame) return frame.error();
    if (frame->Type != "request") continue;
    (*forwarding)->submit(std::move(*frame));
  }
}

}  // namespace vortlin
