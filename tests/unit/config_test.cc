#include "config/config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "build_constants.h"
#include "support/test_app.h"

namespace vortlin {
namespace {

using testing::configWith;

TEST(NormalizeSubdomain, TrimsLowerCasesAndAcceptsOnlyLabelCharacters) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"  Mi-App  ", "mi-app"},
      {"--a--", "a"},
      {"a--b", "a--b"},
      {"---", ""},
      {"", ""},
      {"   ", ""},
      {"mi_app", ""},
      {"mi.app", ""},
      {"mi app", ""},
      {"\xC3\xB1"
       "andu",
       ""},  // ñandu
      {"007", "007"},
      {"ABC-123", "abc-123"},
      {"\xE2\x84\xAA"
       "ey",
       "key"},  // KELVIN SIGN lower-cases to k
      {"\xC4\xB0"
       "d",
       "id"},  // I WITH DOT ABOVE lower-cases to i
      {"\xC5\xBF"
       "ub",
       ""},  // LONG S is lower case already, not ASCII
      {"\xEF\xBC\xA1"
       "b",
       ""},  // FULLWIDTH A
      {"a\xE2\x80\x8B"
       "b",
       ""},  // ZERO WIDTH SPACE is not white space
      {"\t\n\v\f\r abc \xC2\x85\xC2\xA0", "abc"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "abc\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "abc"},
      {"ab\xFF", ""},  // invalid UTF-8
      {"\xFF", ""},
      {"-x-", "x"},
      {" -Foo- ", "foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(normalizeSubdomain(c.input), c.expected);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t a b \n", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},
      {"\xC2\x85"
       "x"
       "\xE2\x80\x8A",
       "x"},
      {"x\xFF ", "x\xFF"},  // invalid byte is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(trimSpace(c.input), c.expected);
  }
}

TunnelConfig tunnel(std::string subdomain, std::string host, std::int64_t port, bool enabled = true) {
  return TunnelConfig{.Name = "t",
                      .Subdomain = std::move(subdomain),
                      .LocalHost = std::move(host),
                      .LocalPort = port,
                      .Enabled = enabled};
}

// nullopt: valid.
void expectValidation(const Result<>& r, const std::optional<std::string>& message) {
  // The error text is streamed only when the check fails, which is exactly when there is an error
  // to read.
  if (!message) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
  } else {
    // ASSERT returns from this helper before error() is read on a valid result. It does not leave
    // the calling test, so the remaining rows still run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), *message);
  }
}

