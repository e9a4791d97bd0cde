/*
 * Checks the probing helpers from the arithmetic up to real connections over loopback. The first
 * tests feed fixed numbers and texts to the rounding, statistics, error and request functions and
 * compare exact results. The later ones run probeOnce and waitLocalPort against small servers
 * started inside the test, and use closedPort for an address where nothing listens. Each test
 * builds its own data and servers, so none depends on another having run.
 */
#include "traffic/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../client/tiny_server.h"

namespace bf::traffic {
namespace {

TEST(Probe, Rounding) {
  EXPECT_EQ(usToMs(1125), 1.13);  // 1.125 with the half away from zero
  EXPECT_EQ(usToMs(0), 0);
  EXPECT_EQ(usToMs(4), 0);  // under 5 microseconds is 0.00
  EXPECT_EQ(usToMs(1234567), 1234.57);
  EXPECT_EQ(round1(0.25), 0.3);
  EXPECT_EQ(round1(-0.25), -0.3);
}

// An empty list yields zeros instead of a division by zero, and the average is rounded to two
// places: 4 / 3 becomes 1.33.
TEST(Probe, Stat) {
  auto s = stat({});
  EXPECT_EQ(s.min, 0);
  EXPECT_EQ(s.avg, 0);
  EXPECT_EQ(s.max, 0);
  s = stat({3.5, 1.25, 2});
  EXPECT_EQ(s.min, 1.25);
  EXPECT_EQ(s.avg, 2.25);
  EXPECT_EQ(s.max, 3.5);
  s = stat({1, 1, 2});
  EXPECT_EQ(s.avg, 1.33);
}

TEST(Probe, CleanErr) {
  // Only a leading Get with a quoted address is cut, down to the text after the last colon and
  // blank; a blank at the end goes too. A Get without an address and a Post stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"Get \"http://127.0.0.1:1/\": Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't "
       "connect to server: connection refused",
       "connection refused"},
      {"Get \"http://x/\": context deadline exceeded ", "context deadline exceeded"},
      {"Get nothing to cut", "Get nothing to cut"},
      {"Post \"u\": refused", "Post \"u\": refused"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanProbeErr(in), want) << in;
}

TEST(Probe, RequestRules) {
  struct Case {
    const char* body;
    const char* scheme;
    const char* path;
    int64_t samples;
  };
  // Sample counts are held to 1 through 20, so 50 becomes 20 and 0 becomes 1. The scheme is
  // trimmed and lowercased before the choice, ftp falls back to http, and a path without its
  // leading slash gets one.
  const Case cases[] = {
      {R"({})", "http", "/", 1},
      {R"({"scheme":" HTTPS ","path":"healthz","samples":50})", "https", "/healthz", 20},
      {R"({"scheme":"ftp","path":"  /x y ","samples":0})", "http", "/x y", 1},
      {R"({"scheme":"https ","path":"","samples":7})", "https", "/", 7},
  };
  for (const auto& c : cases) {
    auto q = decodeProbeRequest(*json::parse(c.body));
    ASSERT_TRUE(q.ok()) << c.body;
    EXPECT_EQ(q->scheme, c.scheme) << c.body;
    EXPECT_EQ(q->path, c.path) << c.body;
    EXPECT_EQ(q->samples, c.samples) << c.body;
  }
  // The raw string leaves \t and \n to the JSON parser, so the pod name really holds a tab and a
  // line break that must be trimmed.
  auto q = decodeProbeRequest(*json::parse(R"({"namespace":" shop ","pod":"\tweb-1\n"})"));
  EXPECT_EQ(q->ns, "shop");
  EXPECT_EQ(q->pod, "web-1");
  // Wrong types are errors and are not converted: a port given as text and a fractional sample
  // count are both refused.
  EXPECT_FALSE(decodeProbeRequest(*json::parse(R"({"port":"80"})")).ok());
  EXPECT_FALSE(decodeProbeRequest(*json::parse(R"({"samples":1.5})")).ok());

  // An empty result means the target is accepted; 65535, the top of the port range, still passes.
  EXPECT_EQ(checkTarget("", "p", 80), "namespace and pod required");
  EXPECT_EQ(checkTarget("ns", "", 80), "namespace and pod required");
  EXPECT_EQ(checkTarget("ns", "p", 0), "a valid pod port is required");
  EXPECT_EQ(checkTarget("ns", "p", 70000), "a valid pod port is required");
  EXPECT_EQ(checkTarget("ns", "p", 65535), "");
  EXPECT_EQ(checkTarget("ns", "--kubeconfig=/x", 80),
            "invalid pod name \"--kubeconfig=/x\": must not begin with \"-\"");
  EXPECT_EQ(checkTarget("ns", "svc/other", 80),
            "invalid pod name \"svc/other\": must not contain \"/\"");
}

TEST(Probe, Phases) {
  ProbeSample s;
  // Literal address, plain http: the lookup mark is no phase; wait is the first byte
  // less the phases before it, transfer the rest of the total.
  fillPhases(s, {40, 1040, 0, 3540, 0, false}, 5.0);
  // The marks are microseconds since the request began: connect is 1040 - 40 = 1000, wait is 3.54
  // - 1 = 2.54 ms and transfer 5.0 - 3.54 = 1.46 ms.
  EXPECT_EQ(s.dnsMs, 0);
  EXPECT_EQ(s.connectMs, 1);
  EXPECT_EQ(s.tlsMs, 0);
  EXPECT_EQ(s.waitMs, 2.54);
  EXPECT_EQ(s.transferMs, 1.46);
  EXPECT_EQ(s.totalMs, 5.0);

  ProbeSample t;
  // A host name: lookup counts; TLS is the span after connect.
  fillPhases(t, {2000, 3000, 7125, 9000, 0, true}, 8.5);
  EXPECT_EQ(t.dnsMs, 2);
  EXPECT_EQ(t.connectMs, 1);
  // 7125 - 3000 is 4.125 ms, rounded to 4.13. The wait subtracts the rounded phases, 9 - 2 - 1 -
  // 4.13 = 1.87, where the exact ones would give 1.88.
  EXPECT_EQ(t.tlsMs, 4.13);
  EXPECT_EQ(t.waitMs, 1.87);
  EXPECT_EQ(t.transferMs, 0);  // never negative

  ProbeSample r;
  // After redirects the phases are the last connection's and the wait runs from the
  // sample's start (2 ms before that request) to its first byte.
  fillPhases(r, {40, 1040, 0, 3540, 2000, false}, 7.0);
  // The first byte comes 2 + 3.54 = 5.54 ms into the sample; less the 1 ms connect that leaves
  // 4.54 to wait, and 7 - 5.54 = 1.46 to transfer.
  EXPECT_EQ(r.dnsMs, 0);
  EXPECT_EQ(r.connectMs, 1);
  EXPECT_EQ(r.waitMs, 4.54);
  EXPECT_EQ(r.transferMs, 1.46);

  ProbeSample u;
  fillPhases(u, {0, 0, 0, 0, 0, false}, 2.0);  // no first byte: wait and transfer stay 0
  EXPECT_EQ(u.waitMs, 0);
  EXPECT_EQ(u.transferMs, 0);
}

TEST(Probe, ResultJsonAndSummary) {
  ProbeResult r;
  r.target = "http://web.shop:80/";
  r.count = 3;
  ProbeSample a, b, c;
  a.totalMs = 2;
  b.totalMs = 4;
  c.err = "connection refused";
  c.totalMs = 100;
  r.samples = {a, b, c};
  summarize(r);
  EXPECT_EQ(r.okCount, 2);
  // The average is (2 + 4) / 2; with the failed 100 ms sample it would be above 35.
  EXPECT_EQ(r.total.avg, 3);
  EXPECT_EQ(r.total.max, 4);  // the failed sample stays out
  json::Writer w;
  c.toJson(w);
  EXPECT_EQ(w.str(),
            R"({"dnsMs":0,"connectMs":0,"tlsMs":0,"waitMs":0,"transferMs":0,"totalMs":100,"status":0,"bytes":0,"err":"connection refused"})");
}

// Binds a loopback socket with port 0, so the kernel picks a free one, reads the number back and
// closes the socket. No listen call is made, so a connection to that port is refused.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Probe, OnceAgainstALocalServer) {
  testing::TinyServer srv([](const testing::SeenRequest& q) -> std::string {
    if (q.target == "/moved") return "HTTP/1.1 302 Found\r\nLocation: /busy\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nbusy!";
  });
  auto [s, proto] = probeOnce(Context::background(), srv.url() + "/moved");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.status, 503);  // any answer is a sample; redirects are followed
  EXPECT_EQ(s.bytes, 5);
  EXPECT_EQ(proto, "HTTP/1.0");
  EXPECT_GT(s.totalMs, 0);
  EXPECT_GE(s.totalMs, s.connectMs);
  // Every sample opens its own connection.
  auto again = probeOnce(Context::background(), srv.url() + "/busy");
  EXPECT_EQ(again.first.status, 503);
  auto seen = srv.seen();
  // Two requests come from the first probe, /moved and the /busy it led to, and one from the
  // second. Entries 1 and 2 are the two /busy requests, made by different probes.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].connection, seen[2].connection);

  auto [refused, none] = probeOnce(Context::background(),
                                   "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
  EXPECT_EQ(refused.err, "connection refused");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(none, "");
}

