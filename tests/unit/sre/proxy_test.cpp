// The proxy's address building and its one upstream call, against a loopback stand-in.
#include "sre/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../client/tiny_server.h"

namespace bf::sre {
namespace {

using bf::testing::SeenRequest;
using bf::testing::TinyServer;
using namespace std::chrono_literals;

TEST(SreProxyAddress, BaseQueryAndSegments) {
  EXPECT_EQ(trimBaseURL("http://cp:8080//"), "http://cp:8080");
  EXPECT_EQ(trimBaseURL("http://cp/base/"), "http://cp/base");
  EXPECT_EQ(trimBaseURL("///"), "");

  // Keys sorted, values query-escaped: a value cannot add parameters of its own.
  EXPECT_EQ(encodeQuery({{"tenantId", "t 1"}, {"status", "open&x=1"}}),
            "status=open%26x%3D1&tenantId=t+1");
  EXPECT_EQ(upstreamURL("http://cp", "/api/v1/stats", {}), "http://cp/api/v1/stats");
  EXPECT_EQ(upstreamURL("http://cp", "/api/v1/stats", {{"tenantId", "acme"}}),
            "http://cp/api/v1/stats?tenantId=acme");

  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"inc-1", "inc-1"},       {"a b", "a%20b"},         {"a?b", "a%3Fb"},
      {"a/b", "a%2Fb"},         {"a#b", "a%23b"},         {"..", "%2E%2E"},
      {".", "%2E"},             {"a%2F", "a%252F"},       {"ü", "%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeSegment(c.id), c.want) << c.id;
}

TEST(SreProxyAddress, ItemPaths) {
  const std::string pre = "/api/sre/incidents/";
  auto ok = splitItemPath("/api/sre/incidents/inc 1/diagnose", pre);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "inc 1");
  EXPECT_EQ(ok->action, "diagnose");
  // The action may be empty (then no route takes it); everything else must be two parts.
  EXPECT_TRUE(splitItemPath("/api/sre/incidents/x/", pre));
  for (const char* bad : {"/api/sre/incidents/", "/api/sre/incidents/x", "/api/sre/incidents//a",
                          "/api/sre/incidents/x/diagnose/", "/api/sre/incidents/x/a/b",
                          "/api/sre/proposals/x/approve"}) {
    EXPECT_FALSE(splitItemPath(bad, pre)) << bad;
  }
}

TEST(SreProxyAddress, Redaction) {
  EXPECT_EQ(redactURL("https://ops:s3cret@cp.example:8443/x?y"),
            "https://ops:xxxxx@cp.example:8443/x?y");
  EXPECT_EQ(redactURL("https://ops@cp.example"), "https://ops@cp.example");
  EXPECT_EQ(redactURL("http://cp/a@b"), "http://cp/a@b");
  EXPECT_EQ(redactURL("not a url"), "not a url");
}

TEST(SreProxy, ConfiguredOnlyWithAllThree) {
  EXPECT_TRUE(SreProxy("http://cp//", "tok", " acme \n").configured());
  EXPECT_EQ(SreProxy("http://cp//", "tok", " acme \n").baseURL(), "http://cp");
  EXPECT_EQ(SreProxy("http://cp//", "tok", " acme \n").tenantID(), "acme");
  EXPECT_FALSE(SreProxy("", "tok", "acme").configured());
  EXPECT_FALSE(SreProxy("/", "tok", "acme").configured());
  EXPECT_FALSE(SreProxy("http://cp", "", "acme").configured());
  EXPECT_FALSE(SreProxy("http://cp", "tok", "  ").configured());
}

TEST(SreProxy, CallSendsTokenAndJsonBodyAndPassesStatusBack) {
  TinyServer srv([](const SeenRequest&) {
    return TinyServer::answer(409, "Conflict", R"({"error":"already decided"})");
  });
  // The token is used exactly as configured, spaces included.
  SreProxy p(srv.url() + "/", " tok en", "acme");
  auto up = p.call(Context::background(), "POST", "/api/v1/proposals/p1/approve",
                   {{"tenantId", "acme"}}, std::string(R"({"why":1})"));
  ASSERT_TRUE(up.ok()) << up.error().text;
  EXPECT_EQ(up->status, 409);
  EXPECT_EQ(up->body, R"({"error":"already decided"})");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/proposals/p1/approve?tenantId=acme");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer  tok en");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"why":1})");

  // Without a body: no content type, and a POST still says its length is 0.
  ASSERT_TRUE(p.call(Context::background(), "POST", "/api/v1/policy/pause", {}, std::nullopt).ok());
  seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("content-type"), "");
  EXPECT_EQ(seen[1].header("content-length"), "0");
}

TEST(SreProxy, AnswerOverOneMebibyteFails) {
  const std::string big(kMaxAnswerBytes + 4096, 'x');
  TinyServer srv([&](const SeenRequest& q) {
    if (q.target.rfind("/api/v1/stats", 0) == 0) {
      return TinyServer::answer(200, "OK", big.substr(0, kMaxAnswerBytes));
    }
    // No length told: only the bound ends the read.
    return "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + big;
  });
  SreProxy p(srv.url(), "tok", "acme");
  auto up = p.call(Context::background(), "GET", "/api/v1/audit", {}, std::nullopt);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().text,
            "Get \"" + srv.url() + "/api/v1/audit\": response body exceeds 1048576 bytes");
  auto fits = p.call(Context::background(), "GET", "/api/v1/stats", {}, std::nullopt);
  ASSERT_TRUE(fits.ok()) << fits.error().text;
  EXPECT_EQ(fits->body.size(), kMaxAnswerBytes);
}

