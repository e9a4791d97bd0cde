// /api/stats and /api/namespaces end to end against kubesim's basic cluster.
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace bft;

namespace {

class StatsTest : public BasicClusterTest {};

// cp-1 3800m + worker-1 7800m + worker-2 7800m; 7600Mi + 15Gi + 15Gi.
std::string caps() {
  // 7969177600 + 32212254720 = 40181432320 bytes, which is past 32 bits, hence the LL factors.
  const int64_t mem = 7600LL * 1048576 + 2 * 15LL * 1073741824;
  // This is only the tail of the object, closing brace included; each caller supplies the opening
  // brace and the usage fields.
  return "\"totalCpuCap\":19400,\"totalMemCap\":" + std::to_string(mem) + ",\"nodeCount\":3}";
}

}  // namespace

TEST_F(StatsTest, TotalsOverNodesAndNodeMetrics) {
  auto r = app_->get("/api/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Usage: cp-1 450m/2200Mi + worker-1 1200m/6Gi (worker-2 has no metrics).
  const int64_t usedMem = 2200LL * 1048576 + 6LL * 1073741824;
  // CPU is 450 + 1200 = 1650 and memory 2306867200 + 6442450944 = 8749318144. A node without
  // metrics adds nothing to usage but still counts in capacity and nodeCount.
  EXPECT_EQ(r.body, "{\"totalCpuUsage\":1650,\"totalMemUsage\":" + std::to_string(usedMem) + "," +
                        caps() + "\n");
}

TEST_F(StatsTest, MetricsAbsentStillAnswersCapacity) {
  // Only the metrics call fails here, so usage drops to zero while the capacity from the node list
  // stays whole.
  sim_->fault("/apis/metrics.k8s.io/v1beta1/nodes", 404, 0, "GET",
              "the server could not find the requested resource");
  auto r = app_->get("/api/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"totalCpuUsage\":0,\"totalMemUsage\":0," + caps() + "\n");
}

TEST_F(StatsTest, NodeListFailureIs500) {
  // Without the node list there is no capacity to report, so the request fails: the cluster's 403
  // becomes a 500 that keeps its message.
  sim_->fault("/api/v1/nodes", 403, 0, "GET", "nodes is forbidden");
  auto r = app_->get("/api/stats");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"nodes is forbidden\"}\n");
}

TEST_F(StatsTest, NamespacesSortedByteWise) {
  auto r = app_->get("/api/namespaces");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"(["batch","default","kube-system","shop"])"
                    "\n");

  // Names that only sort right byte-wise.
  ASSERT_EQ(sim_->admin("POST", "/_sim/objects",
                        R"({"kind":"List","items":[)"
                        R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"A"}},)"
                        R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"b"}}]})")
                .status,
            200);
  r = app_->get("/api/namespaces");
  ASSERT_EQ(r.status, 200) << r.body;
  // "A" is byte 65 and comes before every lowercase name; "b" precedes "batch" because it is a
  // prefix of it.
  EXPECT_EQ(r.body, R"(["A","b","batch","default","kube-system","shop"])"
                    "\n");

  // Set after two good answers, so this also shows that an earlier list is not served in place of
  // the error.
  sim_->fault("/api/v1/namespaces", 500, 0, "GET", "boom");
  r = app_->get("/api/namespaces");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"boom\"}\n");
}
