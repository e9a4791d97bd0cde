/*
 * Exercises the access layer that sits in front of the request handlers: login by token or cookie,
 * throttling of wrong tokens, read-only mode and the audit log. The parsing helpers and the
 * classification of requests are tested alone first. Guarded then wraps a counting handler with
 * guardAccess, requests are served into an in-memory writer, and the tests look at the status, the
 * headers, the audit lines and whether the handler ran. The boolean flag parsing is checked at the
 * end.
 */
#include "core/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/audit.h"
#include "core/flags.h"
#include "core/server.h"
#include "platform/http/secrets.h"
#include "platform/json/value.h"

namespace bf::core {
namespace {

// Collects a response in memory so a test can inspect it. A status of 0 means that nothing has
// been sent, and headerWritten is derived from that.
class Writer : public http::ResponseWriter {
 public:
  http::Headers& header() override { return h; }
  void writeHeader(int s) override {
    // The first status wins, as on a real connection where a sent status line cannot be taken
    // back.
    if (!status) status = s;
  }
  bool write(std::string_view d) override {
    // Writing a body without a status implies 200, so handlers that skip writeHeader still give a
    // checkable result.
    if (!status) status = 200;
    body += d;
    return true;
  }
  bool flush() override { return true; }
  bool headerWritten() const override { return status != 0; }
  Result<std::shared_ptr<http::WebSocket>> upgradeWebSocket(std::string_view) override {
    // Shell requests in these tests go to an ordinary handler, so no socket is needed and an
    // upgrade attempt just fails.
    return Error("no upgrade here");
  }
  http::Headers h;
  int status = 0;
  std::string body;
};

// Splits the target the way a server would: /api/shell?ns=shop gives path /api/shell and raw query
// ns=shop. Nothing is percent-decoded here. The fixed peer address is what the audit lines are
// later compared with.
http::Request request(std::string method, std::string target, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  // Without a question mark q is npos, and substr then returns the whole target.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:40000";
  return r;
}

// The process id keeps test processes that run at the same time from sharing a file. The slash is
// added because the directory may come without one.
std::string tempPath(const std::string& name) {
  std::string dir = ::testing::TempDir();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + name + "-" + std::to_string(::getpid());
}

std::vector<json::Value> lines(const std::string& path) {
  std::vector<json::Value> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) {
    auto v = json::parse(l);
    // A line that fails to parse is reported and left out, so the caller's count check fails too
    // instead of reading a broken value.
    EXPECT_TRUE(v.ok()) << l;
    if (v) out.push_back(*v);
  }
  return out;
}

// One recognisable value for all login tests, so that bodies, cookies and the audit file can be
// searched for it to prove that it does not leak.
constexpr const char* kToken = "s3cret-token-0123456789";

// The Bearer scheme is matched without regard to case, needs a space or tab after it, and has
// blanks around the token trimmed. A scheme with nothing after it gives no value.
TEST(Login, CredentialParsing) {
  struct Bearer {
    std::string header;
    std::optional<std::string> want;
  } bearers[] = {
      {"Bearer abc", "abc"},    {"bearer  abc ", "abc"}, {"BEARER\tabc", "abc"},
      {"Bearer", std::nullopt}, {"Bearer ", std::nullopt}, {"Basic abc", std::nullopt},
      {"Bearerabc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : bearers) EXPECT_EQ(bearerToken(c.header), c.want) << c.header;

  // The cookie name must match in full, so xbf_session does not count. Quotes are removed and the
  // first of two equal names wins. A name without an equals sign gives no value, whereas an empty
  // value gives an empty string, and callers can tell the two apart.
  struct Cookie {
    std::string header;
    std::optional<std::string> want;
  } cookies[] = {
      {"bf_session=abc", "abc"},
      {"a=1; bf_session=abc; b=2", "abc"},
      {"a=1;bf_session=\"abc\"", "abc"},
      {"bf_session=first; bf_session=second", "first"},
      {"xbf_session=abc", std::nullopt},
      {"bf_session", std::nullopt},
      {"bf_session=", ""},
      {";;; =x; bf_session=ok", "ok"},
      {"", std::nullopt},
  };
  for (const auto& c : cookies) EXPECT_EQ(cookieValue(c.header, kLoginCookie), c.want) << c.header;

  EXPECT_EQ(queryWithoutToken("token=x"), "");
  EXPECT_EQ(queryWithoutToken("a=1&token=x&b=2"), "a=1&b=2");
  // The parameter name is compared after percent-decoding, as %6B is the letter k, so an encoded
  // spelling of token is removed too. The longer name tokens stays.
  EXPECT_EQ(queryWithoutToken("to%6Ben=x&tokens=y"), "tokens=y");
  EXPECT_EQ(peerHost("10.0.0.1:5555"), "10.0.0.1");
  // The brackets of an IPv6 address are dropped along with the port, leaving the bare host.
  EXPECT_EQ(peerHost("[::1]:5555"), "::1");
}

TEST(Login, ConstantTimeCompareAndSessionValue) {
  EXPECT_TRUE(http::constantTimeEquals("abc", "abc"));
  for (const char* g : {"", "ab", "abd", "abcd", "xbc", "ab\0"}) {
    EXPECT_FALSE(http::constantTimeEquals("abc", g)) << g;
  }
  // A C string ends at its first zero byte, so this input needs a string_view with an explicit
  // length of 4. Equal text followed by an extra zero must still differ.
  EXPECT_FALSE(http::constantTimeEquals("abc", std::string_view("abc\0", 4)));
  // The cookie carries a digest, never the token.
  EXPECT_EQ(sessionValue(kToken).size(), 64u);
  EXPECT_EQ(sessionValue(kToken).find(kToken), std::string::npos);
  EXPECT_NE(sessionValue(kToken), sessionValue("other"));
  auto a = http::randomHex(16), b = http::randomHex(16);
  ASSERT_TRUE(a.ok() && b.ok());
  // 16 random bytes are written as two hex digits each, which makes 32 characters.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

// The token is the first line with surrounding blanks and the carriage return trimmed. A blank
// first line is an error even if text follows, and so is an overlong file.
TEST(Login, TokenFile) {
  const std::string path = tempPath("token");
  struct Case {
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {"abc\nsecond line\n", "abc"}, {"  abc \r\n", "abc"}, {"abc", "abc"},
      {"\nabc\n", std::nullopt},     {"", std::nullopt},    {std::string(5000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // closed before the file is read back.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto t = readTokenFile(path);
    EXPECT_EQ(t.ok() ? std::optional<std::string>(*t) : std::nullopt, c.want) << c.content;
    // An error names the file, never what it holds.
    if (!t.ok() && c.content.size() > 3) {
      // The length condition above leaves out the empty file, since searching for an empty string
      // finds it at position 0 and would fail this check.
      EXPECT_EQ(t.error().text.find(c.content.substr(0, 10)), std::string::npos);
    }
  }
  ::unlink(path.c_str());
  // With the file removed, reading must give an error and not an empty token.
  EXPECT_FALSE(readTokenFile(path).ok());
}

// Times are passed in instead of slept through, so the window can be tested to the second. The
// limit is 20 failures in one minute, and the table holds three addresses.
TEST(Login, ThrottleAfterTwentyWrongTokensAMinute) {
  LoginThrottle t(20, std::chrono::minutes(1), 3);
  auto t0 = LoginThrottle::Clock::now();
  for (int i = 0; i < 19; ++i) t.failed("a", t0);
  // Nineteen failures are one short of the limit, so the next one is what blocks the address.
  EXPECT_FALSE(t.blocked("a", t0));
  t.failed("a", t0);
  EXPECT_TRUE(t.blocked("a", t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(t.blocked("b", t0));  // per address
  // The end of the window is exclusive: blocked at 59 seconds, free again at exactly 60.
  EXPECT_FALSE(t.blocked("a", t0 + std::chrono::seconds(60)));
  // The table stays bounded: new addresses push out the oldest.
  for (int i = 0; i < 20; ++i) t.failed("c", t0);
  for (int i = 0; i < 20; ++i) t.failed("d", t0 + std::chrono::seconds(1));
  for (int i = 0; i < 20; ++i) t.failed("e", t0 + std::chrono::seconds(2));
  for (int i = 0; i < 20; ++i) t.failed("f", t0 + std::chrono::seconds(3));
  // Only 4 seconds have passed since the twenty failures of c, so without eviction it would still
  // be blocked. Address f is the newest and is kept.
  EXPECT_FALSE(t.blocked("c", t0 + std::chrono::seconds(4)));
  EXPECT_TRUE(t.blocked("f", t0 + std::chrono::seconds(4)));
}

// Maps a request to the action it performs, or to nothing when it needs no audit line. Method and
// path both matter: DELETE on a pod is an action, while DELETE on its logs path is none. A patch
// is exempt when dryRun is the boolean true. The string "true" or a body that is not JSON still
// counts as a real patch, so doubtful input falls on the strict side.
TEST(Actions, WhatEachRequestAsksFor) {
  struct Case {
    std::string method, target, body;
    std::optional<std::string> action, target_;
    // True unless a case says otherwise. The context switch is the exception: it is an action with
    // an audit line but stays allowed in read-only mode.
    bool refusedReadOnly = true;
  } cases[] = {
      {"GET", "/api/pods", "", std::nullopt, std::nullopt},
      {"DELETE", "/api/pod/shop/web-1", "", "delete", "pod shop/web-1"},
      {"DELETE", "/api/pod/shop/web-1/", "", "delete", "pod shop/web-1"},
      {"DELETE", "/api/pod/shop/web-1/logs", "", std::nullopt, std::nullopt},
      {"GET", "/api/pod/shop/web-1/yaml", "", std::nullopt, std::nullopt},
      {"DELETE", "/api/namespace/dev/cleanse", "", "cleanse", "namespace dev"},
      {"GET", "/api/namespace/dev/cleanse", "", std::nullopt, std::nullopt},
      {"GET", "/api/shell?ns=shop&pod=web-1&container=app", "", "shell",
       "pod shop/web-1 container app"},
      {"GET", "/api/portforward", "", std::nullopt, std::nullopt},
      {"POST", "/api/portforward", R"({"namespace":"shop","pod":"web-1","podPort":8080})",
       "port-forward start", "pod shop/web-1:8080"},
      {"DELETE", "/api/portforward/shop/web-1/8080", "", "port-forward stop",
       "port-forward shop/web-1/8080"},
      {"POST", "/api/owner/shop/Deployment/web/patch", R"({"requests":{"cpu":"1"}})", "patch",
       "Deployment shop/web"},
      {"POST", "/api/owner/shop/Deployment/web/patch", R"({"dryRun":true})", std::nullopt,
       std::nullopt},
      {"POST", "/api/owner/shop/Deployment/web/patch", R"({"dryRun":"true"})", "patch",
       "Deployment shop/web"},
      {"POST", "/api/owner/shop/Deployment/web/patch", "not json", "patch", "Deployment shop/web"},
      {"POST", "/api/probe", R"({"namespace":"shop","pod":"web-1","port":80})", "probe",
       "pod shop/web-1:80"},
      {"POST", "/api/loadtest", "", "load test", "pod /"},
      {"POST", "/api/contexts/switch", R"({"context":"prod"})", "context switch", "context prod",
       false},
      {"GET", "/api/contexts", "", std::nullopt, std::nullopt},
      {"POST", "/api/sre/proposals/p-1/approve", "{}", "sre approve", "proposal p-1"},
      {"POST", "/api/sre/proposals/p-1/reject", "{}", "sre reject", "proposal p-1"},
      {"GET", "/api/sre/proposals/p-1", "", std::nullopt, std::nullopt},
      {"POST", "/api/sre/policy/pause", "", "sre pause", "policy"},
      {"POST", "/api/sre/policy/resume", "", "sre resume", "policy"},
      {"POST", "/api/gemini", "{}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = actionOf(request(c.method, c.target, c.body));
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // A mismatch must stop here, because the lines below dereference both optionals.
    ASSERT_EQ(a.has_value(), c.action.has_value());
    if (!a) continue;
    EXPECT_EQ(a->name, *c.action);
    EXPECT_EQ(a->target, *c.target_);
    EXPECT_EQ(a->refusedReadOnly, c.refusedReadOnly);
  }
}

// The wrapper: login, read-only and the audit log in front of a handler that records
// whether it ran.
struct Guarded {
  // The rules are taken by value, so a test can go on changing its own copy. The context callback
  // is filled in here, and its answer appears in the audit lines as sim.
  explicit Guarded(AccessRules rules) {
    rules.currentContext = [] { return std::string("sim"); };
    h = guardAccess(
        [this](http::Request& r, http::ResponseWriter& w) {
          // The counter belongs to this object through the captured pointer, so a copied Guarded
          // would still count into the original.
          ++ran;
          // One path fails on purpose, which lets the audit test see a 500 and its error text from
          // a handler that did run.
          if (r.path == "/api/pod/shop/gone") return writeError(w, 500, "pods \"gone\" not found");
          writeJSON(w, 200, json::Value(json::Object{{"ok", true}}));
        },
        std::move(rules));
  }
  // Each call gets a fresh writer, but the handler is reused, so failed logins add up across calls
  // to the same Guarded.
  Writer serve(http::Request r) {
    Writer w;
    h(r, w);
    return w;
  }
  http::Handler h;
  int ran = 0;
};

// Runs the same routes through both modes and five login states, and derives the expected status
// by rule instead of listing every combination.
TEST(Guard, RoutesByModeAndLogin) {
  enum Login { None, Missing, Wrong, BearerOk, CookieOk };
  struct Route {
    std::string method, target, body;
    int status;     // with the login passed and read-only off
    bool writes;    // refused in read-only mode
  } routes[] = {
      {"GET", "/api/pods", "", 200, false},
      {"GET", "/", "", 200, false},
      {"DELETE", "/api/pod/shop/web-1", "", 200, true},
      {"DELETE", "/api/namespace/dev/cleanse", "", 200, true},
      {"GET", "/api/shell?ns=shop&pod=web-1", "", 200, true},
      {"POST", "/api/portforward", R"({"namespace":"shop","pod":"w","podPort":80})", 200, true},
      {"DELETE", "/api/portforward/x", "", 200, true},
      {"POST", "/api/owner/shop/Deployment/web/patch", R"({"limits":{"cpu":"1"}})", 200, true},
      {"POST", "/api/owner/shop/Deployment/web/patch", R"({"dryRun":true})", 200, false},
      {"POST", "/api/probe", "{}", 200, true},
      {"POST", "/api/loadtest", "{}", 200, true},
      {"POST", "/api/contexts/switch", R"({"context":"sim"})", 200, false},
      {"POST", "/api/sre/proposals/1/approve", "{}", 200, true},
      {"POST", "/api/sre/policy/resume", "", 200, true},
      {"POST", "/api/gemini", "{}", 200, false},
  };
  for (bool readOnly : {false, true}) {
    for (Login login : {None, Missing, Wrong, BearerOk, CookieOk}) {
      AccessRules rules;
      rules.readOnly = readOnly;
      if (login != None) rules.token = kToken;
      // A new guard for each combination keeps the throttle out of the way: the Wrong state sends
      // 15 bad tokens, which stays below the limit of 20 and so gives 401 and not 429.
      Guarded g(std::move(rules));
      for (const auto& rt : routes) {
        auto r = request(rt.method, rt.target, rt.body);
        if (login == Wrong) r.headers.set("Authorization", "Bearer nope");
        if (login == BearerOk) r.headers.set("Authorization", std::string("Bearer ") + kToken);
        if (login == CookieOk) {
          // The cookie must hold the derived session value. The extra x=1 in front makes sure the
          // right cookie is picked from several.
          r.headers.set("Cookie", std::string("x=1; bf_session=") + sessionValue(kToken));
        }
        const bool loggedIn = login == None || login == BearerOk || login == CookieOk;
        // Login is judged before read-only mode, so a caller who is not logged in gets 401 even
        // for a write and learns nothing about the mode.
        int want = !loggedIn ? 401 : (readOnly && rt.writes ? 403 : rt.status);
        const int before = g.ran;
        Writer w = g.serve(r);
        SCOPED_TRACE(rt.method + " " + rt.target + " " + rt.body + " readOnly=" +
                     std::to_string(readOnly) + " login=" + std::to_string(login));
        EXPECT_EQ(w.status, want) << w.body;
        // The count is compared with its value before the request, since one Guarded serves the
        // whole route table.
        EXPECT_EQ(g.ran - before, want == rt.status ? 1 : 0) << "the handler ran where refused";
        if (want == 403) {
          EXPECT_TRUE(w.body.find("\"read-only mode: ") != std::string::npos) << w.body;
        }
        // API callers get a JSON error that tells a wrong token from a missing one, while the page
        // itself answers with a login form.
        if (want == 401 && rt.target.starts_with("/api/")) {
          EXPECT_EQ(json::parse(w.body)->operator[]("error").asString(),
                    login == Wrong ? "wrong token" : "login required");
        }
        if (want == 401 && rt.target == "/") {
          EXPECT_NE(w.body.find("<form"), std::string::npos);
          EXPECT_FALSE(w.h.has("Set-Cookie"));
        }
        EXPECT_EQ(w.body.find(kToken), std::string::npos);
      }
    }
  }
}

// A token in a page address is traded for a cookie: the guard answers 303 to the same address
// without the token, so it does not remain in the address bar. The other parameters keep their
// order.
TEST(Guard, TokenInThePageAddressSetsTheCookieAndRedirects) {
  AccessRules rules;
  rules.token = kToken;
  Guarded g(std::move(rules));
  struct Case {
    std::string target;
    std::string proto;
    int status;
    std::string location;
    bool secure;
  } cases[] = {
      {std::string("/?token=") + kToken, "", 303, "/", false},
      {std::string("/?view=pods&token=") + kToken + "&x=1", "https", 303, "/?view=pods&x=1", true},
      {"/?token=wrong", "", 401, "", false},
      {std::string("/api/pods?token=") + kToken, "", 401, "", false},  // not on the API
  };
  for (const auto& c : cases) {
    auto r = request("GET", c.target);
    // The forwarded protocol is what decides the Secure attribute here. With https it must be set,
    // and without the header it must be absent.
    if (!c.proto.empty()) r.headers.set("X-Forwarded-Proto", c.proto);
    Writer w = g.serve(r);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.h.get("Location"), c.location);
    EXPECT_EQ(w.body.find(kToken), std::string::npos);
    if (c.status != 303) {
      EXPECT_FALSE(w.h.has("Set-Cookie"));
      continue;
    }
    const std::string cookie = w.h.get("Set-Cookie");
    EXPECT_EQ(cookie.find(kToken), std::string::npos);
    // The header is cut at the first semicolon to separate the name and value from the attributes
    // before it is parsed as a request cookie.
    EXPECT_EQ(cookieValue(cookie.substr(0, cookie.find(';')), kLoginCookie), sessionValue(kToken));
    for (const char* attr : {"; Path=/", "; HttpOnly", "; SameSite=Strict"}) {
      EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
    }
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
  }
  // Redirects and refusals are both answered by the guard, so the wrapped handler must not have
  // run at all.
  EXPECT_EQ(g.ran, 0);
}

TEST(Guard, TwentyWrongTokensSlowTheAddressDown) {
  AccessRules rules;
  rules.token = kToken;
  Guarded g(std::move(rules));
  auto withBearer = [](std::string token, std::string addr) {
    auto r = request("GET", "/api/pods");
    r.headers.set("Authorization", "Bearer " + token);
    r.remoteAddr = addr;
    return r;
  };
  // The twentieth wrong token still gets 401. The block takes effect with the request after it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(g.serve(withBearer("guess", "10.0.0.9:1")).status, 401);
  // Even the right token waits now, from that address only.
  Writer w = g.serve(withBearer(kToken, "10.0.0.9:2"));
  // The port differs from the failed requests, 2 instead of 1, so this also shows that failures
  // are counted per host and not per connection.
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.h.get("Retry-After"), "60");
  EXPECT_EQ(g.serve(withBearer(kToken, "10.0.0.10:1")).status, 200);
  // No token at all is not a guess.
  auto bare = request("GET", "/api/pods");
  bare.remoteAddr = "10.0.0.11:1";
  // Thirty is above the limit on purpose: if missing tokens were counted, the correct token
  // afterwards would be answered with 429.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(g.serve(bare).status, 401);
  EXPECT_EQ(g.serve(withBearer(kToken, "10.0.0.11:1")).status, 200);
}

// An action writes two lines, one before the handler runs and one with its result. A refused
// action writes one line, and a plain read writes none. The attempt line leaves a trace even if
// the handler never returns.
TEST(Guard, AuditLinesForActionsAndRefusals) {
  const std::string path = tempPath("audit");
  ::unlink(path.c_str());
  auto opened = AuditLog::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // Shared ownership, because the full and the read-only guard write to the same log and the order
  // of lines in the file is part of the test.
  std::shared_ptr<AuditLog> log = std::move(*opened);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AccessRules full;
  full.token = kToken;
  full.audit = log;
  // Passed by copy, not moved, since the read-only rules are made from the same object further
  // down.
  Guarded g(full);
  auto authed = [](http::Request r) {
    r.headers.set("Authorization", std::string("Bearer ") + kToken);
    return r;
  };
  EXPECT_EQ(g.serve(authed(request("DELETE", "/api/pod/shop/web-1"))).status, 200);
  EXPECT_EQ(g.serve(authed(request("DELETE", "/api/pod/shop/gone"))).status, 500);
  EXPECT_EQ(g.serve(authed(request("GET", "/api/pods"))).status, 200);  // reads: no line
  EXPECT_EQ(g.serve(request("DELETE", "/api/pod/shop/web-2")).status, 401);
  AccessRules ro = full;
  ro.readOnly = true;
  Guarded r(ro);
  EXPECT_EQ(r.serve(authed(request("POST", "/api/probe", "{}"))).status, 403);

  auto got = lines(path);
  // Two lines each for the successful and the failed delete, one for the missing login and one for
  // the read-only refusal: 2 + 2 + 1 + 1 = 6. The pod listing adds none.
  ASSERT_EQ(got.size(), 6u);
  struct Want {
    std::string action, target, stage;
    int status;
    std::string error;
  } want[] = {
      {"delete", "pod shop/web-1", "attempt", 0, ""},
      {"delete", "pod shop/web-1", "done", 200, ""},
      {"delete", "pod shop/gone", "attempt", 0, ""},
      {"delete", "pod shop/gone", "done", 500, "pods \"gone\" not found"},
      {"delete", "pod shop/web-2", "refused", 401, "login required"},
      {"probe", "pod /", "refused", 403, "read-only mode: probe is not allowed"},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& l = got[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(l["action"].asString(), want[i].action);
    EXPECT_EQ(l["target"].asString(), want[i].target);
    EXPECT_EQ(l["stage"].asString(), want[i].stage);
    // Attempt lines have no result yet, so a null status is read as 0 and a null error as empty
    // text to fit the table.
    EXPECT_EQ(l["status"].isNull() ? 0 : l["status"].asInt(), want[i].status);
    EXPECT_EQ(l["error"].isNull() ? "" : l["error"].asString(), want[i].error);
    EXPECT_EQ(l["peer"].asString(), "127.0.0.1:40000");
    EXPECT_EQ(l["context"].asString(), "sim");
    EXPECT_TRUE(l["time"].asString().ends_with("Z"));
  }
  std::ifstream f(path);
  std::stringstream all;
  all << f.rdbuf();
  // The raw file is searched, not the parsed members, so a token in any part of a line would be
  // found.
  EXPECT_EQ(all.str().find(kToken), std::string::npos);

  // Appending: a second opening keeps what is there.
  { auto again = AuditLog::open(path); ASSERT_TRUE(again.ok()); }
  EXPECT_EQ(lines(path).size(), 6u);
  ::unlink(path.c_str());
}

// An action that cannot be recorded must not happen. The attempt line is written first, and its
// failure turns the request into a 500 before the handler is called.
TEST(Guard, AnUnwritableAuditLogStopsTheAction) {
  // On Linux this device opens normally and fails writes as if the disk were full. Where it is
  // missing the test is skipped.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto opened = AuditLog::open("/dev/full");
  ASSERT_TRUE(opened.ok());
  AccessRules rules;
  rules.audit = std::move(*opened);
  Guarded g(rules);
  for (const char* target : {"/api/pod/shop/web-1"}) {
    Writer w = g.serve(request("DELETE", target));
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(json::parse(w.body)->operator[]("error").asString(), "audit log unavailable");
  }
  rules.readOnly = true;
  Guarded ro(rules);
  // Refusals need a line as well, so this gives 500 where a working log would have given 403.
  EXPECT_EQ(ro.serve(request("POST", "/api/loadtest", "{}")).status, 500);
  // Reads need no line and still work.
  EXPECT_EQ(g.serve(request("GET", "/api/pods")).status, 200);
  // Summed over both guards, just the GET reached a handler, so neither action slipped through.
  EXPECT_EQ(g.ran + ro.ran, 1);
}

TEST(Guard, AccessRouteTellsThePageWhatItMayOffer) {
  for (bool readOnly : {false, true}) {
    AccessRules rules;
    rules.readOnly = readOnly;
    Guarded g(rules);
    // The guard answers this route itself, as the wrapped handler would return an object with ok
    // and no readOnly member.
    Writer w = g.serve(request("GET", "/api/access"));
    ASSERT_EQ(w.status, 200);
    auto v = json::parse(w.body);
    EXPECT_EQ((*v)["readOnly"].asBool(), readOnly);
    // No token is configured in these rules, so the page is told that there is no login.
    EXPECT_FALSE((*v)["login"].asBool());
  }
}

TEST(Flags, BooleanSwitch) {
  // The last member marks a switch that may stand without a value. The addr flag leaves it unset
  // and takes the next argument as its value.
  const std::vector<FlagSpec> specs = {{"read-only", "false", "look only", false, true},
                                       {"addr", "x", "listen `address`"}};
  struct Case {
    std::vector<std::string> args;
    std::string value, addr;
    // -1 means that parsing succeeded and the program should go on. The unreadable boolean gives
    // 2, and the values are then not looked at.
    int exit;
  } cases[] = {
      {{}, "false", "x", -1},
      {{"-read-only"}, "true", "x", -1},
      {{"--read-only", "-addr", "y"}, "true", "y", -1},
      {{"-read-only", "positional"}, "true", "x", -1},
      {{"-read-only=false"}, "false", "x", -1},
      {{"-read-only=1"}, "true", "x", -1},
      {{"-read-only=maybe"}, "", "", 2},
  };
  for (const auto& c : cases) {
    auto r = parseFlags("bf", specs, c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    if (c.exit >= 0) continue;
    // Accepted spellings are normalised, so =1 is stored as true. The word after a bare switch
    // stays a positional argument and is not taken as its value.
    EXPECT_EQ(r.values["read-only"], c.value);
    EXPECT_EQ(r.values["addr"], c.addr);
  }
  const std::string usage = flagUsage("bf", specs);
  EXPECT_NE(usage.find("  -read-only\n"), std::string::npos) << usage;
  // A switch is listed without a value placeholder, and its false default is not printed.
  EXPECT_EQ(usage.find("(default \"false\")"), std::string::npos) << usage;
}

}  // namespace
}  // namespace bf::core
