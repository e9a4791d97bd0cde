// The live cache (-watch) end to end: the same answers as fetching per request once
// the cluster is quiet, recovery from expired and dropped watches, the stale header
// while the API server fails, and the change stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "support/harness.h"

using namespace bft;
using bf::json::Value;
using namespace std::chrono_literals;

namespace {

// Waits until ok() holds (checked every 100 ms) or the time is up.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// The answer without its "age" members: ages are computed when each answer is made.
Value withoutAges(const Value& v) {
  if (v.isArray()) {
    std::vector<Value> out;
    for (const auto& x : v.asArray()) out.push_back(withoutAges(x));
    return Value(std::move(out));
  }
  if (!v.isObject()) return v;
  std::map<std::string, Value> out;
  for (const auto& [k, x] : v.asObject()) {
    if (k != "age") out[k] = withoutAges(x);
  }
  return Value(std::move(out));
}

// Reads a streamed answer for up to `limit`, until `want` appears in it.
std::string readStream(int port, const std::string& path, const std::string& want,
                       std::chrono::milliseconds limit,
                       const std::function<void()>& afterOpen = {}) {
  int fd = dialLoopback(port);
  if (fd < 0) return "connect failed";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  bool opened = false;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && got.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (!opened && got.find("\r\n\r\n") != std::string::npos) {
      opened = true;
      if (afterOpen) afterOpen();
    }
  }
  ::close(fd);
  return got;
}

// "2006-01-02T15:04:05Z": RFC 3339, whole seconds, UTC.
bool isStamp(const std::string& s) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

std::string newPod(const std::string& name) {
  return R"({"kind":"Pod","metadata":{"name":")" + name +
         R"(","namespace":"shop","creationTimestamp":"-1m"},)"
         R"("spec":{"nodeName":"worker-1","containers":[{"name":"c"}]},)"
         R"("status":{"phase":"Running","containerStatuses":[{"name":"c","ready":true,)"
         R"("restartCount":0}]}})";
}

bool listsPod(App& app, const std::string& name) {
  auto r = app.get("/api/pods");
  return r.status == 200 && r.body.find("\"name\":\"" + name + "\"") != std::string::npos;
}

// One kubesim (the basic fixture plus a small generated cluster) with two dashboards
// on it: one fetching per request, one keeping the live cache.
class WatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = std::make_unique<Sim>("basic.yaml", std::vector<std::string>{"--synthetic", "3:300:4"});
    poll_ = std::make_unique<App>(sim_->kubeconfig());
    live_ = std::make_unique<App>(sim_->kubeconfig(), App::Options{{"-watch"}, {}, {}, {}});
  }
  static void TearDownTestSuite() {
    live_.reset();
    poll_.reset();
    sim_.reset();
  }
  void SetUp() override { ASSERT_TRUE(eventually(watching)) << "the cache never watched"; }
  void TearDown() override {
    sim_->clearFaults();
    sim_->admin("POST", "/_sim/churn", R"({"rate":0})");
  }
  // Every one of the cache's five lists is being watched.
  static bool watching() {
    return parsed(sim_->admin("GET", "/_sim/watches"))["open"].asInt() >= 5;
  }
  static int64_t podLists() {
    return parsed(sim_->admin("GET", "/_sim/traffic"))["/api/v1/pods"]["list"].asInt();
  }

  static inline std::unique_ptr<Sim> sim_;
  static inline std::unique_ptr<App> poll_, live_;
};

}  // namespace

TEST_F(WatchTest, AnswersMatchPollModeAfterChurnStops) {
  ASSERT_EQ(sim_->admin("POST", "/_sim/churn", R"({"rate":100})").status, 200);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(sim_->admin("POST", "/_sim/churn", R"({"rate":0})").status, 200);
  EXPECT_GT(parsed(sim_->admin("GET", "/_sim/churn"))["changes"].asInt(), 50);
  for (const char* path : {"/api/pods", "/api/jobs", "/api/nodes", "/api/stats", "/api/namespaces"}) {
    // The live copy catches up within moments of the last change.
    std::string polled, cached;
    bool same = eventually(
        [&] {
          auto p = poll_->get(path);
          auto l = live_->get(path);
          if (p.status != 200 || l.status != 200) return false;
          polled = withoutAges(parsed(p)).dump();
          cached = withoutAges(parsed(l)).dump();
          return polled == cached && l.header("x-brackenfold-stale-since").empty();
        },
        10s);
    EXPECT_TRUE(same) << path << "\npoll: " << polled.substr(0, 400)
                      << "\nlive: " << cached.substr(0, 400);
  }
}

