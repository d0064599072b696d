#include "target/local_http_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <thread>
#include <vector>

#include "support/canned_reply_server.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace vortlin {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

TEST(LocalHTTPClient, CanonicalisesNamesAndKeepsNoCookies) {
  HttpTestServer server([](const TestRequest& r) {
    TestResponse res{200, {{"x-request-id", "7"}, {"content-TYPE", "text/plain"}, {"Set-Cookie", "s=1; Path=/"}}, "ok"};
    if (!r.header("Cookie").empty()) res.body = "cookie:" + r.header("Cookie");
    return res;
  });
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  LocalRequest req;
  req.url = server.url() + "/";
  for (int i = 0; i < 2; ++i) {
    auto res = client->send(req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "ok");
    EXPECT_EQ(res->headers.at("X-Request-Id"), std::vector<std::string>{"7"});
    EXPECT_EQ(res->headers.at("Content-Type"), std::vector<std::string>{"text/plain"});
  }
  // Default request headers: a User-Agent of our own, nothing libcurl would add on its own.
  const TestRequest first = server.requests()[0];
  EXPECT_NE(first.header("User-Agent").find("Vortlin-Links-Agent/"), std::string::npos);
  EXPECT_EQ(first.header("Accept"), "");
  EXPECT_EQ(first.header("Expect"), "");
}