// A control plane that echoes what it was sent hands the token back: it never reaches
// the page, wherever in the body it stands.
TEST(SreProxy, TokenInTheAnswerIsRedacted) {
  TinyServer srv([](const SeenRequest& q) {
    return TinyServer::answer(200, "OK", "{\"seen\":\"" + q.header("authorization") + "\"}");
  });
  SreProxy p(srv.url(), "s3cret-admin-token", "acme");
  auto up = p.call(Context::background(), "GET", "/api/v1/stats", {}, std::nullopt);
  ASSERT_TRUE(up.ok()) << up.error().text;
  EXPECT_EQ(up->body, "{\"seen\":\"Bearer [redacted]\"}");

  struct Case {
    std::string text, secret, want;
  } cases[] = {
      {"tok tok", "tok", "[redacted] [redacted]"},
      {"tototok", "tok", "toto[redacted]"},
      {"aaaa", "aa", "[redacted][redacted]"},
      {"", "tok", ""},
      {"nothing here", "tok", "nothing here"},
      {"unchanged", "", "unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecret(c.text, c.secret), c.want) << c.text;
}

// The browser's decision body loses every spelling of a tenant member and keeps the
// rest; a body with nothing to remove goes on byte for byte.
TEST(SreProxy, DecisionBodyNamesNoTenant) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"tenantId":"evil"})", "{}"},
      {R"({"reason":"r","TENANTID":"evil","tenantid":"e2"})", R"({"reason":"r"})"},
      {R"({"tenant\u0049d":"evil","n":1})", R"({"n":1})"},
      {R"({"tenantId":"a","tenantId":"b"})", "{}"},
      {R"({ "reason" : "kept as sent", "nested": {"tenantId": "x"} })",
       R"({ "reason" : "kept as sent", "nested": {"tenantId": "x"} })"},
      {"", ""},
      {"  ", "  "},
  };
  for (const auto& c : cases) {
    auto r = withoutTenant(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.body;
  }
  EXPECT_EQ(withoutTenant("[1]").error().text, "the body must be a JSON object");
  EXPECT_EQ(withoutTenant("null").error().text, "the body must be a JSON object");
  EXPECT_FALSE(withoutTenant(R"({"tenantId":)").ok());
}

TEST(SreProxy, BrokenBodyKeepsWhatArrived) {
  // Promises 100 bytes and sends 7: the read breaks off at the time-out.
  TinyServer srv([](const SeenRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  });
  SreProxy p(srv.url(), "tok", "acme", 500ms);
  auto up = p.call(Context::background(), "GET", "/api/v1/stats", {}, std::nullopt);
  ASSERT_TRUE(up.ok()) << up.error().text;
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->body, "partial");
}

TEST(SreProxy, RedirectIsNotFollowed) {
  TinyServer srv([](const SeenRequest&) {
    return std::string(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/steal\r\nContent-Length: 2\r\n\r\n{}");
  });
  SreProxy p(srv.url(), "tok", "acme");
  auto up = p.call(Context::background(), "GET", "/api/v1/stats", {}, std::nullopt);
  ASSERT_TRUE(up.ok()) << up.error().text;
  EXPECT_EQ(up->status, 302);
  EXPECT_EQ(srv.seen().size(), 1u);
}

TEST(SreProxy, TransportFailures) {
  // A port nobody listens on: bind one, note it, close it.
  int port;
  {
    TinyServer gone([](const SeenRequest&) { return std::string(); });
    port = gone.port();
  }
  struct Case {
    std::string base, token;
    std::string wantPrefix;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port), "tok",
       "Get \"http://127.0.0.1:" + std::to_string(port) + "/api/v1/stats?tenantId=acme\": "},
      {"file:///etc", "tok", "Get \"file:///etc/api/v1/stats?tenantId=acme\": unsupported protocol "
                             "scheme \"file\""},
      {"cp.example:80", "tok", "Get \"cp.example:80/api/v1/stats?tenantId=acme\": unsupported"},
      {"http://ops:pw@127.0.0.1:" + std::to_string(port), "tok",
       "Get \"http://ops:xxxxx@127.0.0.1:"},
      {"http://127.0.0.1:" + std::to_string(port), "tok\r\nX-Evil: 1",
       "Get \"http://127.0.0.1:" + std::to_string(port) +
           "/api/v1/stats?tenantId=acme\": invalid header field value for Authorization"},
  };
  for (const auto& c : cases) {
    SreProxy p(c.base, c.token, "acme");
    auto up = p.call(Context::background(), "GET", "/api/v1/stats", {{"tenantId", "acme"}},
                     std::nullopt);
    ASSERT_FALSE(up.ok()) << c.base;
    EXPECT_EQ(up.error().text.rfind(c.wantPrefix, 0), 0u) << up.error().text;
    EXPECT_EQ(up.error().text.find("pw"), std::string::npos) << up.error().text;
  }
}

TEST(SreProxy, SlowUpstreamEndsAtTheTimeOut) {
  TinyServer srv([](const SeenRequest&) {
    std::this_thread::sleep_for(1500ms);
    return TinyServer::answer(200, "OK", "{}");
  });
  SreProxy p(srv.url(), "tok", "acme", 200ms);
  auto up = p.call(Context::background(), "GET", "/api/v1/stats", {}, std::nullopt);
  ASSERT_FALSE(up.ok());
  EXPECT_NE(up.error().text.find("timed out"), std::string::npos) << up.error().text;
}

}  // namespace
}  // namespace bf::sre
