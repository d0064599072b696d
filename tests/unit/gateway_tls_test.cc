#include "link/gateway_tls.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "link/tcp_socket.h"

namespace vortlin {
namespace {

using Context = SharedClientContext::Context;
using std::chrono::minutes;

// Counts the contexts made, so a test can tell a reused one from a new one.
struct CountingMaker {
  int made = 0;
  std::shared_ptr<Context> operator()() {
    ++made;
    return std::make_shared<Context>(Context::tls_client);
  }
};

TEST(SharedClientContextTest, OneContextServesEveryConnectionWhileTheTrustLocationsStay) {
  SharedClientContext shared(minutes(10));
  CountingMaker maker;
  const auto t0 = std::chrono::steady_clock::time_point{} + minutes(1);
  auto first = shared.get("a\nb", t0, std::ref(maker));
  auto second = shared.get("a\nb", t0 + minutes(9), std::ref(maker));
  EXPECT_EQ(first, second);
  EXPECT_EQ(maker.made, 1);
}

TEST(SharedClientContextTest, ANewContextWhenLocationsChangeTimePassesOrNobodyHoldsTheOld) {
  struct Case {
    const char* name;
    std::string secondLocations;
    std::chrono::minutes later;
    bool releaseFirst;
  };
  const Case cases[] = {
      {"locations changed", "a\nc", minutes(0), false},
      {"reload time reached", "a\nb", minutes(10), false},
      {"every user gone", "a\nb", minutes(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedClientContext shared(minutes(10));
    CountingMaker maker;
    const auto t0 = std::chrono::steady_clock::time_point{} + minutes(1);
    auto first = shared.get("a\nb", t0, std::ref(maker));
    const Context* firstAddress = first.get();
    if (c.releaseFirst) first.reset();
    auto second = shared.get(c.secondLocations, t0 + c.later, std::ref(maker));
    EXPECT_EQ(maker.made, 2);
    if (first) {
      EXPECT_NE(second.get(), firstAddress);
    }
    // The new context is the one shared from now on.
    EXPECT_EQ(shared.get(c.secondLocations, t0 + c.later, std::ref(maker)), second);
    EXPECT_EQ(maker.made, 2);
  }
}

TEST(GatewayNameToCheckTest, BracketsOfAnIPv6AddressGoAndAnEmptyNameIsRefused) {
  struct Case {
    std::string_view serverName;
    std::string expected;  // "" : refused
  };
  const Case cases[] = {
      {"gateway.vortlin.net", "gateway.vortlin.net"},
      {"[::1]", "::1"},
      {"127.0.0.1", "127.0.0.1"},
      {"[", "["},
      {"", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serverName));
    auto name = gatewayNameToCheck(c.serverName);
    if (c.expected.empty()) {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().message(), "tls: no server name to check the gateway's certificate against");
    } else {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.expected);
    }
  }
}

TEST(EndpointTextTest, IPv6AddressesAreBracketed) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("127.0.0.1"), 7001)), "127.0.0.1:7001");
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("::1"), 443)), "[::1]:443");
}

}  // namespace
}  // namespace vortlin
