#include "base/host_port.h"

#include <gtest/gtest.h>

namespace vortlin {
namespace {

// Rows that are accepted leave error at its empty default, while refused rows fill host with
// nullptr and their port and hasPort are not compared.
struct Case {
  const char* text;
  const char* host;  // nullptr: refused with `error`
  const char* port;
  bool hasPort;
  const char* error = "";
};

// A failed ASSERT returns only from this function, so the loop in the calling test still goes on
// to the next row.
void check(const Case& c, PortIs rule) {
  const auto split = splitHostPort(c.text, rule);
  if (c.host == nullptr) {
    ASSERT_FALSE(split) << c.text;
    EXPECT_EQ(split.error().message(), c.error) << c.text;
    return;
  }
  ASSERT_TRUE(split) << c.text << ": " << split.error().message();
  EXPECT_EQ(split->host, c.host) << c.text;
  EXPECT_EQ(split->port, c.port) << c.text;
  EXPECT_EQ(split->hasPort, c.hasPort) << c.text;
  // The expectation comes from the text itself: "[::1]" and "::1" both give host "::1", but only
  // the first must report brackets.
  EXPECT_EQ(split->bracketed, std::string_view(c.text).starts_with('[')) << c.text;
}

TEST(HostPort, RequiredPortReadsDialAndListenAddresses) {
  const Case cases[] = {
      {"127.0.0.1:7075", "127.0.0.1", "7075", true},
      {"gateway.example:443", "gateway.example", "443", true},
      {"[::1]:80", "::1", "80", true},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", true},
      {":7075", "", "7075", true},  // every interface
      {"h:", "h", "", true},        // any port
      {"[::1]:", "::1", "", true},
      {"h:http", "h", "http", true},  // the port is not checked here
      {"[::1]:80:90", "::1", "80:90", true},
      {"h", nullptr, "", false, "missing port in address"},
      {"", nullptr, "", false, "missing port in address"},
      {"[::1]", nullptr, "", false, "missing port in address"},
      {"::1:80", nullptr, "", false, "too many colons in address"},
      {"a:b:c", nullptr, "", false, "too many colons in address"},
      {"[::1:80", nullptr, "", false, "missing ']' in address"},
      {"[::1]80", nullptr, "", false, "unexpected text after ']'"},
  };
  for (const auto& c : cases) check(c, PortIs::Required);
}

TEST(HostPort, OptionalPortReadsHostHeadersAndNoProxyEntries) {
  const Case cases[] = {
      {"localhost", "localhost", "", false},
      {"localhost:7075", "localhost", "7075", true},
      {"[::1]", "::1", "", false},
      {"[::1]:7075", "::1", "7075", true},
      {"::1", "::1", "", false},  // bare IPv6, no port
      {"fe80::1:80", "fe80::1:80", "", false},
      {"h:", "h", "", true},
      {"", "", "", false},
      {"[::1", nullptr, "", false, "missing ']' in address"},
      {"[::1]x", nullptr, "", false, "unexpected text after ']'"},
  };
  for (const auto& c : cases) check(c, PortIs::Optional);
}

// Text that cannot be split comes back unchanged: "[::1" lacks its closing bracket, so the bracket
// stays in the result.
TEST(HostPort, HostOfHostPortFallsBackToTheWholeText) {
  EXPECT_EQ(hostOfHostPort("[::1]:80"), "::1");
  EXPECT_EQ(hostOfHostPort("example.com:80"), "example.com");
  EXPECT_EQ(hostOfHostPort("::1"), "::1");
  EXPECT_EQ(hostOfHostPort("[::1"), "[::1");
}

// Length counts as well as value: "00080" has five digits and reads as 80, while "000080" has six
// and is refused.
TEST(HostPort, PortNumberTakesOnlyDecimalPortsInRange) {
  EXPECT_EQ(portNumber("0"), 0);
  EXPECT_EQ(portNumber("80"), 80);
  EXPECT_EQ(portNumber("00080"), 80);
  EXPECT_EQ(portNumber("65535"), 65535);
  for (const char* bad : {"", "65536", "99999", "000080", "8o", "-1", "+80", " 80", "http"}) {
    EXPECT_FALSE(portNumber(bad)) << bad;
  }
}

TEST(HostPort, JoinBracketsIPv6HostsAndReadsBack) {
  EXPECT_EQ(joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("", "0"), ":0");
  // The empty host joins to ":8080" and must still read back as an empty host with a port.
  for (const char* host : {"example.com", "::1", "fe80::1%eth0", ""}) {
    const std::string joined = joinHostPort(host, "8080");
    const auto back = splitHostPort(joined, PortIs::Required);
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, "8080");
  }
}

}  // namespace
}  // namespace vortlin
