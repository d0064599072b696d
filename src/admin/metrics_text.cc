#include "admin/metrics_text.h"

#include <charconv>
#include <set>

namespace vortlin::admin {
namespace {

// The shortest text that reads back as `v`, never in exponent form (a start
// time reads better as 1765950000.25 than as 1.76595000025e+09).
std::string number(double v) {
  char buf[400];  // fixed form of the largest double
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // One sample; `labels` is the already escaped text inside the braces, or empty.
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    sample(name, labels, std::to_string(value));
  }

 private:
  std::string& out_;
};

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string metricsText(const MetricsInput& in) {
  // Gauges of the configured tunnels; a subdomain shared by several
  // configured tunnels has one entry, so one series.
  std::map<std::string, const TunnelStatus*> configured;
  for (const TunnelStatus& t : in.status.Tunnels) configured.emplace(t.Subdomain, &t);
  std::set<std::string> subdomains;
  for (const auto& [sub, _] : configured) subdomains.insert(sub);
  for (const auto& [sub, _] : in.figures) subdomains.insert(sub);

  std::map<std::string, std::string> labelOf;  // subdomain -> `subdomain="..."`
  for (const auto& sub : subdomains) labelOf[sub] = "subdomain=\"" + escapeLabelValue(sub) + "\"";
  const TunnelFigures none;
  auto figuresOf = [&](const std::string& sub) -> const TunnelFigures& {
    const auto it = in.figures.find(sub);
    return it == in.figures.end() ? none : it->second;
  };

  std::string out;
  Exposition e(out);

  e.family("vortlin_build_info", "gauge",
           "Always 1; the agent's version and the OpenSSL and libcurl it runs with in the labels.");
  e.sample("vortlin_build_info",
           "version=\"" + escapeLabelValue(in.status.Version) + "\",openssl=\"" +
               escapeLabelValue(in.libraries.openssl) + "\",libcurl=\"" + escapeLabelValue(in.libraries.libcurl) + "\"",
           "1");
  e.family("vortlin_start_time_seconds", "gauge", "Start of the agent, seconds since the Unix epoch.");
  e.sample("vortlin_start_time_seconds", "",
           number(std::chrono::duration<double>(in.startTime.time_since_epoch()).count()));
  e.family("vortlin_open_connections", "gauge", "Gateway connections open now.");
  e.sample("vortlin_open_connections", "", std::to_string(in.openConnections));
  e.family("vortlin_relay_bodies_in_flight_bytes", "gauge",
           "Request and answer bodies held now across every tunnel, against a budget of " +
               std::to_string(BodyBudget::kProcessLimit / (1024 * 1024)) + " MiB.");
  e.sample("vortlin_relay_bodies_in_flight_bytes", "", in.bodyBytesInFlight);
  e.family("vortlin_relay_budget_refusals_total", "counter",
           "Relayed requests refused because their bodies would have passed the budget.");
  e.sample("vortlin_relay_budget_refusals_total", "", in.bodyBudgetRefusals);

  e.family("vortlin_tunnel_connected", "gauge", "1 while the tunnel is registered at the gateway.");
  for (const auto& [sub, t] : configured) e.sample("vortlin_tunnel_connected", labelOf[sub], t->Connected ? "1" : "0");
  e.family("vortlin_tunnel_target_reachable", "gauge", "1 when the last probe of the local target succeeded.");
  for (const auto& [sub, t] : configured) {
    e.sample("vortlin_tunnel_target_reachable", labelOf[sub], t->LocalReachable ? "1" : "0");
  }

  auto counter = [&](std::string_view name, std::string_view help, auto field) {
    e.family(name, "counter", help);
    for (const auto& sub : subdomains) e.sample(name, labelOf[sub], field(figuresOf(sub)));
  };
  counter("vortlin_tunnel_connection_attempts_total", "Connection runs that dialled the gateway.",
          [](const TunnelFigures& f) { return f.connectionAttempts; });
  counter("vortlin_tunnel_registration_refusals_total", "Registrations the gateway refused.",
          [](const TunnelFigures& f) { return f.registrationRefusals; });

  e.family("vortlin_relayed_requests_total", "counter",
           "Relayed requests answered with the target's status, by status class.");
  for (const auto& sub : subdomains) {
    const TunnelFigures& f = figuresOf(sub);
    for (std::size_t i = 0; i < f.relayedByClass.size(); ++i) {
      e.sample("vortlin_relayed_requests_total", labelOf[sub] + ",class=\"" + std::to_string(i + 1) + "xx\"",
               f.relayedByClass[i]);
    }
    if (f.relayedOther > 0) {
      e.sample("vortlin_relayed_requests_total", labelOf[sub] + ",class=\"other\"", f.relayedOther);
    }
  }
  counter("vortlin_relay_errors_total",
          "Relayed requests answered with an error (target unreachable, time limit, invalid request, reply too large).",
          [](const TunnelFigures& f) { return f.relayErrors; });
  counter("vortlin_relay_request_bytes_total", "Request body bytes sent to the local target.",
          [](const TunnelFigures& f) { return f.requestBodyBytes; });
  counter("vortlin_relay_response_bytes_total", "Answer body bytes read from the local target.",
          [](const TunnelFigures& f) { return f.responseBodyBytes; });

  e.family("vortlin_relay_duration_seconds", "histogram", "Time from taking a relayed request to writing its reply.");
  for (const auto& sub : subdomains) {
    const TunnelFigures& f = figuresOf(sub);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kRelayDurationBuckets.size(); ++i) {
      cumulative += f.durationBuckets[i];
      e.sample("vortlin_relay_duration_seconds_bucket",
               labelOf[sub] + ",le=\"" + number(kRelayDurationBuckets[i]) + "\"", cumulative);
    }
    cumulative += f.durationBuckets.back();
    e.sample("vortlin_relay_duration_seconds_bucket", labelOf[sub] + ",le=\"+Inf\"", cumulative);
    e.sample("vortlin_relay_duration_seconds_sum", labelOf[sub], number(f.durationSumSeconds));
    e.sample("vortlin_relay_duration_seconds_count", labelOf[sub], cumulative);
  }
  return out;
}

}  // namespace vortlin::admin
