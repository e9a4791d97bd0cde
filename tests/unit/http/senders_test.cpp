/*
 * Covers the checks that decide who may talk to a server: whether an address is loopback, whether
 * a listen address resolves to loopback, and whether a request comes from another site. Each is
 * called directly on strings or on a request that holds nothing but headers.
 */
#include "platform/http/senders.h"

#include <gtest/gtest.h>

namespace bf::http {
namespace {

// Loopback is an address, never a name that looks like one.
TEST(Senders, LoopbackAddresses) {
  struct Case {
    std::string ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:2", true},
      {"127.evil", false},
      {"127.0.0.1.nip.io", false},
      {"localhost", false},  // a name: resolve it first
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
      {"", false},
      {"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackIp(c.ip), c.loopback) << c.ip;
}

// A listen address is loopback by what it resolves to. (Only literals and /etc/hosts
// names here: a test makes no DNS query.)
TEST(Senders, ListenAddressesByResolution) {
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8089", true}, {"127.9.9.9:0", true},  {"[::1]:8089", true},
      {"localhost:8089", true}, {"0.0.0.0:8089", false}, {"[::]:8089", false},
      {":8089", false},         {"192.0.2.7:8089", false}, {"[::ffff:127.0.0.1]:1", true},
  };
  // An empty host and the wildcard addresses accept outside traffic, so they are not loopback.
  for (const auto& c : cases) {
    auto r = listensOnLoopback(c.addr);
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().text;
    EXPECT_EQ(*r, c.loopback) << c.addr;
  }
  // Without a colon there is no port, which is an error and not a plain "no".
  EXPECT_FALSE(listensOnLoopback("8089").ok());
}

TEST(Senders, CrossSiteAndMediaType) {
  auto req = [](std::vector<std::pair<std::string, std::string>> h) {
    Request r;
    for (auto& [k, v] : h) r.headers.add(k, v);
    return r;
  };
  EXPECT_FALSE(crossSite(req({{"Host", "127.0.0.1:8089"}})));
  EXPECT_FALSE(crossSite(req({{"Host", "127.0.0.1:8089"}, {"Origin", "http://127.0.0.1:8089"}})));
  EXPECT_FALSE(crossSite(req({{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}})));
  // Same host, but port 9 instead of 8089 makes it another origin.
  EXPECT_TRUE(crossSite(req({{"Host", "127.0.0.1:8089"}, {"Origin", "http://127.0.0.1:9"}})));
  EXPECT_TRUE(crossSite(req({{"Host", "127.0.0.1:8089"}, {"Origin", "null"}})));
  // With no Host there is nothing to compare the Origin with, so it counts as foreign.
  EXPECT_TRUE(crossSite(req({{"Origin", "http://127.0.0.1"}})));
  // Even same-site is refused, in any letter case.
  EXPECT_TRUE(crossSite(req({{"Host", "localhost"}, {"Sec-Fetch-Site", "Same-Site"}})));
  EXPECT_EQ(mediaType("Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(mediaType("text/plain"), "text/plain");
}

}  // namespace
}  // namespace bf::http
