// The agent's configuration records and the pure operations on them:
// subdomain normalisation, validation with the operator-facing (Spanish)
// messages, and the derived local and public addresses. Nothing here does
// I/O or keeps state; every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortlin {

// One tunnel. Field order is also the JSON key order.
struct TunnelConfig {
  std::string Name;            // "name"
  std::string Subdomain;       // "subdomain": the tunnel's identity everywhere
  std::string LocalHost;       // "local_host": a host, or a full http(s):// URL
  std::int64_t LocalPort = 0;  // "local_port": used only in host form
  bool Enabled = false;        // "enabled"
  // "local_tls_fingerprint": SHA-256 of the one certificate an HTTPS target
  // must present, trusted instead of the usual chain and name checks. Kept as
  // the operator wrote it; empty means ordinary verification, and an empty
  // value is left out when the record is written.
  std::string LocalTLSFingerprint{};  // {} spares every designated initializer from naming it

  bool operator==(const TunnelConfig&) const = default;
};

// The whole configuration. Field order is also the JSON key order.
struct Config {
  std::string Name;                   // "name": device name
  std::string AgentID;                // "agent_id"
  std::string Server;                 // "server": gateway host:port
  std::string ServerName;             // "server_name": TLS server name
  std::string Token;                  // "token": device credential, never shown
  std::string AdminListen;            // "admin_listen"
  bool TLS = false;                   // "tls"
  std::vector<TunnelConfig> Tunnels;  // "tunnels"
  // True when the record holds no tunnel list at all (JSON null), as opposed
  // to an empty one ([]). Only matters when the record is written as JSON.
  bool TunnelsIsNull = false;

  bool operator==(const Config&) const = default;
};

// Trims Unicode white space, lower-cases (simple mapping), requires [a-z0-9-]
// only, then strips hyphens from both ends. Returns "" when not acceptable.
std::string normalizeSubdomain(std::string_view text);

// The SHA-256 digest of a certificate's DER encoding.
using CertificateDigest = std::array<unsigned char, 32>;

// The digest written as 64 hexadecimal digits, either case, with no
// separators or with ":" between every two digits; nothing else (no blanks,
// no partial separators). nullopt when the text has any other form.
std::optional<CertificateDigest> parseTLSFingerprint(std::string_view text);
// The canonical written form: upper case, ":" between byte pairs.
std::string formatTLSFingerprint(const CertificateDigest& digest);

// The first failing check's message, or success.
Result<> validate(const TunnelConfig& tunnel);
Result<> validate(const Config& config);

// Base URL of the local target, without a trailing "/".
std::string localURL(const TunnelConfig& tunnel);
// "https://" + Subdomain (as stored) + "." + kPublicBaseDomain.
std::string publicURL(const TunnelConfig& tunnel);

// Unicode white-space trimming shared by the configuration and admin code.
std::string_view trimSpace(std::string_view text);

}  // namespace vortlin
