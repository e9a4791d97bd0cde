// What a hostile page or client can try against the real binary on kubesim: DNS
// rebinding, cross-site requests, slow and numerous connections, oversized shell input.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/ws_client.h"
#include "support/harness.h"

using namespace bft;

namespace {

constexpr const char* kPod = "api-7d9f8b6c5-x2x4k";

// Resident memory of a process in MiB, from /proc.
long rssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// Whether some process runs with exactly these arguments.
bool processRunning(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Processes come and go while we look: a vanished one reads as empty.
    int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
    if (fd < 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == want) found = true;
  }
  ::closedir(d);
  return found;
}

class SenderTest : public BasicClusterTest {};

TEST_F(SenderTest, RebindingAndCrossSiteRequestsAreRefusedBeforeAnyHandler) {
  const std::string port = std::to_string(app_->port());
  const std::string own = "127.0.0.1:" + port;
  const std::string podPath = std::string("/api/pod/shop/") + kPod;
  const std::string shell = std::string("/api/shell?ns=kube-system&pod=") + kPod;
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [](std::vector<std::pair<std::string, std::string>> a,
                 const std::vector<std::pair<std::string, std::string>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string json = R"({"context":"nowhere","localPort":0,"podPort":80})";
  struct Case {
    std::string what, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      {"rebound host reads pods", "GET", "/api/pods", {{"Host", "attacker.example:" + port}}, "",
       403},
      {"rebound host loads the page", "GET", "/", {{"Host", "attacker.example"}}, "", 403},
      {"rebound host switches context", "POST", "/api/contexts/switch",
       {{"Host", "attacker.example:" + port}, {"Content-Type", "application/json"}}, json, 403},
      {"rebound host deletes a pod", "DELETE", podPath, {{"Host", "attacker.example"}}, "", 403},
      {"rebound shell", "GET", shell, with({{"Host", "attacker.example:" + port}}, upgrade), "",
       403},
      {"cross-site shell", "GET", shell,
       with({{"Origin", "http://attacker.example:" + port}, {"Sec-Fetch-Site", "cross-site"}},
            upgrade),
       "", 403},
      {"shell from another origin", "GET", shell, with({{"Origin", "https://evil.example"}}, upgrade),
       "", 403},
      {"cross-site text/plain POST", "POST", "/api/contexts/switch",
       {{"Origin", "https://evil.example"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Content-Type", "text/plain"}},
       json, 403},
      {"text/plain body", "POST", "/api/contexts/switch", {{"Content-Type", "text/plain"}}, json,
       415},
      {"form body", "POST", "/api/portforward",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, json, 415},
      {"multipart body", "POST", "/api/owner/shop/api",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + json + "\r\n--x--\r\n", 415},
      {"origin mismatch on delete", "DELETE", podPath, {{"Origin", "http://evil.example"}}, "",
       403},
      {"same-site request", "POST", "/api/portforward",
       {{"Sec-Fetch-Site", "same-site"}, {"Content-Type", "application/json"}}, json, 403},
      // What keeps working: curl without Origin, the page from its own origin, other
      // loopback names.
      {"curl", "GET", "/api/namespaces", {}, "", 200},
      {"the page", "GET", "/api/namespaces",
       {{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}}, "", 200},
      {"localhost name", "GET", "/api/namespaces", {{"Host", "localhost:" + port}}, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = app_->request(c.method, c.path, c.body, c.headers);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status >= 400) {
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_NE(r.body.find("{\"error\":"), std::string::npos) << r.body;
    }
  }
  // Nothing reached the cluster: the pod is there, no forward runs.
  EXPECT_EQ(app_->get(podPath + "/owner").status, 200);
  EXPECT_EQ(app_->get("/api/portforward").body, "[]\n");
}

TEST_F(SenderTest, PageAndAnswersCarryProtectiveHeaders) {
  for (std::string path : {"/", "/app.js", "/api/namespaces", "/api/pod/shop/none"}) {
    SCOPED_TRACE(path);
    auto r = app_->get(path);
    std::string csp = r.header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
  }
}

// The dashboard under a small descriptor limit: connections that never finish their
// request and a burst beyond the descriptors neither stop the operator's requests nor
// the process.
TEST(ServerLimits, SlowClientsAndConnectionBurstsLeaveTheOperatorServed) {
  Sim sim("basic.yaml");
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Process app("/bin/sh",
              {"-c", "ulimit -n 160 && exec \"$0\" \"$@\"", appBinary(), "-addr",
               "127.0.0.1:" + std::to_string(port), "-kubeconfig", sim.kubeconfig()});
  ASSERT_TRUE(app.waitForLine("brackenfold listening")) << app.err();
  HttpResult first;
  for (int i = 0; i < 100 && first.status != 200; ++i) {
    first = httpRequest("GET", base + "/api/stats", {}, {}, 5s);
    if (first.status != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(first.status, 200) << first.error << first.body;

  // Slow clients: half a request head each, far more than the connection cap.
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = dialLoopback(port);
    if (fd < 0) continue;
    const char half[] = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    (void)!::send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  auto r = httpRequest("GET", base + "/api/stats", {}, {}, 10s);
  EXPECT_EQ(r.status, 200) << r.error;

  // A burst of idle connections beyond the process's descriptors.
  for (int i = 0; i < 400; ++i) {
    int fd = dialLoopback(port);
    if (fd >= 0) fds.push_back(fd);
  }
  r = httpRequest("GET", base + "/api/stats", {}, {}, 10s);
  EXPECT_EQ(r.status, 200) << r.error;
  for (int fd : fds) ::close(fd);
  EXPECT_FALSE(app.wait(200ms).has_value()) << app.err();
  r = httpRequest("GET", base + "/api/stats", {}, {}, 10s);
  EXPECT_EQ(r.status, 200) << r.error;
}

class ShellLimitTest : public BasicClusterTest {
 protected:
  static std::shared_ptr<bf::http::WebSocket> openShell() {
    auto ctx = bf::Context::background().withTimeout(10s);
    auto ws = bf::http::dialWebSocket(
        ctx,
        "ws://127.0.0.1:" + std::to_string(app_->port()) + "/api/shell?ns=shop&pod=" + kPod, {},
        {}, {});
    EXPECT_TRUE(ws.ok()) << ws.error().text;
    return ws.ok() ? *ws : nullptr;
  }

  // Waits (up to tries x 100 ms) for `sleep SECONDS` to be running or gone, as `running`
  // asks; answers whether it runs at the end. Odd SECONDS tell it from any other process.
  static bool awaitSleep(const std::string& seconds, bool running, int tries) {
    for (int i = 0; i < tries && processRunning({"sleep", seconds}) != running; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return processRunning({"sleep", seconds});
  }
};

TEST_F(ShellLimitTest, OversizedInputEndsTheSessionWithoutGrowingMemory) {
  auto ws = openShell();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send({false, "0:sleep 611.5\r"}).ok());
  ASSERT_TRUE(awaitSleep("611.5", true, 100));
  const long before = rssMiB(app_->process().pid());
  std::string big = "0:" + std::string(15 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    if (!ws->send({false, big}).ok()) break;
  }
  // The session ends (close 1009, "message too big", unless the reset of the unread rest
  // of the frame overtakes it) and takes the command with it.
  std::optional<std::string> closed;
  for (int i = 0; i < 100 && !closed; ++i) {
    auto m = ws->receive();
    if (!m) closed = m.error().text;
  }
  ASSERT_TRUE(closed.has_value());
  const long after = rssMiB(app_->process().pid());
  EXPECT_LT(after - before, 200) << before << " MiB before, " << after << " MiB after";
  EXPECT_FALSE(awaitSleep("611.5", false, 150));
}

TEST_F(ShellLimitTest, ClosingTheBrowserEndsTheExecWhileInputIsStuck) {
  auto ws = openShell();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send({false, "0:sleep 612.5\r"}).ok());
  ASSERT_TRUE(awaitSleep("612.5", true, 100));
  // Input the command never reads, until every buffer on the way is full.
  std::thread typer([&] {
    std::string chunk = "0:" + std::string(512 * 1024, 'y');
    for (int i = 0; i < 200; ++i) {
      if (!ws->send({false, chunk}).ok()) break;
    }
  });
  std::this_thread::sleep_for(2s);
  (void)ws->close(1000);
  typer.join();
  EXPECT_FALSE(awaitSleep("612.5", false, 200));
  // The dashboard still serves.
  EXPECT_EQ(app_->get("/api/namespaces").status, 200);
}

}  // namespace
