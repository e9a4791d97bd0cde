// /api/nodes end to end against kubesim's basic cluster: usage, pod counts, kubelet
// summaries, and the best-effort calls failing or hanging.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/json/value.h"
#include "support/harness.h"

using namespace bft;

namespace {

class NodesTest : public BasicClusterTest {
 protected:

  // worker-1 has no summary in the fixture: kubesim makes one up; read it back.
  static std::pair<std::string, std::string> worker1Fs() {
    const auto v = parsed(sim_->api("GET", "/api/v1/nodes/worker-1/proxy/stats/summary"));
    const auto& fs = v["node"]["fs"];
    return {std::to_string(fs["usedBytes"].asInt()), std::to_string(fs["availableBytes"].asInt())};
  }

};

// The three rows with usage, counts and storage left as parameters.
std::string nodesAnswer(const std::string& cpUsage, const std::string& w1Usage,
                        const std::string& cpPods, const std::string& w1Pods,
                        const std::string& w2Pods, const std::string& cpEph,
                        const std::string& w1Eph) {
  return R"([{"name":"cp-1","role":"control-plane","ready":true,"age":"40d","cpuCap":3800,)" +
         cpUsage + R"(,"memCap":7969177600,)" + "MEMCP" + R"(,"ephCap":102005473280,)" + cpEph +
         R"(,"podCount":)" + cpPods +
         R"(,"podLimit":110},)"
         R"({"name":"worker-1","role":"worker","ready":true,"age":"30d","cpuCap":7800,)" +
         w1Usage + R"(,"memCap":16106127360,)" + "MEMW1" + R"(,"ephCap":204010946560,)" + w1Eph +
         R"(,"podCount":)" + w1Pods +
         R"(,"podLimit":110},)"
         R"({"name":"worker-2","role":"worker","ready":false,"age":"2d","cpuCap":7800,)"
         R"("cpuUsed":0,"memCap":16106127360,"memUsed":0,"ephCap":204010946560,)"
         R"("ephUsed":0,"ephAvail":0,"ephHasUsed":false,"podCount":)" +
         w2Pods +
         R"(,"podLimit":110}])"
         "\n";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

const char kNoEph[] = R"("ephUsed":0,"ephAvail":0,"ephHasUsed":false)";

}  // namespace

TEST_F(NodesTest, FullAnswer) {
  auto r = app_->get("/api/nodes");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto [used, avail] = worker1Fs();
  // worker-1 runs six live pods (a Pending one bound to it counts; Succeeded and Failed
  // ones don't); worker-2's kubelet answers 500, so it has no storage reading.
  auto want =
      nodesAnswer(R"("cpuUsed":450)", R"("cpuUsed":1200)", "1", "6", "1",
                  R"("ephUsed":20000000000,"ephAvail":80000000000,"ephHasUsed":true)",
                  R"("ephUsed":)" + used + R"(,"ephAvail":)" + avail + R"(,"ephHasUsed":true)");
  want = replaceAll(want, "MEMCP", R"("memUsed":2306867200)");
  want = replaceAll(want, "MEMW1", R"("memUsed":6442450944)");
  EXPECT_EQ(r.body, want);
}

TEST_F(NodesTest, MetricsAndPodListsFailingLeaveZeros) {
  sim_->fault("/apis/metrics.k8s.io/v1beta1/nodes", 404, 0, "GET",
              "the server could not find the requested resource");
  sim_->fault("/api/v1/pods", 500, 0, "GET", "boom");
  auto r = app_->get("/api/nodes");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto [used, avail] = worker1Fs();
  auto want =
      nodesAnswer(R"("cpuUsed":0)", R"("cpuUsed":0)", "0", "0", "0",
                  R"("ephUsed":20000000000,"ephAvail":80000000000,"ephHasUsed":true)",
                  R"("ephUsed":)" + used + R"(,"ephAvail":)" + avail + R"(,"ephHasUsed":true)");
  want = replaceAll(want, "MEMCP", R"("memUsed":0)");
  want = replaceAll(want, "MEMW1", R"("memUsed":0)");
  EXPECT_EQ(r.body, want);
}

TEST_F(NodesTest, HangingKubeletsCostTwoSecondsNotTheBudget) {
  // Both healthy kubelets stop answering; each summary has its own 2-second limit and
  // they run side by side.
  sim_->fault("/api/v1/nodes/cp-1/proxy/stats/summary", 0, 30000);
  sim_->fault("/api/v1/nodes/worker-1/proxy/stats/summary", 0, 30000);
  const auto start = std::chrono::steady_clock::now();
  auto r = app_->get("/api/nodes");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.body;
  auto want = nodesAnswer(R"("cpuUsed":450)", R"("cpuUsed":1200)", "1", "6", "1", kNoEph, kNoEph);
  want = replaceAll(want, "MEMCP", R"("memUsed":2306867200)");
  want = replaceAll(want, "MEMW1", R"("memUsed":6442450944)");
  EXPECT_EQ(r.body, want);
  // Without the per-summary limit the answer would wait for the whole 15-second budget.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(NodesTest, NodeListFailureIs500) {
  sim_->fault("/api/v1/nodes", 500, 0, "GET", "apiserver overloaded");
  auto r = app_->get("/api/nodes");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"apiserver overloaded\"}\n");
}