// Redirects lead only back to the same scheme, host and port, five at most; anything
// else is reported and never fetched.
TEST(Probe, RedirectsStayWithThePod) {
  // A followed redirect would show up twice: as status 200 in the sample and as an entry in
  // other.seen().
  testing::TinyServer other([](const testing::SeenRequest&) {
    return testing::TinyServer::answer(200, "OK", "secret");
  });
  testing::TinyServer pod([&other](const testing::SeenRequest& q) -> std::string {
    // The Host header gives back the address the probe used. Dropping the first four characters,
    // http, lets another scheme be put before the same host and port.
    const std::string self = "http://" + q.header("host");
    auto to = [](const std::string& loc) {
      return "HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\n\r\n";
    };
    const std::string& t = q.target;
    if (t == "/elsewhere") return to(other.url() + "/steal");
    if (t == "/tls") return to("https" + self.substr(4) + "/x");
    if (t == "/byname") return to("http://localhost:" + self.substr(self.rfind(':') + 1) + "/x");
    if (t == "/ftp") return to("ftp" + self.substr(4) + "/x");
    if (t == "/loop") return to("/loop");
    // /hop0 leads to /hop1 and so on up to /hop5, which fails the comparison with '5' and gets the
    // 200 below. The size check comes before t[4] is read.
    if (t.rfind("/hop", 0) == 0 && t.size() == 5 && t[4] < '5') {
      return to(self + "/hop" + std::string(1, static_cast<char>(t[4] + 1)));
    }
    return testing::TinyServer::answer(200, "OK", "pod!");
  });
  const std::string self = pod.url();
  struct Case {
    std::string path;
    std::string err;
    int status;
    size_t requests;  // what the pod saw
  } cases[] = {
      {"/elsewhere", "redirect to another host not followed: " + other.url() + "/steal", 302, 1},
      {"/tls", "redirect to another host not followed: https" + self.substr(4) + "/x", 302, 1},
      {"/byname",
       "redirect to another host not followed: http://localhost:" +
           self.substr(self.rfind(':') + 1) + "/x",
       302, 1},
      {"/ftp", "redirect to another host not followed: ftp" + self.substr(4) + "/x", 302, 1},
      {"/loop", "stopped after 5 redirects", 302, 6},
      {"/hop0", "", 200, 6},  // five redirects, then the answer
  };
  // seen() keeps growing over the cases, so each one checks the difference from the count before
  // it. /loop shows 6: the first request and the five redirects followed.
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [s, proto] = probeOnce(Context::background(), self + c.path);
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(pod.seen().size() - before, c.requests);
    before = pod.seen().size();
    // The forward is an address literal: following a redirect looks nothing up.
    EXPECT_EQ(s.dnsMs, 0);
    if (c.err.empty()) {
      EXPECT_EQ(s.bytes, 4);
      EXPECT_GT(s.waitMs, 0);
    }
  }
  EXPECT_TRUE(other.seen().empty());
}

TEST(Probe, WaitLocalPort) {
  testing::TinyServer srv([](const testing::SeenRequest&) { return std::string(); });
  EXPECT_TRUE(waitLocalPort(Context::background(), srv.port(), std::chrono::seconds(1)).ok());
  int port = closedPort();
  auto st = waitLocalPort(Context::background(), port, std::chrono::milliseconds(200));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "timed out waiting for 127.0.0.1:" + std::to_string(port));
  // The context is cancelled before the call, so the error must name the cancellation and not the
  // five-second limit.
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  st = waitLocalPort(ctx, port, std::chrono::seconds(5));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "context canceled");
}

}  // namespace
}  // namespace bf::traffic
