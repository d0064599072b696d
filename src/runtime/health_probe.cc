#include "runtime/health_probe.h"

#include "runtime/app.h"
#include "target/local_target.h"

namespace vortlin {

LocalRequest probeRequest(const TunnelConfig& t) {
  const std::string target = localURL(t);
  LocalRequest request;
  request.method = "GET";
  const LocalTarget local = LocalTarget::parse(target);
  // A local URL that does not parse is still passed on as text, leaving the client to produce the
  // outcome.
  request.url = local.url ? buildTargetURL(*local.url, "/") : target + "/";
  request.readBody = false;
  request.trustedCertificate = parseTLSFingerprint(t.LocalTLSFingerprint);
  return request;
}

Result<> recordProbe(App& app, const std::string& sub, const Result<LocalResponse>& response) {
  Result<> outcome;
  if (!response) outcome = std::unexpected(response.error());
  // Built before the App's write lock is taken; success yields an empty text, which clears the
  // previous error.
  const std::string lastLocalError = outcome ? std::string() : outcome.error().message();
  app.setStatus(sub, [&](TunnelStatus& s) {
    s.LocalReachable = outcome.has_value();
    s.LastLocalError = lastLocalError;
  });
  return outcome;
}

}  // namespace vortlin