TEST(LocalHTTPClient, ReusesConnectionsAndIsSafeForConcurrentUse) {
  HttpTestServer server([](const TestRequest& r) { return TestResponse{200, {}, r.target}; });
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) {
    LocalRequest req;
    req.url = server.url() + "/seq" + std::to_string(i);
    auto res = client->send(req);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "/seq" + std::to_string(i));
  }
  EXPECT_EQ(server.connectionCount(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        LocalRequest req;
        req.url = server.url() + "/p" + std::to_string(t) + "-" + std::to_string(i);
        auto res = client->send(req);
        if (res && res->body == "/p" + std::to_string(t) + "-" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// The blocking client's side of a kept-alive connection that the target
// closed since its last answer: the request is sent again on a new
// connection and reaches the target once.
TEST(LocalHTTPClient, ARequestOnAConnectionTheTargetClosedIsSentAgainOnANewOne) {
  testing::CannedReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", std::chrono::milliseconds(20));
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  std::vector<std::string> wantLines;
  for (const std::string method : {"GET", "POST", "GET"}) {
    // The target has closed every connection it answered on so far (none
    // before the first request).
    ASSERT_TRUE(server.waitForCloses(wantLines.size(), testing::kPatience));
    LocalRequest req;
    req.method = method;
    req.url = server.url() + "/r" + std::to_string(wantLines.size());
    if (method == "POST") req.body = "abc";
    auto res = client->send(req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    wantLines.push_back(method + " /r" + std::to_string(wantLines.size()) + " HTTP/1.1");
  }
  EXPECT_EQ(server.requests(), wantLines);
}

// One thread, one origin, one request after another: a URL whose origin was
// just accepted is still held to the URL grammar after it (path bytes,
// percent-escapes, a fragment, the query's blanks), and a different spelling
// of the origin is read afresh.
TEST(LocalHTTPClient, EveryURLIsCheckedWhateverCameBeforeIt) {
  HttpTestServer server([](const TestRequest& r) { return TestResponse{200, {}, r.target}; });
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  const std::string origin = server.url();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  struct Case {
    std::string url;
    std::string target;  // what the server saw; empty: refused
    std::string error;   // the start of the refusal
  };
  const Case cases[] = {
      {origin + "/a/b", "/a/b", ""},
      {origin + "/a b", "", "parse \"" + origin + "/a b\": invalid URL ("},
      {origin + "/ok%41-._~!$&'()*+,;=:@", "/ok%41-._~!$&'()*+,;=:@", ""},
      {origin + "/bad%zz", "", "parse \"" + origin + "/bad%zz\": invalid URL ("},
      {origin + "/bad%4", "", "parse \"" + origin + "/bad%4\": invalid URL ("},
      {origin + "/p#frag", "/p", ""},
      {origin, "/", ""},
      {origin + "//double", "//double", ""},
      {origin + "/q?x=1 2", "", "parse \"" + origin + "/q?x=1 2\": invalid control character or blank in URL query"},
      {origin + "/q?a=%zz[]", "/q?a=%zz[]", ""},
      {origin + "/a[b]", "", "parse \"" + origin + "/a[b]\": invalid URL ("},
      {origin + "/ctl\x01", "", "parse \"" + origin + "/ctl\\x01\": invalid URL ("},
      {origin + "/\xc3\xa9", "", "parse \"" + origin + "/\xc3\xa9\": invalid URL ("},
      {"HTTP://127.0.0.1:" + port + "/upper", "/upper", ""},
      {"http://127.0.0.1:" + port + "/again", "/again", ""},
      {"ftp://127.0.0.1:" + port + "/f", "",
       "Get \"ftp://127.0.0.1:" + port + "/f\": unsupported protocol scheme \"ftp\""},
      // The same text with one more digit is another port, never this origin.
      {origin + "0/x", "", "Get \"" + origin + "0/x\": "},
      {origin + "/last", "/last", ""},
  };
  for (const Case& c : cases) {
    LocalRequest req;
    req.url = c.url;
    auto res = client->send(req);
    if (c.target.empty()) {
      ASSERT_FALSE(res.has_value()) << c.url;
      EXPECT_EQ(res.error().message().substr(0, c.error.size()), c.error) << res.error().message();
    } else {
      ASSERT_TRUE(res.has_value()) << c.url << ": " << res.error().message();
      EXPECT_EQ(res->body, c.target) << c.url;
    }
  }
}

// A request to the origin the thread just parsed gives libcurl that origin
// parsed, not the URL's text: what goes out must be the same bytes as when
// libcurl reads the text, for every spelling of an origin and path.
TEST(LocalHTTPClient, AURLToTheOriginJustParsedSendsTheSameBytes) {
  testing::CannedReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  testing::BoundSocket closed;  // refuses: a request there only moves the thread to another origin
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string method, url, target;
  };
  const Case cases[] = {
      {"GET", "http://127.0.0.1:" + port + "/a/b", "/a/b"},
      {"GET", "http://127.0.0.1:" + port, "/"},
      {"GET", "http://127.0.0.1:" + port + "//double/./../x", "//double/./../x"},
      {"GET", "http://127.0.0.1:" + port + "/ok%41-._~!$&'()*+,;=:@", "/ok%41-._~!$&'()*+,;=:@"},
      {"GET", "http://127.0.0.1:" + port + "/q?x=1&y=%zz[]", "/q?x=1&y=%zz[]"},
      {"DELETE", "HTTP://127.0.0.1:" + port + "/upper", "/upper"},
      {"GET", "http://LocalHost:" + port + "/name", "/name"},
      {"OPTIONS", "http://127.1:" + port + "/short", "/short"},
      {"GET", "http://127.0.0.1:0" + port + "/zero", "/zero"},
      {"GET", "http://user:secret@127.0.0.1:" + port + "/credentials", "/credentials"},
      {"GET", "http://user@127.0.0.1:" + port + "/user-only", "/user-only"},
  };
  for (const Case& c : cases) {
    LocalRequest elsewhere;
    elsewhere.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/elsewhere";
    ASSERT_FALSE(client->send(elsewhere).has_value());
    const std::size_t before = server.count();
    LocalRequest req;
    req.method = c.method;
    req.url = c.url;
    for (int i = 0; i < 2; ++i) {  // the URL's text read, then its origin reused
      auto res = client->send(req);
      ASSERT_TRUE(res.has_value()) << c.url << ": " << res.error().message();
      EXPECT_EQ(res->body, "ok");
    }
    const std::vector<std::string> heads = server.heads();
    ASSERT_EQ(heads.size(), before + 2) << c.url;
    EXPECT_EQ(heads[before].substr(0, heads[before].find("\r\n")), c.method + " " + c.target + " HTTP/1.1");
    EXPECT_EQ(heads[before + 1], heads[before]) << c.url;
  }
}

TEST(LocalHTTPClient, RefusesABodyOverTheCapAndCanStopAfterTheHeaders) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {{"X-Size", "10"}}, "0123456789"}; });
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  LocalRequest capped;
  capped.url = server.url() + "/";
  capped.maxBodyBytes = 9;
  auto res = client->send(capped);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Get \"" + server.url() + "/\": response body exceeds 9 bytes");
  capped.maxBodyBytes = 10;
  res = client->send(capped);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "0123456789");

  LocalRequest headersOnly;
  headersOnly.url = server.url() + "/";
  headersOnly.readBody = false;
  res = client->send(headersOnly);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->headers.at("X-Size"), std::vector<std::string>{"10"});
}

