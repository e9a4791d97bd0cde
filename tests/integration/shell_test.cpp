// The browser terminal end to end: a WebSocket client plays the page against the real
// binary, which execs a real local shell through kubesim.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/ws_client.h"
#include "support/harness.h"

using namespace bft;

namespace {

constexpr const char* kPod = "ns=shop&pod=api-7d9f8b6c5-x2x4k";

// A page's end of a shell: messages are collected by a thread of their own, so a test
// waits with a time limit instead of blocking in receive().
class ShellClient {
 public:
  ShellClient(std::shared_ptr<bf::http::WebSocket> ws) : ws_(std::move(ws)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto m = ws_->receive();
        std::lock_guard<std::mutex> lk(mu_);
        if (!m) {
          closed_ = m.error().text;
          cv_.notify_all();
          return;
        }
        msgs_.push_back(*m);
        cv_.notify_all();
      }
    });
  }
  ~ShellClient() {
    (void)ws_->close(1000);
    reader_.join();
  }

  void send(const std::string& text) { ASSERT_TRUE(ws_->send({false, text}).ok()) << text; }
  void close() { (void)ws_->close(1000); }

  // Waits until the concatenated output holds `needle`.
  bool waitOutput(const std::string& needle, std::chrono::milliseconds limit = 15s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit,
                        [&] { return outputLocked().find(needle) != std::string::npos; });
  }
  // Asks the terminal its size until the answer shows `size`: keystrokes and resizes
  // travel the exec stream on separate channels, so a resize sent first may still
  // arrive after the next line typed.
  bool waitSize(const std::string& size, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      send("0:stty size\r");
      if (waitOutput(size, 300ms)) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Waits for the connection to end; the receive error's text (close code and reason).
  std::optional<std::string> waitClosed(std::chrono::milliseconds limit = 15s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return closed_.has_value(); })) return std::nullopt;
    return closed_;
  }
  std::vector<bf::http::WsMessage> messages() {
    std::lock_guard<std::mutex> lk(mu_);
    return msgs_;
  }
  std::string output() {
    std::lock_guard<std::mutex> lk(mu_);
    return outputLocked();
  }

 private:
  std::string outputLocked() const {
    std::string all;
    for (const auto& m : msgs_) all += m.data;
    return all;
  }
  std::shared_ptr<bf::http::WebSocket> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bf::http::WsMessage> msgs_;
  std::optional<std::string> closed_;
};

class ShellTest : public BasicClusterTest {
 protected:
  static bf::Result<std::shared_ptr<bf::http::WebSocket>> dial(
      const std::string& query, const bf::http::Headers& headers = {}) {
    auto ctx = bf::Context::background().withTimeout(10s);
    return bf::http::dialWebSocket(
        ctx, "ws://127.0.0.1:" + std::to_string(app_->port()) + "/api/shell?" + query, headers, {},
        {});
  }
  static std::unique_ptr<ShellClient> open(const std::string& query = kPod) {
    auto ws = dial(query);
    EXPECT_TRUE(ws.ok()) << ws.error().text;
    if (!ws.ok()) return nullptr;
    return std::make_unique<ShellClient>(*ws);
  }
};

TEST_F(ShellTest, RefusedWithoutPodOrFromAnotherOrigin) {
  struct Case {
    std::string query, origin;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ns=shop", "", 400, "ns and pod required"},
      {"pod=api-7d9f8b6c5-x2x4k", "", 400, "ns and pod required"},
      {"ns=&pod=x", "", 400, "ns and pod required"},
      {kPod, "http://evil.example", 403, "Forbidden"},
      {kPod, "null", 403, "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " origin " + c.origin);
    bf::http::Headers h;
    if (!c.origin.empty()) h.set("Origin", c.origin);
    auto ws = dial(c.query, h);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().code, c.status);
    EXPECT_NE(ws.error().text.find(c.body), std::string::npos) << ws.error().text;
  }
  // A page served by brackenfold itself names brackenfold's own host.
  bf::http::Headers same;
  same.set("Origin", "http://127.0.0.1:" + std::to_string(app_->port()));
  auto ws = dial(kPod, same);
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  ShellClient sc(*ws);
  sc.send("0:exit\r");
  EXPECT_TRUE(sc.waitClosed().has_value());
}

