/*
 * Exercises the rules that decide which HTTP requests get served. A listen address plus optional
 * host names becomes one SenderRules value, which is then applied either to a single Host header
 * or to a whole request, where the Origin, Sec-Fetch-Site and body type also count. Requests are
 * built in memory by a small helper. The tests are mostly tables with one row per shape and the
 * wanted answer, so a new case is usually a new row.
 */
#include "core/senders.h"

#include <gtest/gtest.h>

namespace bf::core {
namespace {

TEST(Senders, LoopbackListenAddresses) {
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8088", true},  {"127.3.4.5:1", true},    {"localhost:8088", true},
      {"[::1]:8088", true},      {"::1:8088", true},       {":8088", false},
      {"0.0.0.0:8088", false},   {"[::]:8088", false},     {"10.0.0.5:8088", false},
      {"127.0.0.1.nip.io:80", false}, {"8088", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackListen(c.addr), c.loopback) << c.addr;
}

TEST(Senders, HostAllowList) {
  std::string warning;
  SenderRules loop = senderRules("127.0.0.1:8088", {}, &warning);
  EXPECT_TRUE(warning.empty());
  // Given names are matched without case and without their port: "Dash.Example:443" also admits
  // "DASH.example:8443". Loopback names keep passing next to them. The warning pointer may be null
  // when the caller doesn't want the text.
  SenderRules tunnel = senderRules("127.0.0.1:8088", {"Dash.Example:443", "10.1.2.3"}, nullptr);
  struct Case {
    std::string host;
    bool loopback, tunnel;
  } cases[] = {
      {"localhost", true, true},
      {"localhost:8088", true, true},
      {"LOCALHOST.:8088", true, true},
      {"127.0.0.1:8088", true, true},
      {"127.255.0.9", true, true},
      {"[::1]:8088", true, true},
      {"[::1]", true, true},
      {"attacker.example", false, false},
      {"attacker.example:8088", false, false},
      {"localhost.attacker.example", false, false},
      {"127.0.0.1.nip.io:8088", false, false},
      {"128.0.0.1", false, false},
      {"127.0.0.256", false, false},
      {"127.1", false, false},
      {"0x7f.0.0.1", false, false},
      {"[::2]:8088", false, false},
      {"localhost:80x", false, false},
      {"localhost@attacker.example", false, false},
      {"", false, false},
      {"dash.example", false, true},
      {"DASH.example:8443", false, true},
      {"10.1.2.3:8088", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostAllowed(loop, c.host), c.loopback) << c.host;
    EXPECT_EQ(hostAllowed(tunnel, c.host), c.tunnel) << c.host;
  }

  // Beyond loopback with no names given every Host passes, with one warning line.
  SenderRules open = senderRules(":8088", {}, &warning);
  EXPECT_TRUE(open.anyHost);
  EXPECT_TRUE(hostAllowed(open, "attacker.example"));
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
  EXPECT_TRUE(warning.starts_with("warning: ")) << warning;
  // With names given, only those (and loopback) pass there too.
  warning.clear();
  SenderRules named = senderRules("0.0.0.0:8088", {"dash.example"}, &warning);
  EXPECT_FALSE(named.anyHost);
  EXPECT_TRUE(warning.empty());
  EXPECT_FALSE(hostAllowed(named, "attacker.example"));
  EXPECT_TRUE(hostAllowed(named, "dash.example"));
}

// Headers are added in the order given and none is filled in by default, so a row without a Host
// really tests a request without one.
http::Request request(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  r.body = std::move(body);
  return r;
}

// Status 403 means the sender is refused and 415 means the body is not declared as JSON. The Host
// is checked for pages as well as for the API, while a cross-site load of "/" is still served so
// that links to the page work. A body needs application/json, parameters allowed; a POST without a
// body needs no content type.
TEST(Senders, RefusesCrossSiteAndNonJsonBodies) {
  SenderRules rules = senderRules("127.0.0.1:8088", {"dash.example"}, nullptr);
  const std::string host = "127.0.0.1:8088";
  const std::string json = "{\"context\":\"prod\"}";
  struct Case {
    std::string what, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;  // 0: served
  } cases[] = {
      {"curl without Origin", "POST", "/api/contexts/switch",
       {{"Host", host}, {"Content-Type", "application/json"}}, json, 0},
      {"the page itself", "POST", "/api/contexts/switch",
       {{"Host", host},
        {"Origin", "http://127.0.0.1:8088"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Content-Type", "application/json; charset=utf-8"}},
       json, 0},
      {"typed address", "GET", "/api/pods", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, "", 0},
      {"rebound host", "GET", "/api/pods", {{"Host", "attacker.example:8088"}}, "", 403},
      {"rebound page", "GET", "/", {{"Host", "attacker.example"}}, "", 403},
      {"no host", "GET", "/api/pods", {}, "", 403},
      {"cross-site fetch", "POST", "/api/contexts/switch",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}},
       json, 403},
      {"same-site fetch", "DELETE", "/api/pod/shop/web-1", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}},
       "", 403},
      {"foreign origin", "POST", "/api/portforward",
       {{"Host", host}, {"Origin", "https://evil.example"}, {"Content-Type", "application/json"}},
       json, 403},
      {"origin on another port", "GET", "/api/shell",
       {{"Host", host}, {"Origin", "http://127.0.0.1:9999"}}, "", 403},
      {"opaque origin", "GET", "/api/shell", {{"Host", host}, {"Origin", "null"}}, "", 403},
      {"origin with default port", "GET", "/api/pods",
       {{"Host", "localhost:80"}, {"Origin", "http://localhost"}}, "", 0},
      {"tunnel over https", "GET", "/api/pods",
       {{"Host", "dash.example"}, {"Origin", "https://dash.example"}}, "", 0},
      {"cross-site page load", "GET", "/", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, "", 0},
      {"text/plain body", "POST", "/api/owner/shop/web-1",
       {{"Host", host}, {"Content-Type", "text/plain"}}, json, 415},
      {"form body", "POST", "/api/contexts/switch",
       {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}}, json, 415},
      {"multipart body", "POST", "/api/portforward",
       {{"Host", host}, {"Content-Type", "multipart/form-data; boundary=x"}}, json, 415},
      {"no content type", "POST", "/api/portforward", {{"Host", host}}, json, 415},
      {"json lookalike", "POST", "/api/portforward",
       {{"Host", host}, {"Content-Type", "application/jsonp"}}, json, 415},
      {"bodiless POST", "POST", "/api/pod/shop/web-1/delete", {{"Host", host}}, "", 0},
  };
  for (const auto& c : cases) {
    // checkSender returns nothing when the request may go on, which the table writes as status 0.
    auto refusal = checkSender(rules, request(c.method, c.path, c.headers, c.body));
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what;
  }
}

}  // namespace
}  // namespace bf::core
