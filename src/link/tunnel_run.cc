#include "link/tunnel_run.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <variant>

#include "base/detached_thread.h"
#include "base/host_port.h"
#include "base/log.h"
#include "link/dial.h"
#include "link/forwarding_loop.h"
#include "link/frame.h"
#include "link/gateway_proxy.h"
#include "link/parking.h"
#include "link/tunnel_conn.h"

namespace vortlin {

std::string serverNameFor(const Config& cfg) {
  if (!cfg.ServerName.empty()) return cfg.ServerName;
  const auto split = splitHostPort(cfg.Server, PortIs::Required);
  return split ? std::string(split->host) : cfg.Server;
}

namespace {

constexpr std::chrono::milliseconds kForwardTimeout{55'000};

// The gateway connection of a run and what ends it: until the forwarding
// starts, a stop closes it at once; the object's end closes it and tells the
// observer. The run holds it, and hands it on with its idle forwarding loop
// when that is parked.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<NetConn> conn, std::stop_token stop, std::shared_ptr<TunnelObserver> observer)
      : conn_(std::move(conn)), observer_(std::move(observer)) {
    watcher_.emplace(std::move(stop), Closer{conn_.get()});
  }
  ~OpenConnection() {
    conn_->close();
    if (observer_) observer_->connectionClosed();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

  // From now on the forwarding loop, given the same stop, decides when a
  // stop closes the connection: once the answers in flight are written.
  void leaveStopToForwarding() { watcher_.reset(); }

 private:
  // A close fails the pending read or write at once.
  struct Closer {
    NetConn* conn;
    void operator()() const noexcept { conn->close(); }
  };
  const std::shared_ptr<NetConn> conn_;
  const std::shared_ptr<TunnelObserver> observer_;
  std::optional<std::stop_callback<Closer>> watcher_;  // last: ends first
};

// A run whose forwarding loop is idle and parked, without a thread.
struct ParkedRun {
  std::unique_ptr<OpenConnection> connection;
  std::optional<ForwardingLoop::Idle> loop;
  RunEnded ended;
};

void serveParked(Parking& parking, std::shared_ptr<ParkedRun> run);

// Parks the run until its gateway has something for it (a stop closes the
// connection, which counts): it then goes on on a thread of its own.
void park(Parking& parking, std::shared_ptr<ParkedRun> run) {
  const sys::SocketHandle socket = run->loop->socket();
  parking.parkConnection(socket, [&parking, run = std::move(run)] {
    auto goOn = [&parking, run] { serveParked(parking, run); };
    // Without a thread to be had the parking thread serves it, and the other
    // parked connections wait meanwhile.
    if (!startDetached(goOn)) goOn();
  });
}

void serveParked(Parking& parking, std::shared_ptr<ParkedRun> run) {
  ForwardingLoop::Served served = run->loop->resume();
  if (auto* idle = std::get_if<ForwardingLoop::Idle>(&served)) {
    run->loop.emplace(std::move(*idle));
    park(parking, std::move(run));
    return;
  }
  // Closed before the caller hears of the end: its next run must not find
  // this connection still registered at the gateway.
  run->connection.reset();
  RunEnded ended = std::move(run->ended);
  run.reset();
  ended(std::get<Error>(std::move(served)));
}

}  // namespace

std::optional<Error> runTunnel(std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                               const std::function<void()>& onRegistered,
                               const std::shared_ptr<TunnelObserver>& observer, RunEnded endedLater) {
  if (auto valid = validate(t); !valid) return valid.error();

  if (observer) observer->dialing();
  const std::string proxy = gatewayProxyFor(cfg.Server);
  Result<std::shared_ptr<NetConn>> dialed =
      !proxy.empty()
          ? dialThroughProxy(proxy, cfg.Server, cfg.TLS ? serverNameFor(cfg) : "", kGatewayConnectTimeout, stop)
      : cfg.TLS ? dialTLS(cfg.Server, serverNameFor(cfg), kGatewayConnectTimeout)
                : dialTCP(cfg.Server, kGatewayConnectTimeout, stop);
  if (!dialed) return dialed.error();
  std::shared_ptr<NetConn> conn = std::move(*dialed);

  if (observer) observer->connectionOpened();
  auto open = std::make_unique<OpenConnection>(conn, stop, observer);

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
  // they are not cancelled, only their time limit bounds them. A stop that
  // comes before the loop has it finds nothing in flight; the loop sees it
  // at once.
  open->leaveStopToForwarding();
  // Where it may, the run gives the thread back while the connection is
  // idle (a loop that reads the connection itself, link/forwarding_loop.h).
  Parking* parking = endedLater ? Parking::shared() : nullptr;
  if (parking == nullptr) return ForwardingLoop::serve(tc, std::move(target), kForwardTimeout, observer, stop);
  ForwardingLoop::Served served =
      ForwardingLoop::serveUntilIdle(tc, std::move(target), kForwardTimeout, observer, stop);
  if (auto* ended = std::get_if<Error>(&served)) return std::move(*ended);
  park(*parking, std::make_shared<ParkedRun>(ParkedRun{
                     std::move(open), std::get<ForwardingLoop::Idle>(std::move(served)), std::move(endedLater)}));
  return std::nullopt;
}

Error runTunnel(std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                const std::function<void()>& onRegistered, const std::shared_ptr<TunnelObserver>& observer) {
  return *runTunnel(std::move(stop), cfg, t, onRegistered, observer, nullptr);
}

}  // namespace vortlin