TEST_F(ShellTest, TypedInputReachesTheShellAndResizesReachItsTerminal) {
  auto sc = open();
  ASSERT_TRUE(sc);
  sc->send("0:echo $((40+2))x\r");
  EXPECT_TRUE(sc->waitOutput("42x")) << sc->output();

  // Noise the page never sends must change nothing.
  sc->send("1:{\"cols\":120,");  // broken JSON
  sc->send("9:echo nine\r");
  sc->send("0");
  sc->send("0x:echo zero\r");
  sc->send("1:{\"cols\":120,\"rows\":40}");
  EXPECT_TRUE(sc->waitSize("40 120")) << sc->output();

  // A burst: the queue holds four, later ones may be dropped, the shell lives on.
  for (int i = 1; i <= 5; i++) {
    sc->send("1:{\"cols\":" + std::to_string(100 + i) + ",\"rows\":" + std::to_string(30 + i) +
             "}");
  }
  EXPECT_TRUE(sc->waitSize(" 10")) << sc->output();  // one of the burst took effect
  sc->send("1:{\"cols\":90,\"rows\":20}");           // and a later one finds room again
  EXPECT_TRUE(sc->waitSize("20 90")) << sc->output();
  EXPECT_EQ(sc->output().find("nine\r\n"), std::string::npos);
  EXPECT_EQ(sc->output().find("zero"), std::string::npos);
}

TEST_F(ShellTest, LargeOutputArrivesInTextFramesOfAtMost4096Bytes) {
  auto sc = open();
  ASSERT_TRUE(sc);
  sc->send("0:head -c 20000 /dev/zero | tr '\\0' a; echo; echo done$((1+1))\r");
  ASSERT_TRUE(sc->waitOutput("done2")) << sc->output().substr(0, 200);
  size_t as = 0, framesWithA = 0;
  for (const auto& m : sc->messages()) {
    EXPECT_FALSE(m.binary);
    EXPECT_LE(m.data.size(), 4096u);
    size_t n = std::count(m.data.begin(), m.data.end(), 'a');
    as += n;
    if (n > 0) framesWithA++;
  }
  EXPECT_GE(as, 20000u);
  EXPECT_GE(framesWithA, 5u);
}

TEST_F(ShellTest, ShellEndGivesRemainingOutputThenMarkerThenClose) {
  struct Case {
    std::string input, lastOutput, reason;
  };
  const Case cases[] = {
      {"0:echo bye$((1+2)); exit\r", "bye3", "session ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto sc = open();
    ASSERT_TRUE(sc);
    sc->send(c.input);
    auto closed = sc->waitClosed();
    ASSERT_TRUE(closed.has_value()) << sc->output();
    auto msgs = sc->messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().data, "__exit__: " + c.reason);
    std::string before;
    for (size_t i = 0; i + 1 < msgs.size(); i++) before += msgs[i].data;
    EXPECT_NE(before.find(c.lastOutput + "\r\n"), std::string::npos) << before;
    if (c.reason.size() <= 123) {
      EXPECT_EQ(*closed, "websocket: close 1000 (normal): " + c.reason);
    }
  }
}

TEST_F(ShellTest, MissingPodOrContainerEndsWithTheApiError) {
  struct Case {
    std::string query, reason;
  };
  const Case cases[] = {
      {"ns=shop&pod=nope", "pods \"nope\" not found"},
      {"ns=shop&pod=api-7d9f8b6c5-x2x4k&container=nope",
       "container nope is not valid for pod api-7d9f8b6c5-x2x4k"},
      {"ns=shop&pod=a%2Fb", "invalid resource name \"a/b\": [may not contain '/']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto sc = open(c.query);
    ASSERT_TRUE(sc);
    auto closed = sc->waitClosed();
    ASSERT_TRUE(closed.has_value());
    auto msgs = sc->messages();
    ASSERT_EQ(msgs.size(), 1u) << sc->output();
    EXPECT_EQ(msgs[0].data, "__exit__: " + c.reason);
    EXPECT_EQ(*closed, "websocket: close 1000 (normal): " + c.reason);
  }
}

// Processes whose command line starts with `prefix`.
int countProcesses(const std::string& prefix) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (auto* e = readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.rfind(prefix, 0) == 0) n++;
  }
  closedir(d);
  return n;
}

TEST_F(ShellTest, ClosingThePageEndsAForegroundProgram) {
  auto sc = open();
  ASSERT_TRUE(sc);
  // A duration no other process uses, so the count below sees only this one.
  std::string sleeper = "sleep 1000." + std::to_string(getpid());
  sc->send("0:" + sleeper + "\r");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (countProcesses(sleeper) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(countProcesses(sleeper), 1);
  sc->close();
  // Left alone the program would run for 1000 seconds; it ends with the page.
  auto closedAt = std::chrono::steady_clock::now();
  while (countProcesses(sleeper) > 0 && std::chrono::steady_clock::now() < closedAt + 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(countProcesses(sleeper), 0);
}

}  // namespace
