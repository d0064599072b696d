#include "admin/response_text.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

using namespace std::chrono;

// The time is an argument, so the Date line is a constant that the tests can compare.
const auto kNow = sys_days{2006y / January / 2} + 15h + 4min + 5s;
constexpr const char* kDate = "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n";

HttpResponse textReply(int status, std::string body) {
  HttpResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain");
  res.body = std::move(body);
  return res;
}

TEST(AdminResponseText, FramesTheBodyItselfAndNamesTheConnectionOnlyWhenItDiffers) {
  struct Case {
    ReplyFraming framing;
    const char* statusLine;
    const char* connection;  // the Connection header line, "" for none
  } cases[] = {
      {{11, false, true}, "HTTP/1.1 200 OK\r\n", ""},
      {{11, false, false}, "HTTP/1.1 200 OK\r\n", "Connection: close\r\n"},
      {{10, false, true}, "HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n"},
      {{10, false, false}, "HTTP/1.0 200 OK\r\n", ""},
  };
  for (const auto& c : cases) {
    HttpResponse res = textReply(200, "hello");
    res.headers.emplace_back("Content-Length", "999");  // the server's own count wins
    res.headers.emplace_back("connection", "upgrade");
    EXPECT_EQ(responseText(res, c.framing, {}, kNow), std::string(c.statusLine) + "Content-Type: text/plain\r\n" +
                                                          kDate + "Content-Length: 5\r\n" + c.connection + "\r\nhello");
  }
}

TEST(AdminResponseText, SendsNoBodyForHeadAndForStatusesWithoutOne) {
  EXPECT_EQ(responseText(textReply(200, "hello"), {11, true, true}, {}, kNow),
            std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") + kDate + "Content-Length: 5\r\n\r\n");
  // These statuses lose the length as well as the body, while the HEAD reply above keeps the
  // length of 5.
  for (const int status : {101, 204, 304}) {
    const std::string text = responseText(textReply(status, "hello"), {11, false, true}, {}, kNow);
    EXPECT_EQ(text.find("Content-Length"), std::string::npos) << status;
    EXPECT_TRUE(text.ends_with("\r\n\r\n")) << status;
  }
}

TEST(AdminResponseText, AddsServerHeadersAndDateUnlessTheReplySetsThem) {
  HttpResponse res = textReply(404, "");
  res.setHeader("Date", "yesterday");
  res.setHeader("X-Frame-Options", "SAMEORIGIN");
  // The reply's SAMEORIGIN wins over DENY, and only the header it lacks is added.
  const HeaderList serverHeaders = {{"X-Frame-Options", "DENY"}, {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(responseText(res, {11, false, true}, serverHeaders, kNow),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: yesterday\r\n"
            "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace vortlin::admin
