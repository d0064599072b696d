/*
 * Tests who is admitted to the admin routes, and how logins, login codes and logouts open and end
 * sessions. Each test calls AdminAccess and the handlers directly with hand-made requests, without
 * a server, through a Fixture that knows the admin key and collects the log lines. A session is an
 * id, carried by the cookie, and a secret, carried by a header of its own; much of what follows
 * checks that neither works without the other. Replies and log lines are compared as exact text,
 * so a change of wording shows up here.
 */
#include "admin/admin_access.h"

#include <gtest/gtest.h>

#include "admin/admin_key.h"
#include "admin/handlers.h"

namespace vortlin::admin {
namespace {

// 64 hexadecimal digits, with letters in the first half so that a test can present the same key in
// upper case.
const std::string kKey = std::string(32, 'a') + std::string(32, '7');

HttpRequest request(std::string method, std::string path, HeaderList headers = {}, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.host = "127.0.0.1:7075";
  // The expected log lines below name this address as the source of the request.
  r.peer = "127.0.0.1:50000";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// An access whose log lines the test keeps.
struct Fixture {
  std::vector<std::string> lines;
  // The options come from a lambda called on the spot. The sink holds `this` and writes to
  // `lines`, so `lines` is declared first and a Fixture must stay where it was made.
  AdminAccess access{kKey, [this] {
                       AdminAccess::Options options;
                       options.logSink = [this](std::string_view l) { lines.emplace_back(l); };
                       return options;
                     }()};

  // The session of a successful login: the id its cookie carries and the
  // secret its reply gives the page.
  AdminSessions::Session login(const std::string& body) {
    HttpResponse res;
    loginHandler(access, res, request("POST", "/api/login", {}, body));
    EXPECT_EQ(res.status, 200) << res.body;
    const auto cookie = res.header("Set-Cookie");
    const std::size_t secretAt = res.body.find("\"session_secret\":\"");
    // The EXPECT above does not stop the test, so a refused login gives an empty session instead
    // of an out-of-range substr.
    if (!cookie || secretAt == std::string::npos) return {};
    const std::string value(*cookie);
    // The id lies between the first '=' and the first ';'. In "vortlin_session=abc; Path=/" these
    // are at 15 and 19, which gives substr(16, 3), "abc". In the body, 18 is the length of the
    // text searched for above, and the secret is the 64 characters after it.
    return {value.substr(value.find('=') + 1, value.find(';') - value.find('=') - 1),
            res.body.substr(secretAt + 18, 64)};
  }
};

// The headers the page sends with its session.
HeaderList withSession(const AdminSessions::Session& s) {
  return {{"Cookie", "vortlin_session=" + s.id}, {"X-Vortlin-Session", s.secret}};
}

TEST(AdminAccess, BearerTokensAndCookiesAreReadAsBrowsersAndScriptsSendThem) {
  EXPECT_EQ(bearerToken(request("GET", "/", {{"Authorization", "Bearer abc"}})), "abc");
  EXPECT_EQ(bearerToken(request("GET", "/", {{"authorization", "  bearer \t abc  "}})), "abc");
  // A header without a usable bearer token gives "", and no header at all gives nullopt. The
  // difference counts: the next test expects "Basic" to be refused as a wrong key, but a request
  // with no header to be told to log in.
  EXPECT_EQ(bearerToken(request("GET", "/", {{"Authorization", "Basic YWJj"}})), "");
  EXPECT_EQ(bearerToken(request("GET", "/", {{"Authorization", "Bearer"}})), "");
  EXPECT_FALSE(bearerToken(request("GET", "/")).has_value());

  // Covers two Cookie headers, a missing space after ';', a quoted value, and a longer name that
  // starts with the wanted one and must not match.
  const HttpRequest r =
      request("GET", "/",
              {{"Cookie", "a=1; vortlin_session=x1;b=2"}, {"Cookie", "vortlin_session=\"x2\"; vortlin_sessionx=no"}});
  EXPECT_EQ(cookieValues(r, kSessionCookieName), (std::vector<std::string_view>{"x1", "x2"}));
  EXPECT_TRUE(cookieValues(request("GET", "/", {{"Cookie", "other=1"}}), kSessionCookieName).empty());

  EXPECT_EQ(sessionCookie("abc", std::chrono::seconds(43200)),
            "vortlin_session=abc; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  // An empty value with Max-Age=0 makes the browser drop the cookie; logout sends this form.
  EXPECT_EQ(sessionCookie("", std::chrono::seconds(0)),
            "vortlin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(AdminAccess, TheKeyOrAnOpenSessionAdmitsAndAnythingElseGets401SayingWhy) {
  Fixture f;
  const AdminSessions::Session session = *f.access.sessions().openSession();
  const AdminSessions::Session other = *f.access.sessions().openSession();
  const AdminSessions::Session ended = *f.access.sessions().openSession();
  ASSERT_TRUE(f.access.sessions().end(ended.id, ended.secret));
  std::string wrongKey = kKey;
  // Differs from the real key in the last digit only, so the whole key has to be compared.
  wrongKey.back() = '8';
  std::string wrongSecret = session.secret;
  // Picks a digit that surely differs from the one there, as the secret is not known beforehand.
  wrongSecret.back() = wrongSecret.back() == '0' ? '1' : '0';
  const auto cookie = [](const std::string& id) {
    return std::pair<std::string, std::string>{"Cookie", "vortlin_session=" + id};
  };
  const auto secret = [](const std::string& s) { return std::pair<std::string, std::string>{"X-Vortlin-Session", s}; };
  // The order of the refused cases matters: the log lines checked after the loop belong to the
  // first of them. Proof::None admits without credentials, Proof::Admin takes the key or a
  // session, and Proof::AdminKey takes the key alone, so an open session fails there.
  struct Case {
    HeaderList headers;
    Proof proof;
    bool admitted;
    std::string_view error;
  } cases[] = {
      {{}, Proof::None, true, ""},
      {{{"Authorization", "Bearer " + kKey}}, Proof::Admin, true, ""},
      {{{"Authorization", "Bearer " + kKey}}, Proof::AdminKey, true, ""},
      {{{"Authorization", "Bearer " + std::string(32, 'A') + std::string(32, '7')}}, Proof::AdminKey, true, ""},
      {withSession(session), Proof::Admin, true, ""},
      {{{"Cookie", "vortlin_session=" + ended.id + "; vortlin_session=" + session.id}, secret(session.secret)},
       Proof::Admin,
       true,
       ""},
      {{}, Proof::Admin, false, kLoginNeededText},
      {{{"Authorization", "Bearer " + wrongKey}}, Proof::Admin, false, kWrongKeyText},
      // The cookie alone, as any server on another port of this host gets it
      // from the admin's browser, proves nothing.
      {{cookie(session.id)}, Proof::Admin, false, kLoginNeededText},
      {{cookie(session.id), secret("")}, Proof::Admin, false, kLoginNeededText},
      {{cookie(session.id), secret(wrongSecret)}, Proof::Admin, false, kSessionEndedText},
      {{cookie(session.id), secret(other.secret)}, Proof::Admin, false, kSessionEndedText},
      {{cookie(other.id), secret(session.secret)}, Proof::Admin, false, kSessionEndedText},
      {{secret(session.secret)}, Proof::Admin, false, kLoginNeededText},
      {{{"Authorization", "Bearer " + kKey.substr(1)}}, Proof::Admin, false, kWrongKeyText},
      {{{"Authorization", "Basic " + kKey}}, Proof::Admin, false, kWrongKeyText},
      // A wrong key is not rescued by a good cookie: what is presented first must hold.
      {{{"Authorization", "Bearer " + wrongKey}, cookie(session.id), secret(session.secret)},
       Proof::Admin,
       false,
       kWrongKeyText},
      {withSession(ended), Proof::Admin, false, kSessionEndedText},
      {{cookie(kKey), secret(session.secret)}, Proof::Admin, false, kSessionEndedText},
      {withSession(session), Proof::AdminKey, false, kKeyNeededText},
  };
  int refused = 0;
  for (const Case& c : cases) {
    const HttpRequest req = request("POST", "/api/config", c.headers);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(f.access.admits(req, c.proof), c.admitted);
    // refuse() both builds the reply and writes the log line, so it is called for refused requests
    // only.
    if (c.admitted) continue;
    ++refused;
    const HttpResponse res = f.access.refuse(req, c.proof);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer realm=\"Vortlin Links Agent\"");
    // The expected body is made by writeError too, so the table needs only the message and not the
    // JSON around it.
    HttpResponse want;
    writeError(want, 401, c.error);
    EXPECT_EQ(res.body, want.body);
  }
  // Five lines a minute at most, none with a secret.
  ASSERT_EQ(f.lines.size(), kRefusalLinesPerMinute);
  // The table holds 14 refused cases, enough to go past the limit; without this check a shorter
  // table could leave the limit untested.
  EXPECT_GT(refused, static_cast<int>(kRefusalLinesPerMinute));
  EXPECT_EQ(f.lines[0], "admin: refused POST /api/config from 127.0.0.1:50000: no admin key or session");
  EXPECT_EQ(f.lines[1], "admin: refused POST /api/config from 127.0.0.1:50000: wrong admin key");
  // The log says more than the reply: here the client is told only to log in, as in the first
  // case, while the log notes the cookie that came without its secret.
  EXPECT_EQ(f.lines[2], "admin: refused POST /api/config from 127.0.0.1:50000: session cookie without its secret");
  EXPECT_EQ(f.lines[4],
            "admin: refused POST /api/config from 127.0.0.1:50000: session unknown, expired or ended, or wrong "
            "session secret");
  for (const std::string& line : f.lines) {
    // Searches for the first 16 characters rather than the whole, so that a shortened secret in a
    // line is found as well.
    for (const std::string& secret : {kKey, session.id, session.secret}) {
      EXPECT_EQ(line.find(secret.substr(0, 16)), std::string::npos) << line;
    }
  }
}

TEST(AdminLogin, ALoginCodeOpensASessionCookieOnceAndTheKeyItselfAlsoWorks) {
  Fixture f;
  HttpResponse issued;
  loginCodeHandler(f.access, issued, request("POST", "/api/login-code"));
  ASSERT_EQ(issued.status, 200);
  const std::string body = issued.body;
  ASSERT_EQ(body.rfind("{\"code\":\"", 0), 0u) << body;
  // The code starts after the 9 characters of {"code":" and is 64 long, so the rest of the body
  // begins at 73.
  const std::string code = body.substr(9, 64);
  EXPECT_EQ(body.substr(73), "\",\"expires_in\":60}\n");

  HttpResponse res;
  loginHandler(f.access, res, request("POST", "/api/login", {}, "{\"code\":\"" + code + "\"}"));
  ASSERT_EQ(res.status, 200) << res.body;
  // {"ok":true, takes 11 characters and "session_secret":" another 18, so the secret starts at 29.
  const std::string secret = res.body.substr(29, 64);
  EXPECT_EQ(res.body, "{\"ok\":true,\"session_secret\":\"" + secret + "\"}\n");
  EXPECT_TRUE(isAdminKey(secret)) << "64 hexadecimal digits: " << secret;
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  const std::string cookie(res.header("Set-Cookie").value_or(""));
  EXPECT_TRUE(cookie.ends_with("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")) << cookie;
  // 16 is the length of "vortlin_session=", after which the 64 digits of the id follow.
  const std::string id = cookie.substr(16, 64);
  EXPECT_NE(id, secret);
  EXPECT_EQ(cookie.find(secret), std::string::npos) << "the secret is not in the cookie";
  EXPECT_TRUE(f.access.sessions().isOpen(id, secret));
  EXPECT_FALSE(f.access.sessions().isOpen(id, ""));
  // Compares the whole list, so it also shows that issuing the code wrote no line of its own.
  EXPECT_EQ(f.lines, std::vector<std::string>{"admin: session opened with a login code from 127.0.0.1:50000"});

  // The same code again, well within its 60 seconds: it is refused because the first login used it
  // up.
  HttpResponse twice;
  loginHandler(f.access, twice, request("POST", "/api/login", {}, "{\"code\":\"" + code + "\"}"));
  EXPECT_EQ(twice.status, 401);
  EXPECT_FALSE(twice.header("Set-Cookie").has_value());
  EXPECT_EQ(f.lines.back(),
            "admin: refused POST /api/login from 127.0.0.1:50000: login with an unknown, used or expired code");

  // The JSON text holds a space before the key and an escaped newline after it, as a pasted key
  // might; the login must ignore both.
  const AdminSessions::Session byKey = f.login("{\"key\":\" " + kKey + "\\n\"}");
  EXPECT_TRUE(f.access.sessions().isOpen(byKey.id, byKey.secret));
}

TEST(AdminLogin, WrongOrMalformedLoginsOpenNothing) {
  Fixture f;
  // A well-formed but unknown key or code gets 401, a body that does not give exactly one of them
  // as a string gets 400, and another method gets 405. The body with both a code and the right key
  // is refused too, so a valid key does not make up for an ambiguous request.
  struct Case {
    std::string method;
    std::string body;
    int status;
  } cases[] = {
      {"POST", "{\"key\":\"" + std::string(64, 'b') + "\"}", 401},
      {"POST", "{\"code\":\"" + std::string(64, 'b') + "\"}", 401},
      {"POST", "{}", 400},
      {"POST", "oops", 400},
      {"POST", "{\"code\":\"x\",\"key\":\"" + kKey + "\"}", 400},
      {"POST", "{\"key\":5}", 400},
      {"GET", "", 405},
  };
  for (const Case& c : cases) {
    HttpResponse res;
    loginHandler(f.access, res, request(c.method, "/api/login", {}, c.body));
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_FALSE(res.header("Set-Cookie").has_value()) << c.body;
  }
}

TEST(AdminLogin, LogoutEndsTheSessionAndTheSessionRouteTellsThePage) {
  Fixture f;
  const AdminSessions::Session session = f.login("{\"key\":\"" + kKey + "\"}");
  const HeaderList cookieAlone{{"Cookie", "vortlin_session=" + session.id}};
  // The session route answers 200 whether or not the caller is an admin; only the body tells, so
  // the page can ask without handling an error.
  const auto admin = [&](const HeaderList& headers) {
    HttpResponse res;
    sessionHandler(f.access, res, request("GET", "/api/session", headers));
    EXPECT_EQ(res.status, 200);
    return res.body;
  };
  EXPECT_EQ(admin(withSession(session)), "{\"admin\":true}\n");
  EXPECT_EQ(admin({{"Authorization", "Bearer " + kKey}}), "{\"admin\":true}\n");
  EXPECT_EQ(admin({}), "{\"admin\":false}\n");
  EXPECT_EQ(admin(cookieAlone), "{\"admin\":false}\n") << "the cookie without its secret is no session";

  // A replayed cookie cannot end the session either; the page's logout does.
  const auto logout = [&](const HeaderList& headers) {
    HttpResponse out;
    logoutHandler(f.access, out, request("POST", "/api/logout", headers));
    EXPECT_EQ(out.status, 200);
    // The reply clears the browser's cookie in both cases, even when no session was ended.
    EXPECT_EQ(out.header("Set-Cookie"), sessionCookie("", std::chrono::seconds(0)));
  };
  // Drops the line written by the login, so that the checks below see only what logout writes.
  f.lines.clear();
  logout(cookieAlone);
  // The session must survive a logout that shows the cookie alone, and nothing is logged, since
  // nothing was closed.
  EXPECT_TRUE(f.access.sessions().isOpen(session.id, session.secret));
  EXPECT_TRUE(f.lines.empty());
  logout(withSession(session));
  EXPECT_FALSE(f.access.sessions().isOpen(session.id, session.secret));
  EXPECT_EQ(f.lines, std::vector<std::string>{"admin: session closed from 127.0.0.1:50000"});
  // The id and secret that were accepted above no longer count once the session has ended.
  EXPECT_EQ(admin(withSession(session)), "{\"admin\":false}\n");
}

}  // namespace
}  // namespace vortlin::admin