TEST(LocalHTTPClient, HEADSendsNoBodyAndAsksNoCompression) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {{"Content-Length", "5"}}, ""}; });
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  LocalRequest req;
  req.method = "HEAD";
  req.url = server.url() + "/h";
  auto res = client->send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "");
}

// Written forms of one digest, as an operator may paste them.
std::vector<std::string> writtenForms(const CertificateDigest& d) {
  std::string lower;
  std::string upperColons = formatTLSFingerprint(d);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char b : d) {
    lower += hex[b >> 4];
    lower += hex[b & 15];
  }
  std::string upper;
  std::string lowerColons;
  for (char c : upperColons) lowerColons += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : lower) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {lower, upper, lowerColons, upperColons};
}

std::optional<CertificateDigest> pinFrom(const std::string& written) {
  auto digest = parseTLSFingerprint(written);
  EXPECT_TRUE(digest.has_value()) << written;
  return digest;
}

TEST(LocalHTTPClient, TrustsASelfSignedTargetOnlyByItsDigest) {
  testing::TempDir dir;
  // Neither the chain nor the name verifies: self-signed, and for another host.
  const auto cert = testing::TestCA::selfSigned(dir.path(), "camera", {"camera.invalid"});
  const CertificateDigest digest = testing::certificateSHA256(cert.certFile);
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {}, "camera page"}; }, cert);
  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  LocalRequest req;
  req.url = server.url() + "/";

  std::optional<CertificateDigest> untrusted;
  auto refused = client->send(req, &untrusted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_EQ(*untrusted, digest);
  EXPECT_EQ(server.requestCount(), 0u);

  for (const std::string& written : writtenForms(digest)) {
    SCOPED_TRACE(written);
    req.trustedCertificate = pinFrom(written);
    untrusted.reset();
    auto accepted = client->send(req, &untrusted);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    EXPECT_EQ(accepted->body, "camera page");
    EXPECT_FALSE(untrusted.has_value());
  }
  const std::size_t served = server.requestCount();
  EXPECT_EQ(served, 4u);

  // One bit off in the first and in the last byte.
  for (std::size_t at : {std::size_t{0}, digest.size() - 1}) {
    CertificateDigest wrong = digest;
    wrong[at] ^= 1;
    req.trustedCertificate = wrong;
    untrusted.reset();
    auto mismatch = client->send(req, &untrusted);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_NE(mismatch.error().message().find(formatTLSFingerprint(digest)), std::string::npos)
        << mismatch.error().message();
    ASSERT_TRUE(untrusted.has_value());
    EXPECT_EQ(*untrusted, digest);
  }
  EXPECT_EQ(server.requestCount(), served);
}

// Pooled connections keep what their handshake checked: a connection that a
// digest admitted must not carry a request that the roots must check, and a
// connection the roots admitted must not carry a request for another digest.
TEST(LocalHTTPClient, AConnectionCheckedUnderOneRuleNeverServesAnother) {
  testing::TempDir dir;
  testing::TestCA ca(dir.path());
  testing::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  const auto trustedCert = ca.issue("trusted", {"127.0.0.1"});
  const auto selfCert = testing::TestCA::selfSigned(dir.path(), "self", {"127.0.0.1"});
  HttpTestServer trusted([](const TestRequest&) { return TestResponse{200, {}, "trusted"}; }, trustedCert);
  HttpTestServer self([](const TestRequest&) { return TestResponse{200, {}, "self"}; }, selfCert);
  CertificateDigest other = testing::certificateSHA256(trustedCert.certFile);
  other[5] ^= 0x80;

  auto client = newLocalHTTPClient(std::chrono::seconds(30));
  LocalRequest byRoots;
  byRoots.url = trusted.url() + "/";
  ASSERT_TRUE(client->send(byRoots).has_value());
  LocalRequest byOtherDigest = byRoots;
  byOtherDigest.trustedCertificate = other;
  EXPECT_FALSE(client->send(byOtherDigest).has_value());
  EXPECT_TRUE(client->send(byRoots).has_value());

  LocalRequest bySelfDigest;
  bySelfDigest.url = self.url() + "/";
  bySelfDigest.trustedCertificate = testing::certificateSHA256(selfCert.certFile);
  ASSERT_TRUE(client->send(bySelfDigest).has_value());
  LocalRequest selfByRoots;
  selfByRoots.url = self.url() + "/";
  EXPECT_FALSE(client->send(selfByRoots).has_value());
  EXPECT_EQ(self.requestCount(), 1u);
}

}  // namespace
}  // namespace vortlin