TEST_F(WatchTest, ExpiredAndDroppedWatchesRecover) {
  const int64_t before = podLists();
  // Compaction: every watch gets ERROR 410 and the cache lists again.
  ASSERT_EQ(sim_->admin("POST", "/_sim/compact").status, 200);
  EXPECT_TRUE(eventually([&] { return podLists() > before; })) << "no re-list after 410";
  ASSERT_EQ(sim_->admin("POST", "/_sim/objects", newPod("after-compact")).status, 200);
  EXPECT_TRUE(eventually([&] { return listsPod(*live_, "after-compact"); }));

  // Dropped watches (an API server restart) reconnect and carry on.
  ASSERT_EQ(sim_->admin("DELETE", "/_sim/watches").status, 200);
  ASSERT_EQ(sim_->admin("POST", "/_sim/objects", newPod("after-drop")).status, 200);
  EXPECT_TRUE(eventually([&] { return listsPod(*live_, "after-drop"); }));
  EXPECT_TRUE(eventually(watching));
  ASSERT_EQ(sim_->api("DELETE", "/api/v1/namespaces/shop/pods/after-drop").status, 200);
  EXPECT_TRUE(eventually([&] { return !listsPod(*live_, "after-drop"); }));
}

TEST_F(WatchTest, StaleWhileTheServerFailsThenFresh) {
  // The pod list and its watch fail; the dropped watch cannot come back.
  sim_->fault("/api/v1/pods", 500);
  ASSERT_EQ(sim_->admin("DELETE", "/_sim/watches").status, 200);
  HttpResult r;
  ASSERT_TRUE(eventually([&] {
    r = live_->get("/api/pods");
    return !r.header("x-brackenfold-stale-since").empty();
  }));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(isStamp(r.header("x-brackenfold-stale-since")))
      << r.header("x-brackenfold-stale-since");
  EXPECT_FALSE(parsed(r).asArray().empty());  // the last known rows
  // Lists that read nothing stale carry no header.
  EXPECT_TRUE(live_->get("/api/namespaces").header("x-brackenfold-stale-since").empty());
  EXPECT_EQ(poll_->get("/api/pods").status, 500);

  sim_->clearFaults();
  EXPECT_TRUE(eventually([&] {
    return live_->get("/api/pods").header("x-brackenfold-stale-since").empty();
  }));
}

TEST_F(WatchTest, StreamTellsOfChanges) {
  std::string got = readStream(live_->port(), "/api/stream", "\"resource\":\"pods\"", 10s, [] {
    sim_->admin("POST", "/_sim/objects", newPod("streamed"));
  });
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("event: changed\ndata: {\"resource\":\"pods\"}\n\n"), std::string::npos)
      << got;
  // Without the cache the stream only keeps itself open.
  std::string quiet = readStream(poll_->port(), "/api/stream", "event:", 1500ms);
  EXPECT_NE(quiet.find(": stream open"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("event:"), std::string::npos) << quiet;
  // The sender checks hold here as on every API route.
  auto cross = live_->request("GET", "/api/stream", {}, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
}

// The API server goes away and comes back on the same address: the cache serves its last
// rows marked stale meanwhile, and follows the cluster again by itself afterwards.
TEST(WatchRestart, StaleWhileTheServerIsDownThenFollowsItAgain) {
  Sim sim("basic.yaml");
  App live(sim.kubeconfig(), App::Options{{"-watch"}, {}, {}, {}});
  auto openWatches = [&] { return parsed(sim.admin("GET", "/_sim/watches"))["open"].asInt(); };
  ASSERT_TRUE(eventually([&] { return openWatches() >= 5; })) << "the cache never watched";
  auto before = live.get("/api/pods");
  ASSERT_EQ(before.status, 200);
  ASSERT_TRUE(before.header("x-brackenfold-stale-since").empty());
  const auto rows = parsed(before).asArray().size();
  ASSERT_GT(rows, 0u);

  sim.stop();
  HttpResult r;
  ASSERT_TRUE(eventually([&] {
    r = live.get("/api/pods");
    return !r.header("x-brackenfold-stale-since").empty();
  })) << r.status
      << " " << r.body.substr(0, 300);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(isStamp(r.header("x-brackenfold-stale-since")))
      << r.header("x-brackenfold-stale-since");
  EXPECT_EQ(parsed(r).asArray().size(), rows);  // the last known rows, all of them
  // Later answers keep the moment it went stale.
  std::this_thread::sleep_for(1500ms);
  auto later = live.get("/api/pods");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.header("x-brackenfold-stale-since"), r.header("x-brackenfold-stale-since"));

  sim.restart();
  EXPECT_TRUE(eventually(
      [&] { return live.get("/api/pods").header("x-brackenfold-stale-since").empty(); }, 30s))
      << "still stale after the restart";
  ASSERT_EQ(sim.admin("POST", "/_sim/objects", newPod("after-restart")).status, 200);
  EXPECT_TRUE(eventually([&] { return listsPod(live, "after-restart"); }));
  auto fresh = live.get("/api/pods");
  EXPECT_TRUE(fresh.header("x-brackenfold-stale-since").empty());
  EXPECT_EQ(parsed(fresh).asArray().size(), rows + 1);
}

