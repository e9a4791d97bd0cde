// The history service's door: what a request's head alone refuses, bodies refused unread,
// the bound on what is read, and the cap on ingests at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "../http/support.h"
#include "history/service.h"
#include "history/store.h"

namespace bf::history {
namespace {

using http::testing::dialLoopback;
using http::testing::parseResponse;
using http::testing::readAll;
using http::testing::readSome;
using http::testing::sendAll;
using namespace std::chrono_literals;

// Builds a request in memory with just the fields a head carries. The body stays empty, so a
// verdict on it can't depend on body bytes.
http::Request head(std::string method, std::string path,
                   std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Calls refuseHead directly, with no socket. A refused row differs from a passing one in a detail
// or two, so its status points to the rule that fired.
TEST(HistoryDoor, WhatTheHeadRefuses) {
  ServiceOptions tok;
  tok.token = "s3cret";
  // The "allowed name" row sends HIST.example:1 against this entry, so the match has to ignore
  // letter case and the port.
  tok.senders = http::SenderRules{.anyHost = false, .allowHosts = {"hist.example"}};
  ServiceOptions open;  // -open on loopback
  // No token is set here, yet the Host and cross-site rules still apply: the open rows get 403 for
  // a foreign name and for a cross-site page.
  open.senders = http::SenderRules{.anyHost = false, .allowHosts = {}};
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer s3cret"};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::pair<std::string, std::string> local{"Host", "127.0.0.1:8089"};
  struct Case {
    std::string name;
    const ServiceOptions* opts;
    http::Request r;
    int status;  // 0: passes
    std::string text;
  };
  // The default bound is 32 x 1024 x 1024 = 33554432 bytes: that length passes and 33554433 gets
  // 413. The longest length doesn't fit in 64 bits and must also get 413, not wrap round to a
  // small number or count as absent.
  const Case cases[] = {
      {"ingest", &tok, head("POST", "/api/usage/ingest", {local, auth, json}), 0, ""},
      {"aggregate", &tok, head("GET", "/api/usage/aggregate", {local, auth}), 0, ""},
      {"allowed name", &tok, head("GET", "/api/usage/aggregate", {{"Host", "HIST.example:1"}, auth}),
       0, ""},
      {"health without token", &tok, head("GET", "/healthz", {{"Host", "localhost"}}), 0, ""},
      {"open: no token needed", &open, head("POST", "/api/usage/ingest", {local, json}), 0, ""},
      {"rebinding name", &open,
       head("GET", "/api/usage/aggregate", {{"Host", "attacker.example:8089"}}), 403,
       "host not allowed: the history service answers only to the names it is reached by "
       "(see -allow-host)"},
      {"127.evil is a name", &open, head("GET", "/api/usage/aggregate", {{"Host", "127.evil"}}),
       403, "host not allowed: the history service answers only to the names it is reached by "
            "(see -allow-host)"},
      {"no Host", &open, head("GET", "/healthz", {}), 403,
       "host not allowed: the history service answers only to the names it is reached by "
       "(see -allow-host)"},
      {"unknown path", &tok, head("GET", "/api/usage", {local, auth}), 404, "not found"},
      {"page of another site", &open,
       head("POST", "/api/usage/ingest", {local, json, {"Sec-Fetch-Site", "cross-site"}}), 403,
       "cross-site request refused"},
      {"foreign Origin", &tok,
       head("GET", "/api/usage/aggregate", {local, auth, {"Origin", "http://attacker.example"}}),
       403, "cross-site request refused"},
      {"own Origin", &tok,
       head("GET", "/api/usage/aggregate", {local, auth, {"Origin", "http://127.0.0.1:8089"}}), 0,
       ""},
      {"no token", &tok, head("POST", "/api/usage/ingest", {local, json}), 401, "unauthorized"},
      {"wrong token", &tok,
       head("POST", "/api/usage/ingest", {local, json, {"Authorization", "Bearer s3cre"}}), 401,
       "unauthorized"},
      {"ingest by GET", &tok, head("GET", "/api/usage/ingest", {local, auth}), 405, "POST required"},
      {"aggregate by POST", &tok, head("POST", "/api/usage/aggregate", {local, auth, json}), 405,
       "GET required"},
      {"form post", &tok, head("POST", "/api/usage/ingest", {local, auth, {"Content-Type", "text/plain"}}),
       415, "Content-Type must be application/json"},
      {"declared over the bound", &tok,
       head("POST", "/api/usage/ingest", {local, auth, json, {"Content-Length", "33554433"}}), 413,
       "body too large: one ingest may hold at most 32 MiB"},
      {"declared beyond any number", &tok,
       head("POST", "/api/usage/ingest",
            {local, auth, json, {"Content-Length", "99999999999999999999999"}}),
       413, "body too large: one ingest may hold at most 32 MiB"},
      {"declared at the bound", &tok,
       head("POST", "/api/usage/ingest", {local, auth, json, {"Content-Length", "33554432"}}), 0,
       ""},
  };
  for (const auto& c : cases) {
    // An empty result means the head passes, which the comparison below maps to 0, the table's
    // mark for a pass.
    auto f = refuseHead(*c.opts, c.r);
    EXPECT_EQ(f ? f->status : 0, c.status) << c.name;
    // A row that passes when it should be refused has already failed on the status, so the text is
    // compared only when there is one.
    if (f) {
      EXPECT_EQ(f->text, c.text) << c.name;
    }
  }
}

// The real service (handler and head check) on a loopback port.
class Door : public ::testing::Test {
 protected:
  // Tests set their options before this call, since o is taken by value and goes to both the
  // handler and the head check. The two then work from the same token and limits.
  void start(ServiceOptions o) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bf-history-door-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto s = Store::open(dir_ + "/h.db");
    ASSERT_TRUE(s.ok()) << s.error().text;
    // The store must be in place before the server is built, because the handler is made from
    // *store_.
    store_ = std::move(*s);
    http::ServerOptions so;
    // The server's own bound stays at kMaxIngestBytes even when a test lowers o.maxIngestBytes, so
    // such a test exercises the service's bound.
    so.maxBodyBytes = kMaxIngestBytes;
    server_ = std::make_unique<http::testing::TestServer>(
        http::withHeadCheck(serviceHandler(*store_, o), serviceHeadCheck(o)), so);
  }
  // The server goes first because its handler was built on the store, then the store, and last the
  // directory that holds the store's file. The check on dir_ covers a test that ended before
  // start() made one.
  void TearDown() override {
    server_.reset();
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static ServiceOptions withToken() {
    ServiceOptions o;
    o.token = "s3cret";
    o.senders = http::SenderRules{.anyHost = false, .allowHosts = {}};
    return o;
  }
  // The length is only declared: callers choose how much body to send after it, if any. The
  // closing blank line ends the head, so the server can judge it before body bytes arrive.
  static std::string ingestHead(size_t length, bool authorized = true) {
    return "POST /api/usage/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(authorized ? "Authorization: Bearer s3cret\r\n" : "") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
  // Valid only after start() has built the server.
  uint16_t port() const { return server_->port(); }

  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// A sender without the token is answered from the head: no byte of its body was sent
// when the refusal arrived, and what it then sends finds the connection closing.
TEST_F(Door, UnauthenticatedBigPostsAreRefusedWithoutReadingThem) {
  start(withToken());
  constexpr int kSenders = 40;
  std::vector<int> fds;
  // Every head is sent before the first answer is read, so all 40 connections are open together.
  for (int i = 0; i < kSenders; ++i) {
    int fd = dialLoopback(port());
    ASSERT_GE(fd, 0);
    sendAll(fd, ingestHead(30u << 20, false));  // 30 MiB declared, under the bound
    fds.push_back(fd);
  }
  for (int fd : fds) {
    // These clients have sent no body at this point. A server that waited for the declared 30 MiB
    // would leave this read without a 401.
    std::string got = readSome(fd, 5s);
    auto p = parseResponse(got);
    EXPECT_EQ(p.status, 401) << got;
    EXPECT_EQ(p.headers.get("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(p.body, "{\"error\":\"unauthorized\"}\n");
  }
  // The body that follows is not taken in: sending it fails long before 30 MiB.
  const std::string mib(1 << 20, '[');
  size_t accepted = 0;
  for (int i = 0; i < 30; ++i) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fds[0], mib.data(), mib.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    accepted += static_cast<size_t>(n);
    // The pause gives the peer's reset time to arrive, so that a later send can fail.
    std::this_thread::sleep_for(20ms);
  }
  // Kernel socket buffers take some bytes even when nobody reads them, so the limit is 16 MiB,
  // about half of what was declared, and not zero.
  EXPECT_LT(accepted, 16u << 20);
  for (int fd : fds) ::close(fd);
}

TEST_F(Door, OverSizeBodiesGetAClearError) {
  ServiceOptions o = withToken();
  // Set before start(), which builds the handler and the head check from these options.
  o.maxIngestBytes = 1024;
  start(o);
  // Declared: refused from the head with the service's own text.
  int fd = dialLoopback(port());
  // One byte over the bound is declared and no body follows, so the answer must come from the head
  // alone.
  sendAll(fd, ingestHead(1025));
  auto p = parseResponse(readAll(fd));
  ::close(fd);
  EXPECT_EQ(p.status, 413);
  EXPECT_EQ(p.headers.get("Content-Type"), "application/json");
  // The message follows the configured bound: 1024 bytes here, 32 MiB with the default options.
  EXPECT_EQ(p.body, "{\"error\":\"body too large: one ingest may hold at most 1024 bytes\"}\n");

  // Chunked: cut off when the chunks pass the bound.
  fd = dialLoopback(port());
  // A chunked request declares no total, so its head passes and the bound has to be enforced while
  // the body is read.
  sendAll(fd,
          "POST /api/usage/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n"
          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hexadecimal: 200 is 512 bytes.
  const std::string chunk = "200\r\n" + std::string(512, ' ') + "\r\n";
  // Two chunks make exactly 1024 bytes and the third brings 1536, past the bound. The closing zero
  // chunk is not sent, so the refusal can't wait for the end of the body.
  for (int i = 0; i < 3; ++i) sendAll(fd, chunk);
  p = parseResponse(readAll(fd));
  ::close(fd);
  EXPECT_EQ(p.status, 413);

  // At the bound an ingest is stored.
  std::string body = R"({"samples":[{"ns":"a","workload":"w","cpuPerPod":3}]})";
  // Spaces after the closing brace are still valid JSON, so padding reaches exactly 1024 bytes
  // without changing the samples.
  body.resize(1024, ' ');
  fd = dialLoopback(port());
  sendAll(fd, ingestHead(body.size()) + body);
  p = parseResponse(readSome(fd));
  ::close(fd);
  EXPECT_EQ(p.status, 200) << p.body;
  // Asks the store directly, which shows that the sample was kept and not merely answered with
  // 200.
  EXPECT_EQ(store_->aggregate("a", 0)->size(), 1u);
}

TEST_F(Door, IngestsAtOnceAreCapped) {
  ServiceOptions o = withToken();
  // With a single slot, one unfinished ingest is enough to reach the cap.
  o.maxConcurrentIngests = 1;
  start(o);
  const std::string body = R"({"samples":[{"ns":"a","workload":"w"}]})";
  // The first ingest holds the one slot while its body is under way.
  int slow = dialLoopback(port());
  // Five bytes of the declared body leave the server waiting for the rest, which keeps the slot
  // taken.
  sendAll(slow, ingestHead(body.size()) + body.substr(0, 5));
  // Gives the server time to admit the first ingest. Otherwise the second could take the slot and
  // the 503 would land on the wrong one.
  std::this_thread::sleep_for(200ms);
  int second = dialLoopback(port());
  // This request is complete and carries the token, so the cap is the one reason left to refuse
  // it.
  sendAll(second, ingestHead(body.size()) + body);
  auto p = parseResponse(readSome(second));
  ::close(second);
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.headers.get("Retry-After"), "1");
  EXPECT_EQ(p.body, "{\"error\":\"too many ingests at once: try again shortly\"}\n");
  // Reads are not ingests: they pass meanwhile.
  auto agg = http::testing::parseResponse(http::testing::roundTrip(
      port(), "GET /api/usage/aggregate HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer "
              "s3cret\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(agg.status, 200);

  // The slot comes back when the first one ends, stored or hung up.
  sendAll(slow, body.substr(5));
  EXPECT_EQ(parseResponse(readSome(slow)).status, 200);
  ::close(slow);
  // Nothing is asserted inside the loop. If a hang-up kept its slot, the final ingest would get
  // 503 instead of 200.
  for (int round = 0; round < 2; ++round) {
    int quitter = dialLoopback(port());
    sendAll(quitter, ingestHead(body.size()) + "{");
    // Lets the server take the slot before the client hangs up. The longer pause after the close
    // lets it notice and give the slot back.
    std::this_thread::sleep_for(100ms);
    ::close(quitter);
    std::this_thread::sleep_for(200ms);
  }
  int last = dialLoopback(port());
  sendAll(last, ingestHead(body.size()) + body);
  EXPECT_EQ(parseResponse(readSome(last)).status, 200);
  ::close(last);
}

}  // namespace
}  // namespace bf::history