TEST(ValidateTunnel, GivesTheFirstFailingCheck) {
  struct Case {
    TunnelConfig tunnel;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {tunnel("app", "127.0.0.1", 8080), std::nullopt},
      {tunnel(" Foo ", "127.0.0.1", 80), std::nullopt},
      {tunnel("mi_app", "127.0.0.1", 80), "subdominio inválido: mi_app"},
      {tunnel(" --- ", "127.0.0.1", 80), "subdominio inválido:  --- "},
      {tunnel("", "127.0.0.1", 80), "subdominio inválido: "},
      // The subdomain message comes before every other.
      {tunnel("bad_one", "  ", 0), "subdominio inválido: bad_one"},
      {tunnel("app", "", 80), "destino local no configurado"},
      {tunnel("app", " \t ", 80), "destino local no configurado"},
      // URL form: the port field is not looked at.
      {tunnel("app", "HTTPS://10.0.0.5:8080/app/", 0), std::nullopt},
      {tunnel("app", "http://localhost", -5), std::nullopt},
      {tunnel("app", "https://[::1]:8443/x?y=1", 0), std::nullopt},
      {tunnel("app", "  http://host:3000  ", 0), std::nullopt},
      {tunnel("app", "http://host:1/app#top", 0), std::nullopt},
      {tunnel("app", "http://host:1#", 0), std::nullopt},
      {tunnel("app", "http://host:1/#a#b", 0), "URL destino inválida: http://host:1/#a#b"},
      {tunnel("app", "http://", 0), "URL destino inválida: http://"},
      {tunnel("app", "http:///x", 0), "URL destino inválida: http:///x"},
      {tunnel("app", " https://bad host/ ", 0), "URL destino inválida: https://bad host/"},
      {tunnel("app", "http://host:port/", 0), "URL destino inválida: http://host:port/"},
      {tunnel("app", "http://h:80ab/x", 0), "URL destino inválida: http://h:80ab/x"},
      {tunnel("app", "http://h%zz/", 0), "URL destino inválida: http://h%zz/"},
      {tunnel("app", "http://h:/", 0), std::nullopt},  // an empty port is allowed
      {tunnel("app", "http://user@host", 0), "la URL destino no debe incluir credenciales"},
      {tunnel("app", "http://user:pw@host:81/", 0), "la URL destino no debe incluir credenciales"},
      {tunnel("app", "https://@host", 0), "la URL destino no debe incluir credenciales"},
      {tunnel("app", "http://:pw@host", 0), "la URL destino no debe incluir credenciales"},
      // Host form.
      {tunnel("app", "ftp://host", 80), "host local inválido: ftp://host"},
      {tunnel("app", "my host", 80), "host local inválido: my host"},
      {tunnel("app", "host\\share", 80), "host local inválido: host\\share"},
      {tunnel("app", "  host/x  ", 80), "host local inválido: host/x"},
      {tunnel("app", "host:8080", 80), std::nullopt},
      {tunnel("app", "[::1]", 80), std::nullopt},
      {tunnel("app", "127.0.0.1", 0), "puerto local inválido: 0"},
      {tunnel("app", "127.0.0.1", -1), "puerto local inválido: -1"},
      {tunnel("app", "127.0.0.1", 65536), "puerto local inválido: 65536"},
      {tunnel("app", "127.0.0.1", INT64_MAX), "puerto local inválido: 9223372036854775807"},
      {tunnel("app", "127.0.0.1", 1), std::nullopt},
      {tunnel("app", "127.0.0.1", 65535), std::nullopt},
      {tunnel("app", "  192.168.1.20  ", 3000), std::nullopt},
      // Enabled and Name are not examined.
      {tunnel("app", "127.0.0.1", 0, false), "puerto local inválido: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunnel.Subdomain + " | " + c.tunnel.LocalHost + " | " + std::to_string(c.tunnel.LocalPort));
    expectValidation(validate(c.tunnel), c.message);
  }
}

// 64 hex digits, that is 32 bytes. The digits include letters, which the upper and mixed case rows
// need in order to differ from this text.
constexpr std::string_view kDigestHex = "00ff10af9c2b3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a7b8c9d0e1f2a";

// Puts a colon between pairs of digits, so "00ff10" becomes "00:ff:10" and 64 digits become 95
// characters. It expects an even number of digits; an odd one would leave a single digit in the
// last group.
std::string withColons(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

TEST(TLSFingerprint, AcceptsHexWithOrWithoutColonsInEitherCase) {
  CertificateDigest expected{};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = static_cast<unsigned char>(std::stoi(std::string(kDigestHex.substr(2 * i, 2)), nullptr, 16));
  }
  const std::string colons = withColons(kDigestHex);
  std::string upper(kDigestHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = colons;
  mixed[3] = 'F';  // "00:Ff:..."

  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {std::string(kDigestHex), true},
      {upper, true},
      {colons, true},
      {withColons(upper), true},
      {mixed, true},
      {"", false},
      {std::string(kDigestHex.substr(0, 62)), false},         // 31 bytes
      {std::string(kDigestHex) + "00", false},                // 33 bytes
      {colons + ":", false},                                  // trailing separator
      {":" + colons.substr(0, colons.size() - 1), false},     // separators shifted
      {colons.substr(0, 5) + colons.substr(6) + "a", false},  // one separator missing, length kept
      {" " + std::string(kDigestHex.substr(1)), false},       // blank in place of a digit
      {std::string(kDigestHex.substr(0, 63)) + "g", false},
      {colons.substr(0, 2) + "-" + colons.substr(3), false},  // another separator
      {std::string(kDigestHex) + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const auto parsed = parseTLSFingerprint(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*parsed, expected);
    }
  }
  EXPECT_EQ(formatTLSFingerprint(expected), withColons(upper));
}

TEST(ValidateTunnel, FingerprintIsCheckedAfterTheTargetAndOnlyWhenSet) {
  const auto pinned = [](TunnelConfig t, std::string fingerprint) {
    t.LocalTLSFingerprint = std::move(fingerprint);
    return t;
  };
  struct Case {
    TunnelConfig tunnel;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {pinned(tunnel("app", "https://10.0.0.5:8443", 0), std::string(kDigestHex)), std::nullopt},
      {pinned(tunnel("app", "https://10.0.0.5:8443", 0), withColons(kDigestHex)), std::nullopt},
      {pinned(tunnel("app", "127.0.0.1", 80), ""), std::nullopt},
      {pinned(tunnel("app", "https://10.0.0.5", 0), "AB:CD"), "huella TLS inválida: AB:CD"},
      // Shown as stored, blanks included.
      {pinned(tunnel("app", "10.0.0.5", 443), " " + std::string(kDigestHex)),
       "huella TLS inválida:  " + std::string(kDigestHex)},
      // Target messages come first.
      {pinned(tunnel("app", "", 80), "x"), "destino local no configurado"},
      {pinned(tunnel("app", "https://u@h", 0), "x"), "la URL destino no debe incluir credenciales"},
      {pinned(tunnel("app", "127.0.0.1", 0), "x"), "puerto local inválido: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunnel.LocalHost + " | " + c.tunnel.LocalTLSFingerprint);
    expectValidation(validate(c.tunnel), c.message);
  }
  // A whole configuration passes the tunnel's message on unchanged.
  auto r = validate(configWith({pinned(tunnel("app", "https://h", 0), "zz")}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "huella TLS inválida: zz");
}

TEST(ValidateConfig, GivesTheFirstFailingCheck) {
  struct Case {
    std::string name;
    Config config;
    std::optional<std::string> message;
  };
  std::vector<Case> cases;
  cases.push_back({"valid with one tunnel", configWith({tunnel("a", "127.0.0.1", 80)}), std::nullopt});
  cases.push_back({"empty tunnel list", configWith({}), std::nullopt});
  cases.push_back({"only disabled tunnels, even broken or equal",
                   configWith({tunnel("", "", 0, false), tunnel("x", "", 0, false), tunnel("x", "a b", 99999, false)}),
                   std::nullopt});
  {
    Config c = configWith({tunnel("bad_sub", "", 0)});
    c.AgentID = "";
    c.Server = "";
    c.ServerName = "";
    c.Token = "";
    cases.push_back({"agent id first of all", c, "agent_id no configurado"});
  }
  {
    Config c = configWith({});
    c.AgentID = " \t";
    cases.push_back({"blank agent id", c, "agent_id no configurado"});
  }
  {
    Config c = configWith({});
    c.Server = "  ";
    cases.push_back({"blank server", c, "gateway no configurado"});
  }
  {
    Config c = configWith({});
    c.ServerName = "";
    c.TLS = false;
    cases.push_back({"server name needed without TLS", c, "gateway no configurado"});
  }
  {
    Config c = configWith({});
    c.ServerName = "";
    c.Token = "";
    cases.push_back({"gateway before token", c, "gateway no configurado"});
  }
  {
    Config c = configWith({tunnel("bad_sub", "", 0)});
    c.Token = "\xE3\x80\x80";
    cases.push_back({"token before tunnels", c, "credencial del agente no configurada"});
  }
  cases.push_back({"tunnel error unchanged", configWith({tunnel("a", "127.0.0.1", 80), tunnel("b", "127.0.0.1", 0)}),
                   "puerto local inválido: 0"});
  cases.push_back({"duplicate enabled subdomain",
                   configWith({tunnel("x", "127.0.0.1", 80), tunnel("x", "127.0.0.1", 81)}),
                   "subdominio duplicado: x"});
  cases.push_back({"duplicate with one disabled",
                   configWith({tunnel("x", "127.0.0.1", 80), tunnel("x", "127.0.0.1", 81, false)}), std::nullopt});
  cases.push_back({"own tunnel message before duplicate",
                   configWith({tunnel("x", "127.0.0.1", 80), tunnel("x", "127.0.0.1", 0)}),
                   "puerto local inválido: 0"});
  cases.push_back({"stored texts compared, not normalised ones",
                   configWith({tunnel(" Foo ", "127.0.0.1", 80), tunnel("foo", "127.0.0.1", 81)}), std::nullopt});
  cases.push_back({"third repeats the first",
                   configWith({tunnel("a", "h", 1), tunnel("b", "h", 2), tunnel("a", "h", 3)}),
                   "subdominio duplicado: a"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectValidation(validate(c.config), c.message);
  }
}

TEST(TunnelAddresses, LocalAndPublicURLs) {
  struct Case {
    TunnelConfig tunnel;
    std::string local;
  };
  const Case cases[] = {
      {tunnel("a", "HTTPS://10.0.0.5:8080/app/", 0), "HTTPS://10.0.0.5:8080/app"},
      {tunnel("a", "  192.168.1.20  ", 3000), "http://192.168.1.20:3000"},
      {tunnel("a", "http://h///", 0), "http://h"},
      {tunnel("a", "http://h/p?q=1", 9), "http://h/p?q=1"},
      {tunnel("a", "[::1]", 8080), "http://[::1]:8080"},
      {tunnel("a", "localhost", 0), "http://localhost:0"},
      {tunnel("a", "ftp://h/", 21), "http://ftp://h/:21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunnel.LocalHost);
    EXPECT_EQ(localURL(c.tunnel), c.local);
  }
  // The base domain is a build constant, so the expected addresses are put together from it and
  // hold for whatever value the build sets. The subdomain goes in as stored, with its blanks and
  // capitals.
  const std::string domain(kPublicBaseDomain);
  EXPECT_EQ(publicURL(tunnel("app", "", 0)), "https://app." + domain);
  EXPECT_EQ(publicURL(tunnel(" Foo ", "", 0)), "https:// Foo ." + domain);
}

}  // namespace
}  // namespace vortlin
