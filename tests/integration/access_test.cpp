// Sharing the dashboard safely, against the real binary on kubesim: the login token,
// read-only mode with proof that refused actions did nothing (kubesim's request counts,
// no kubectl started), the audit log, and shells kept alive through an idle-cutting proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/strings.h"
#include "platform/json/value.h"
#include "platform/http/ws_client.h"
#include "stand-ins/recorder.h"
#include "support/harness.h"

using namespace bft;

namespace {

constexpr const char* kPod = "api-7d9f8b6c5-x2x4k";
// Long and distinctive, so finding it in a body, header or log cannot be chance.
constexpr const char* kToken = "tok-5f1d0c2b9e8a7d6c5b4a39281706f5e4";

// Requests kubesim has counted under this path since the counts were last deleted. A path it has
// no entry for reads as 0.
int64_t simCount(Sim& sim, const std::string& path) {
  auto v = parsed(sim.admin("GET", "/_sim/requests"));
  return v[path].isNull() ? 0 : v[path].asInt();
}

// What load balancers do to WebSockets: a TCP relay that cuts a connection once no byte
// has passed either way for `idle`.
class IdleCuttingProxy {
 public:
  IdleCuttingProxy(int targetPort, std::chrono::milliseconds idle)
      : target_(targetPort), idle_(idle) {
    // Listening begins before the thread starts, so port() is set and clients can connect as soon
    // as the constructor returns.
    lfd_ = listenLoopback(&port_);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~IdleCuttingProxy() {
    // The flag is raised before the shutdown wakes accept, so acceptLoop sees it and returns.
    // accept_ is joined first because it is the thread that adds to relays_; after that the list
    // no longer changes and can be walked.
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    accept_.join();
    for (auto& t : relays_) t.join();
  }
  int port() const { return port_; }
  int cuts() const { return cuts_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      // If the target cannot be reached, just this client is dropped and the proxy goes on
      // accepting.
      int u = dialLoopback(target_);
      if (u < 0) {
        ::close(c);
        continue;
      }
      // Both descriptors now belong to relay, which closes them. They are captured by value, as c
      // and u are gone by the next round.
      relays_.emplace_back([this, c, u] { relay(c, u); });
    }
  }
  void relay(int a, int b) {
    auto last = std::chrono::steady_clock::now();
    char buf[16384];
    while (!stop_) {
      // The 100 ms limit on the poll below lets a silent connection still notice stop_ and its
      // idle limit, so a cut can come about that much late.
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      ::poll(p, 2, 100);
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // End of input, an error or a short send on one side ends both sides. cuts_ is not raised
        // here, so cuts() counts idle cuts alone.
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          closed = true;
          break;
        }
        // Bytes in either direction restart the clock, so a ping from the server is enough to keep
        // the connection.
        last = std::chrono::steady_clock::now();
      }
      if (closed) break;
      if (std::chrono::steady_clock::now() - last >= idle_) {
        ++cuts_;
        break;
      }
    }
    ::close(a);
    ::close(b);
  }

  int target_, port_ = 0, lfd_ = -1;
  std::chrono::milliseconds idle_;
  // Atomic because the test's thread, the accept thread and the relays use these without a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread accept_;
  std::vector<std::thread> relays_;
};

// A page's end of a shell; output is collected by a thread of its own.
class Shell {
 public:
  explicit Shell(std::shared_ptr<bf::http::WebSocket> ws) : ws_(std::move(ws)) {
    // Started in the body, not in the initialiser list: mu_, out_ and closed_ are declared after
    // reader_ and must exist before the thread touches them.
    reader_ = std::thread([this] {
      for (;;) {
        auto m = ws_->receive();
        // Locked only after receive() returns. Holding the lock while waiting for a message would
        // block output(), closed() and waitOutput().
        std::lock_guard<std::mutex> lk(mu_);
        if (!m) {
          closed_ = true;
          return;
        }
        // Joined into one string, so waitOutput also finds text that was split over two messages.
        out_ += m->data;
      }
    });
  }
  ~Shell() {
    (void)ws_->close(1000);
    // The close above makes receive() fail, which ends the reader. The join must finish before the
    // members the thread uses are destroyed.
    reader_.join();
  }
  bool send(const std::string& s) { return ws_->send({false, s}).ok(); }
  bool waitOutput(const std::string& needle, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Looked for before closed_ is tested, so output that came just ahead of the close still
        // counts.
        if (out_.find(needle) != std::string::npos) return true;
        if (closed_) return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool closed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  std::string output() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }

 private:
  std::shared_ptr<bf::http::WebSocket> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
  bool closed_ = false;
};

// A refused upgrade comes back as an error whose code is the HTTP status, which the tests compare
// with 401 and 403.
bf::Result<std::shared_ptr<bf::http::WebSocket>> dialShell(int port,
                                                           const bf::http::Headers& h = {}) {
  auto ctx = bf::Context::background().withTimeout(10s);
  return bf::http::dialWebSocket(
      ctx, "ws://127.0.0.1:" + std::to_string(port) + "/api/shell?ns=shop&pod=" + kPod, h, {}, {});
}

class AccessTest : public ::testing::Test {
 protected:
  // One kubesim serves the whole suite, so what a test changes in it stays for the next one. SetUp
  // clears just the request counts.
  static void SetUpTestSuite() { sim_ = std::make_unique<Sim>("basic.yaml"); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { (void)sim_->admin("DELETE", "/_sim/requests"); }
  static inline std::unique_ptr<Sim> sim_;
};

// Every request that would act, with what proves it acted: a kubesim path it reaches, or
// a kubectl start.
struct Act {
  std::string name, method, path, body;
  std::string simPath;  // empty: the proof is a kubectl start
};

// Rows with a simPath are judged by a request arriving there, not by its outcome, so the same rows
// can be replayed in each combination of mode and login.
const std::vector<Act>& acts() {
  static const std::vector<Act> a = {
      {"delete", "DELETE", "/api/pod/shop/ghost-pod", "", "/api/v1/namespaces/shop/pods/ghost-pod"},
      {"cleanse", "DELETE", "/api/namespace/ghost-ns/cleanse", "", "/api/v1/namespaces/ghost-ns/pods"},
      {"patch", "POST", "/api/owner/shop/Deployment/api/patch", R"({"limits":{"cpu":"1"}})", ""},
      {"port forward", "POST", "/api/portforward",
       std::string(R"({"namespace":"shop","pod":")") + kPod + R"(","podPort":8080})", ""},
      {"probe", "POST", "/api/probe",
       std::string(R"({"namespace":"shop","pod":")") + kPod + R"(","port":8080,"samples":1})", ""},
  };
  return a;
}

TEST_F(AccessTest, RefusedActionsDoNothingAndAllowedOnesRun) {
  TempDir dir;
  // The file ends in a newline but the header sent below does not, so a login that works also
  // shows that the newline is ignored.
  const std::string tokenFile = dir.write("token", std::string(kToken) + "\n", 0600);
  enum Login { None, Missing, Wrong, Bearer };
  for (bool readOnly : {false, true}) {
    // Two modes and four logins make eight rounds, each with its own app and its own kubectl
    // recorder. None starts the app without a token file; Missing sets the file but sends no
    // header.
    for (Login login : {None, Missing, Wrong, Bearer}) {
      Recorder kubectl;
      App::Options o;
      // Points PATH at the recorder, so a kubectl the app starts is the recorded one.
      o.env = {{"PATH", kubectl.path()}};
      if (readOnly) o.args.push_back("-read-only");
      if (login != None) o.args.insert(o.args.end(), {"-auth-token-file", tokenFile});
      App app(sim_->kubeconfig(), o);
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Content-Type", "application/json"}};
      if (login == Wrong) headers.push_back({"Authorization", "Bearer not-it"});
      if (login == Bearer) headers.push_back({"Authorization", std::string("Bearer ") + kToken});
      // Without a token file there is nothing to log in to, so None counts as logged in.
      const bool loggedIn = login == None || login == Bearer;

      for (const auto& a : acts()) {
        SCOPED_TRACE(a.name + " readOnly=" + std::to_string(readOnly) +
                     " login=" + std::to_string(login));
        (void)sim_->admin("DELETE", "/_sim/requests");
        // The recorder's starts add up over the rows, unlike kubesim's counts, which are cleared
        // above. Growth past this number is what shows a start.
        const size_t startsBefore = kubectl.starts().size();
        auto r = app.request(a.method, a.path, a.body, headers);
        const bool runs = loggedIn && !readOnly;
        // The login is judged before the mode: a wrong token in read-only mode must give 401, not
        // 403.
        if (!loggedIn) {
          EXPECT_EQ(r.status, 401) << r.body;
        }
        if (loggedIn && readOnly) {
          EXPECT_EQ(r.status, 403) << r.body;
          // The message names the action as the server does, which differs from the row's name for
          // the port forward alone.
          EXPECT_EQ(errorOf(r), "read-only mode: " +
                                    std::string(a.name == "port forward" ? "port-forward start"
                                                                         : a.name) +
                                    " is not allowed");
        }
        if (runs) {
          // Any answer will do, as the action may fail once it has been let through; 0 would mean
          // that no answer came.
          EXPECT_NE(r.status, 0) << r.error;
        }
        // Did it act?
        if (!a.simPath.empty()) {
          // Checked both ways. That allowed rounds do reach this path is what gives a count of 0
          // meaning in the refused ones.
          EXPECT_EQ(simCount(*sim_, a.simPath) > 0, runs) << r.status << " " << r.body;
        } else {
          // Starts are recorded by the child itself: give one a moment to appear.
          for (int i = 0; runs && i < 50 && kubectl.starts().size() == startsBefore; ++i) {
            // At most 50 rounds of 100 ms, so 5 s. A refused action skips the loop because runs is
            // false.
            std::this_thread::sleep_for(100ms);
          }
          EXPECT_EQ(kubectl.starts().size() > startsBefore, runs) << r.status << " " << r.body;
        }
      }

      // Reads and a patch's dry run pass in both modes; the shell opens only in full mode.
      auto pods = app.request("GET", "/api/pods", "", headers);
      EXPECT_EQ(pods.status, loggedIn ? 200 : 401);
      // The same path as the refused patch row, so only dryRun in the body can make read-only mode
      // let it through.
      auto dry = app.request("POST", "/api/owner/shop/Deployment/api/patch",
                             R"({"dryRun":true,"limits":{"cpu":"1"}})", headers);
      EXPECT_EQ(dry.status, loggedIn ? 200 : 401) << dry.body;
      bf::http::Headers wh;
      if (login == Wrong) wh.set("Authorization", "Bearer not-it");
      if (login == Bearer) wh.set("Authorization", std::string("Bearer ") + kToken);
      (void)sim_->admin("DELETE", "/_sim/requests");
      auto ws = dialShell(app.port(), wh);
      EXPECT_EQ(ws.ok(), loggedIn && !readOnly) << (ws.ok() ? "" : ws.error().text);
      if (!ws.ok()) {
        EXPECT_EQ(ws.error().code, !loggedIn ? 401 : 403);
        // The counts were cleared just before the dial, so an exec from an earlier round cannot
        // show up here. A refused shell must not reach kubesim at all.
        EXPECT_EQ(simCount(*sim_, std::string("/api/v1/namespaces/shop/pods/") + kPod + "/exec"),
                  0);
      }
    }
  }
}

TEST_F(AccessTest, ReadOnlyContextSwitchLeavesTheKubeconfigAlone) {
  TempDir dir;
  // The app gets a private copy, so the file the other tests use is not at stake if the switch
  // does write.
  const std::string kc = dir.write("config", readFile(sim_->kubeconfig()), 0600);
  const std::string before = readFile(kc);
  App::Options o;
  o.args = {"-read-only"};
  App app(kc, o);
  auto r = app.post("/api/contexts/switch", R"({"context":"sim-cert"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["current"].asString(), "sim-cert");
  EXPECT_NE(parsed(r)["warning"].asString().find("read-only mode"), std::string::npos);
  EXPECT_EQ(readFile(kc), before);
  // The switch holds inside the running app although the file still names the old context.
  EXPECT_EQ(parsed(app.get("/api/contexts"))["current"].asString(), "sim-cert");
  EXPECT_EQ(parsed(app.get("/api/access"))["readOnly"].asBool(), true);
}

TEST_F(AccessTest, PageLoginAndTheTokenNeverShows) {
  TempDir dir;
  const std::string tokenFile = dir.write("token", std::string(kToken) + "\n", 0600);
  App::Options o;
  o.args = {"-auth-token-file", tokenFile, "-audit-log", "-"};
  App app(sim_->kubeconfig(), o);
  // Collects the answers, so that one sweep at the end can search every body and header for the
  // token.
  std::vector<HttpResult> seen;

  auto page = app.get("/");
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("<form"), std::string::npos);
  EXPECT_EQ(page.header("set-cookie"), "");
  seen.push_back(page);
  seen.push_back(app.get("/?token=wrong"));
  EXPECT_EQ(seen.back().status, 401);
  seen.push_back(app.get("/app.js"));
  EXPECT_EQ(seen.back().status, 401);

  auto login = app.get(std::string("/?token=") + kToken + "&view=nodes");
  EXPECT_EQ(login.status, 303);
  // The redirect drops the token from the address and keeps the other parameter.
  EXPECT_EQ(login.header("location"), "/?view=nodes");
  const std::string cookie = login.header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // This answer sets the cookie and is swept as well, so the cookie must not carry the token
  // itself.
  seen.push_back(login);
  // Cuts the attributes off: "a=b; HttpOnly" becomes "a=b", the form in which a browser sends it
  // back.
  const std::string jar = cookie.substr(0, cookie.find(';'));

  for (const char* path : {"/", "/api/pods", "/api/stats", "/api/contexts"}) {
    auto r = app.request("GET", path, "", {{"Cookie", jar}});
    EXPECT_EQ(r.status, 200) << path;
    seen.push_back(r);
  }
  // These three are here for the sweep and the audit log, and their statuses are not checked. The
  // deletes supply the "delete" action looked for at the end.
  seen.push_back(app.request("DELETE", "/api/pod/shop/ghost", "", {{"Cookie", jar}}));
  seen.push_back(app.request("GET", "/api/pods", "", {{"Authorization", "Bearer wrong"}}));
  seen.push_back(app.request("DELETE", "/api/pod/shop/x", "", {{"Authorization", "Bearer x"}}));

  for (const auto& r : seen) {
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find(kToken), std::string::npos) << k;
  }
  // Stopped and waited for before its output is read, so nothing more can be written after the
  // search.
  app.process().kill();
  (void)app.process().wait();
  EXPECT_EQ(app.process().out().find(kToken), std::string::npos);
  EXPECT_EQ(app.process().err().find(kToken), std::string::npos);
  // The audit lines (on standard error here) were written.
  EXPECT_NE(app.process().err().find("\"stage\":\"refused\""), std::string::npos);
  EXPECT_NE(app.process().err().find("\"action\":\"delete\""), std::string::npos);
}

TEST_F(AccessTest, StartUpRefusesAnEmptyTokenFileAndAnUnopenableAuditLog) {
  TempDir dir;
  // Holds a newline and nothing else, which must count as an empty token.
  const std::string empty = dir.write("empty", "\n");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-auth-token-file", empty}, "auth token file error: "},
      {{"-auth-token-file", dir.file("missing")}, "auth token file error: "},
      {{"-audit-log", dir.file("no/such/dir/audit.log")}, "audit log error: "},
      {{"-ws-ping-interval", "0s"}, "invalid -ws-ping-interval"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-kubeconfig", sim_->kubeconfig(), "-addr",
                                     "127.0.0.1:" + std::to_string(freePort())};
    // Added after the working arguments, so the case's own option is what makes the start fail.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(appBinary(), args);
    EXPECT_EQ(p.wait(), 1) << c.line;
    // rfind from position 0 can match only at the very start, so standard error must begin with
    // this text, not merely contain it.
    EXPECT_EQ(p.err().rfind(c.line, 0), 0u) << p.err();
  }
}

TEST_F(AccessTest, AuditLogRecordsTheShellAndRefusesWhenItCannotWrite) {
  TempDir dir;
  const std::string log = dir.file("audit.log");
  {
    // The scopes set the order: the shell closes first, then the test waits for the closing line
    // while the app still runs, and then the app goes. The log is read after that.
    App::Options o;
    o.args = {"-audit-log", log};
    App app(sim_->kubeconfig(), o);
    {
      auto ws = dialShell(app.port());
      ASSERT_TRUE(ws.ok()) << ws.error().text;
      Shell sh(*ws);
      // The terminal echoes what is typed, so the sum is there to tell the two apart: "hi2"
      // appears only if the shell really ran the line.
      sh.send("0:echo hi$((1+1))\r");
      EXPECT_TRUE(sh.waitOutput("hi2"));
      sh.send("0:exit\r");
      for (int i = 0; i < 100 && !sh.closed(); ++i) std::this_thread::sleep_for(50ms);
    }
    // The close line comes as the handler ends.
    for (int i = 0; i < 100 && readFile(log).find("\"closed\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  std::vector<bf::json::Value> lines;
  for (const auto& l : bf::split(readFile(log), "\n")) {
    // The newline at the end of the log leaves an empty piece, which is not JSON.
    if (!l.empty()) lines.push_back(*bf::json::parse(l));
  }
  // Must stop the test on failure, because the lines are indexed below. Exactly three also means
  // that typing into the shell adds none.
  ASSERT_EQ(lines.size(), 3u) << readFile(log);
  EXPECT_EQ(lines[0]["stage"].asString(), "attempt");
  EXPECT_EQ(lines[1]["stage"].asString(), "done");
  // The upgrade itself is the outcome of the action, hence 101 and not 200.
  EXPECT_EQ(lines[1]["status"].asInt(), 101);
  EXPECT_EQ(lines[2]["stage"].asString(), "closed");
  EXPECT_GE(lines[2]["durationMs"].asInt(), 0);
  for (const auto& l : lines) {
    EXPECT_EQ(l["action"].asString(), "shell");
    EXPECT_EQ(l["target"].asString(), std::string("pod shop/") + kPod);
    EXPECT_EQ(l["context"].asString(), "sim");
  }

  // This device opens normally but fails every write as if the disk were full, so the app starts
  // and then cannot log.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  App::Options o;
  o.args = {"-audit-log", "/dev/full"};
  App app(sim_->kubeconfig(), o);
  (void)sim_->admin("DELETE", "/_sim/requests");
  auto r = app.del("/api/pod/shop/ghost-pod");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "audit log unavailable");
  // The action must wait for its audit line: with the write failing, the delete never gets to
  // kubesim.
  EXPECT_EQ(simCount(*sim_, "/api/v1/namespaces/shop/pods/ghost-pod"), 0);
  EXPECT_EQ(app.get("/api/pods").status, 200);  // reads need no line
}

TEST_F(AccessTest, KeepalivePingsCarryAShellThroughAnIdleCuttingProxy) {
  App::Options o;
  o.args = {"-ws-ping-interval", "1s"};
  App app(sim_->kubeconfig(), o);
  // The idle limit is three times the ping interval, so one late ping does not cause a cut.
  IdleCuttingProxy proxy(app.port(), 3s);
  auto ws = dialShell(proxy.port());
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  Shell sh(*ws);
  ASSERT_TRUE(sh.send("0:echo up$((1+1))\r"));
  ASSERT_TRUE(sh.waitOutput("up2"));
  // More than three times the proxy's limit, so without pings the connection would have been cut
  // by now.
  std::this_thread::sleep_for(10s);  // idle, as an operator reading
  EXPECT_FALSE(sh.closed());
  EXPECT_EQ(proxy.cuts(), 0);
  // An open socket is not proof enough; a fresh sum shows that input and output still pass.
  ASSERT_TRUE(sh.send("0:echo still$((2+2))\r"));
  EXPECT_TRUE(sh.waitOutput("still4")) << sh.output();
}

TEST_F(AccessTest, APeerThatAnswersNoPingIsClosed) {
  App::Options o;
  o.args = {"-ws-ping-interval", "500ms"};
  App app(sim_->kubeconfig(), o);
  // A hand-made WebSocket client that reads nothing and so never answers a ping.
  int fd = dialLoopback(app.port());
  ASSERT_GE(fd, 0);
  // The handshake is written out over a plain socket because a WebSocket library would normally
  // answer pings by itself.
  const std::string hs = std::string("GET /api/shell?ns=shop&pod=") + kPod +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::send(fd, hs.data(), hs.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hs.size()));
  // Frames arrive (output, pings); the server ends the connection after two pings go
  // unanswered: about three intervals.
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  char buf[4096];
  bool ended = false;
  // Far more than the three intervals, about 1.5 s, that the close should take; it only keeps a
  // failing test from hanging.
  while (std::chrono::steady_clock::now() - start < 15s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An orderly end and a reset both count as the server closing the connection.
    if (n <= 0) {
      ended = true;
      break;
    }
    // Kept across reads, as the handshake reply and the frames can arrive in pieces of any size.
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.find("101 Switching Protocols"), std::string::npos) << got.substr(0, 200);
  // The first byte of an unfragmented ping frame: the final bit 0x80 plus opcode 9.
  EXPECT_NE(got.find('\x89'), std::string::npos) << "no ping frame seen";
  EXPECT_TRUE(ended);
}

}  // namespace

namespace {

TEST_F(AccessTest, DeployManifestsPassAServerSideDryRun) {
  BFT_REQUIRE_TOOL("kubectl");
  TempDir home;
  Process::Options po;
  // A fresh HOME and kubesim's kubeconfig keep kubectl away from the settings and cache of whoever
  // runs the test.
  po.env = {{"HOME", home.path()}, {"KUBECONFIG", sim_->kubeconfig()}};
  const std::string deploy = sourceDir() + "/deploy";
  // The word after the script becomes $0 and the rest become "$@", so kubectl gets its arguments
  // unchanged. exec makes the exit code below kubectl's own. The operator directory is given
  // separately because -f does not go into subdirectories by default.
  Process kubectl("/bin/sh",
                  // kubesim serves no OpenAPI document for kubectl's own schema check.
                  {"-c", "exec kubectl \"$@\"", "kubectl", "apply", "--validate=false",
                   "--dry-run=server", "-o",
                   "name", "-f", deploy, "-f", deploy + "/operator"},
                  po);
  ASSERT_EQ(kubectl.wait(60s), 0) << kubectl.err();
  const std::string out = kubectl.out();
  for (const char* name :
       {"namespace/brackenfold", "serviceaccount/brackenfold", "clusterrole/brackenfold-readonly",
        "clusterrolebinding/brackenfold-readonly", "deployment/brackenfold", "service/brackenfold",
        "clusterrole/brackenfold-operator", "clusterrolebinding/brackenfold-operator"}) {
    EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
  }
  // A dry run stores nothing.
  EXPECT_EQ(sim_->api("GET", "/apis/apps/v1/namespaces/brackenfold/deployments/brackenfold").status,
            404);
}

}  // namespace
