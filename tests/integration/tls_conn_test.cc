// Gateway connections over TLS on loopback, both ends made by the code under
// test (dialTLS / adoptTLS and the server side in link_server/): a reader and
// a writer at once on each end, close() from a third thread, ends without
// close_notify, the handshake's time limits, the threads a connection keeps,
// and many dials verifying at once against the shared, lazily filled store.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "link/dial.h"
#include "link/transport.h"
#include "link_server/listener.h"
#include "support/eventually.h"
#include "support/gateway_listener.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/thread_count.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::threadCount;

// Reads until the end of the stream or a failure; returns what came and how it ended.
std::pair<std::string, std::string> readToEnd(NetConn& c) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = c.readSome(buf, sizeof buf);
    if (!n) return {got, n.error().message()};
    if (*n == 0) return {got, "end of stream"};
    got.append(buf, *n);
  }
}

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 4093);
  return s;
}

// Connections to a listener whose certificate the client trusts.
class TLSConn : public ::testing::Test {
 protected:
  // Both ends of one TLS connection.
  std::pair<std::shared_ptr<NetConn>, std::shared_ptr<NetConn>> connectedPair() {
    auto server = gateway_.acceptOne(true);
    auto client = gateway_.dial(true);
    auto accepted = server.get();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
    if (!client || !accepted) return {};
    return {*client, *accepted};
  }

  testing::GatewayListener gateway_;
};

// Each end writes large frames (header and body, as frames go out) while its
// reader takes in the other end's: with both sockets full, a writer waiting
// for room must not keep its own end's reader from reading.
TEST_F(TLSConn, LargeFramesBothWaysAtOnceArriveWhole) {
  auto [client, server] = connectedPair();
  ASSERT_TRUE(client && server);
  constexpr int kFrames = 24;
  const std::string body = pattern(300 * 1024, 'a');
  auto writeFrames = [&](NetConn& c) {
    for (int i = 0; i < kFrames; ++i) {
      const std::string header = "frame " + std::to_string(i) + ":";
      const std::string_view pieces[] = {header, body, "\n"};
      if (auto r = c.writeVector(pieces); !r) return r.error().message();
    }
    c.writeAll("end");
    return std::string("sent");
  };
  auto readUntilEnd = [&](NetConn& c) {
    std::string got;
    char buf[4096];
    while (got.size() < 3 || got.compare(got.size() - 3, 3, "end") != 0) {
      auto n = c.readSome(buf, sizeof buf);
      if (!n || *n == 0) return got + (n ? "<end of stream>" : "<" + n.error().message() + ">");
      got.append(buf, *n);
    }
    return got;
  };
  std::string expected;
  for (int i = 0; i < kFrames; ++i) expected += "frame " + std::to_string(i) + ":" + body + "\n";
  expected += "end";

  auto clientReads = std::async(std::launch::async, readUntilEnd, std::ref(*client));
  auto serverReads = std::async(std::launch::async, readUntilEnd, std::ref(*server));
  auto clientWrites = std::async(std::launch::async, writeFrames, std::ref(*client));
  auto serverWrites = std::async(std::launch::async, writeFrames, std::ref(*server));
  for (auto* f : {&clientWrites, &serverWrites}) {
    ASSERT_EQ(f->wait_for(kPatience), std::future_status::ready) << "a writer is stuck";
    EXPECT_EQ(f->get(), "sent");
  }
  for (auto* f : {&clientReads, &serverReads}) {
    ASSERT_EQ(f->wait_for(kPatience), std::future_status::ready) << "a reader is stuck";
    const std::string got = f->get();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes differ";
  }
}

// close() from a third thread wakes a reader waiting for data and a writer
// waiting for room on a socket the peer no longer reads.
TEST_F(TLSConn, CloseFromAnotherThreadWakesAWaitingReaderAndWriter) {
  auto [client, server] = connectedPair();
  ASSERT_TRUE(client && server);
  auto reader = std::async(std::launch::async, [&] { return readToEnd(*client).second; });
  const std::string big = pattern(64 << 20, 'z');
  auto writer = std::async(std::launch::async, [&] {
    auto r = client->writeAll(big);
    return r ? std::string("all written") : r.error().message();
  });
  // The peer takes the first MiB, so the writer is under way, then stops reading.
  std::string taken;
  char buf[4096];
  while (taken.size() < (1u << 20)) {
    auto n = server->readSome(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    taken.append(buf, *n);
  }
  EXPECT_EQ(taken, big.substr(0, taken.size()));
  std::thread closer([&] { client->close(); });
  closer.join();
  ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready) << "close() did not wake the writer";
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready) << "close() did not wake the reader";
  const std::string closedEnd = ": use of closed network connection";
  EXPECT_EQ(writer.get(), "write " + client->remoteAddress() + closedEnd);
  EXPECT_EQ(reader.get(), "read " + client->remoteAddress() + closedEnd);
  // Later calls fail at once too.
  EXPECT_EQ(client->writeAll("more").error().message(), "write " + client->remoteAddress() + closedEnd);
}

// A peer that ends the connection without a TLS close_notify (as close()
// does) has ended the stream: what it sent first arrives, then the end.
TEST_F(TLSConn, APeerEndingWithoutCloseNotifyReadsAsTheEnd) {
  for (const bool clientEnds : {true, false}) {
    auto [client, server] = connectedPair();
    ASSERT_TRUE(client && server);
    NetConn& ending = clientEnds ? *client : *server;
    NetConn& reading = clientEnds ? *server : *client;
    ASSERT_TRUE(ending.writeAll("last words").has_value());
    ending.close();
    EXPECT_EQ(readToEnd(reading), std::make_pair(std::string("last words"), std::string("end of stream")));
  }
}