// A context switch while the new cluster's first LIST is still on its way, and a switch
// back before it arrives: from each switch answer on, no row of the cluster switched away
// from is served, and that cluster is left with no open watch.
TEST(WatchContextSwitch, NoRowOfTheOldClusterAfterASwitchDuringTheSync) {
  Sim a("basic.yaml");
  Sim b("", {"--synthetic", "2:400:2"});
  ASSERT_EQ(a.admin("POST", "/_sim/objects", newPod("only-in-a")).status, 200);
  ASSERT_EQ(b.admin("POST", "/_sim/objects", newPod("only-in-b")).status, 200);
  TempDir dir;
  const std::string kc = dir.write("config", mergedKubeconfig(a, b), 0600);
  App live(kc, App::Options{{"-watch"}, {}, {}, {}});
  auto openWatches = [](Sim& s) { return parsed(s.admin("GET", "/_sim/watches"))["open"].asInt(); };
  ASSERT_TRUE(eventually([&] { return openWatches(a) >= 5; })) << "the cache never watched a";
  ASSERT_TRUE(listsPod(live, "only-in-a"));
  // B's pod list is slow: its sync is in progress for the next 4 s.
  b.fault("/api/v1/pods", 0, 4000);

  // Every answer to a request that began after the last switch answer is checked.
  std::mutex mu;
  std::string forbidden;  // the marker of the cluster switched away from
  std::chrono::steady_clock::time_point switchedAt;
  std::vector<std::string> leaks;
  int checked = 0;
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      std::string marker;
      std::chrono::steady_clock::time_point since;
      const auto began = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(mu);
        marker = forbidden;
        since = switchedAt;
      }
      auto r = live.get("/api/pods");
      {
        std::lock_guard lk(mu);
        if (!marker.empty() && began >= since) {
          checked++;
          if (r.body.find(marker) != std::string::npos) {
            leaks.push_back(marker + " in an answer " + std::to_string(r.status));
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto switchTo = [&](const std::string& context, const std::string& leaving) {
    auto r = live.post("/api/contexts/switch", R"({"context":")" + context + "\"}");
    std::lock_guard lk(mu);
    forbidden = leaving;
    switchedAt = std::chrono::steady_clock::now();
    return r;
  };

  auto r = switchTo("other", "only-in-a");
  ASSERT_EQ(r.status, 200) << r.body;
  // Cluster A's watches end with the switch.
  EXPECT_TRUE(eventually([&] { return openWatches(a) == 0; }, 10s)) << openWatches(a);
  const auto aLists = parsed(a.admin("GET", "/_sim/traffic"))["/api/v1/pods"]["list"].asInt();

  // Back to A while B's pods have not arrived yet; B's rows must not show from now on.
  std::this_thread::sleep_for(1s);
  r = switchTo("sim", "only-in-b");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(eventually([&] { return listsPod(live, "only-in-a"); }));
  EXPECT_GT(parsed(a.admin("GET", "/_sim/traffic"))["/api/v1/pods"]["list"].asInt(), aLists);
  // B's delayed list comes back after the switch; nothing of it is kept or watched.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(openWatches(b), 0);
  EXPECT_TRUE(eventually([&] { return openWatches(a) >= 5; }));
  done = true;
  poller.join();
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " leaks, first: " << leaks.front();
  EXPECT_GT(checked, 5);
}