// A read that must answer: the server asks for a key update, which the
// client's reader answers with its own; the client then writes under its new
// key. An answer lost, or sent after that data, makes the server fail to read.
TEST_F(TLSConn, AKeyUpdateTheReaderMustAnswerReachesThePeer) {
  auto [client, server] = connectedPair();
  ASSERT_TRUE(client && server);
  if (!server->readinessSocket()) GTEST_SKIP() << "TLS runs on an I/O thread here";
  // Every NetConn is a Transport (link/net_conn.h); its session is the calling threads' here.
  SSL* session = static_cast<Transport&>(*server).tlsSession();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(SSL_key_update(session, SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_TRUE(server->writeAll("ping").has_value());
    char buf[16];
    auto n = client->readSome(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "ping");
    ASSERT_TRUE(client->writeAll("pong").has_value());
    n = server->readSome(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "pong");
  }
}

// The handshake's time limit holds against a peer that never answers, on
// both sides: dialTLS, adoptTLS (the proxy's path) and the server.
TEST_F(TLSConn, TheHandshakeGivesUpOnAPeerThatNeverAnswers) {
  const auto limit = 300ms;
  {
    auto silent = gateway_.acceptOne(false);
    const auto started = std::chrono::steady_clock::now();
    auto c = dialTLS(gateway_.address(), "127.0.0.1", limit);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "dial tcp " + gateway_.address() + ": i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    EXPECT_TRUE(silent.get().has_value());
  }
  {
    auto silent = gateway_.acceptOne(false);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket raw(ioc);
    const auto port = static_cast<unsigned short>(std::stoi(gateway_.address().substr(10)));
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    auto c = adoptTLS({raw.release(), false, "gw via proxy"}, "127.0.0.1", limit);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "tls gw via proxy: i/o timeout");
    EXPECT_TRUE(silent.get().has_value());
  }
  {
    auto server = gateway_.acceptOne(true, limit);
    auto plain = gateway_.dial(false);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    ASSERT_EQ(server.wait_for(kPatience), std::future_status::ready);
    auto r = server.get();
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().message();
    EXPECT_EQ(text.rfind("tls handshake with 127.0.0.1:", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(": Operation canceled")) << text;
  }
}

// Once made, a connection keeps no thread of its own (no I/O thread, no
// resolver thread) where the calling threads do the I/O.
TEST_F(TLSConn, ADialledConnectionKeepsNoThread) {
  if (!gateway_.connectionsHaveReadinessSocket()) GTEST_SKIP() << "connections run an I/O thread here";
  for (const bool tls : {false, true}) {
    std::promise<void> release;
    std::promise<void> accepted;
    std::thread server([&] {
      auto c = gateway_.listener().accept();
      if (c && tls) (void)Listener::handshakeAsServer(**c, gateway_.serverContext(), kPatience);
      accepted.set_value();
      release.get_future().wait();
    });
    const std::size_t before = threadCount();
    auto c = gateway_.dial(tls);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    accepted.get_future().wait();
    EXPECT_EQ(threadCount(), before) << (tls ? "TLS" : "plain TCP");
    ASSERT_TRUE((*c)->writeAll("still usable").has_value());
    release.set_value();
    server.join();
  }
}

// Dials that start together share one client context whose store looks the
// trust file up when a verification first asks for a name: one dial adds the
// CA while the others wait for it or already use it. Every dial must verify
// the gateway, and under ThreadSanitizer (CI's tsan stage) none may race
// another in the store. Each round names a new trust file, so the shared
// context, and with it the store, is made afresh and filled under contention
// again.
TEST_F(TLSConn, ManyDialsAtOnceVerifyAgainstOneLazilyFilledStore) {
  constexpr int kRounds = 12;
  constexpr int kDials = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::path copy = gateway_.dir().file("trust-" + std::to_string(round) + ".pem");
    std::filesystem::copy_file(gateway_.ca().caFile(), copy);
    testing::ScopedEnv trust("SSL_CERT_FILE", copy.string());

    auto server = std::async(std::launch::async, [this] {
      std::vector<std::future<std::string>> handshakes;
      for (int i = 0; i < kDials; ++i) {
        auto c = gateway_.listener().accept();
        if (!c) break;
        handshakes.push_back(std::async(std::launch::async, [this, c = *c] {
          auto r = Listener::handshakeAsServer(*c, gateway_.serverContext(), kPatience);
          return r ? std::string() : r.error().message();
        }));
      }
      std::vector<std::string> failures;
      for (auto& h : handshakes) failures.push_back(h.get());
      return failures;
    });
    std::latch start(kDials);
    std::vector<Result<std::shared_ptr<NetConn>>> dialled(kDials, fail("not dialled"));
    std::vector<std::thread> dialers;
    for (int i = 0; i < kDials; ++i) {
      dialers.emplace_back([&, i] {
        start.arrive_and_wait();
        dialled[i] = gateway_.dial(true);
      });
    }
    for (auto& t : dialers) t.join();
    for (const auto& c : dialled) EXPECT_TRUE(c.has_value()) << c.error().message();
    const auto failures = server.get();
    EXPECT_EQ(failures, std::vector<std::string>(kDials)) << "server handshakes";
  }
}

}  // namespace
}  // namespace vortlin
