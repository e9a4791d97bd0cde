/*
 * Checks how node rows are assembled from separate sources: the node objects, the metrics listing,
 * the pod listing and per-node file system figures. The first test covers decoding a node summary
 * and deciding whether its file system numbers are usable. The second joins all sources, compares
 * the sorted rows as JSON, and then repeats the build with the optional sources absent.
 */
#include "cluster/nodes.h"

#include <gtest/gtest.h>

#include "platform/kube/decode.h"

using namespace bf;

namespace {

const int64_t kNowSec = 1'700'000'000LL;
const int64_t kNow = kNowSec * 1'000'000'000LL;

// The parse result is dereferenced without a check, so callers must pass well-formed quantity
// text.
kube::Quantity q(const char* s) { return *kube::Quantity::parse(s); }

kube::Node node(const std::string& name,
                std::vector<std::pair<std::string, std::string>> labels = {}) {
  kube::Node n;
  n.meta.name = name;
  // 50 hours is two days and two hours, which the age cell shows as 2d.
  n.meta.creationTimestamp = kNowSec - 50 * 3600;
  n.meta.labels = std::move(labels);
  n.allocatable.items = {{"cpu", q("3500m")},
                         {"memory", q("16Gi")},
                         {"ephemeral-storage", q("100G")},
                         {"pods", q("110")}};
  kube::Condition ready;
  ready.type = "Ready";
  ready.status = "True";
  n.conditions = {ready};
  return n;
}

kube::Pod pod(const std::string& nodeName, const std::string& phase) {
  kube::Pod p;
  p.nodeName = nodeName;
  p.phase = phase;
  return p;
}

}  // namespace

// Each body passes through two steps that can reject it, decoding and then usableFs. The table
// states just the combined outcome, so a zero capacity and a body that is not JSON both end as no
// value.
TEST(NodeRow, SummaryFileSystem) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    int64_t used, avail;
  } cases[] = {
      {"valid",
       R"({"node":{"nodeName":"a","fs":{"availableBytes":60000,"capacityBytes":100000,"usedBytes":40000,"inodes":9}},"pods":[{"x":1}]})",
       true, 40000, 60000},
      {"zero capacity", R"({"node":{"fs":{"availableBytes":1,"capacityBytes":0,"usedBytes":1}}})",
       false, 0, 0},
      {"no fs", R"({"node":{"nodeName":"a"}})", false, 0, 0},
      {"not JSON", "<html>bad gateway</html>", false, 0, 0},
      {"wrong type", R"({"node":{"fs":{"capacityBytes":"100","usedBytes":1}}})", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto summary = kube::decodeNodeSummary(c.body);
    const auto fs = summary ? cluster::usableFs(*summary) : std::nullopt;
    ASSERT_EQ(fs.has_value(), c.ok) << c.what;
    if (fs) {
      EXPECT_EQ(fs->usedBytes, c.used) << c.what;
      EXPECT_EQ(fs->availableBytes, c.avail) << c.what;
    }
  }
}

TEST(NodeRows, UsagePodCountsAndStorage) {
  // The nodes are given as b, a but the rows must come back as a, b. The fs vector follows the
  // input order, so its first entry belongs to b and has to stay with b through the sort.
  std::vector<kube::Node> nodes = {node("b"),
                                   node("a", {{"node-role.kubernetes.io/control-plane", ""}})};
  kube::NodeMetrics m;
  m.meta.name = "b";
  // 250500u is 250.5 millicores and is expected as 251, rounded up. Node a has no metrics item, so
  // its usage stays 0.
  m.usage.items = {{"cpu", q("250500u")}, {"memory", q("1Gi")}};
  std::vector<kube::NodeMetrics> metrics = {m};
  // For b the Succeeded and Failed pods are left out, giving 2. The pod without a node name counts
  // nowhere, and the Unknown pod still counts for a.
  std::vector<kube::Pod> pods = {pod("b", "Running"), pod("b", "Pending"), pod("b", "Succeeded"),
                                 pod("b", "Failed"),  pod("", "Pending"),  pod("a", "Unknown")};
  std::vector<std::optional<cluster::FsStats>> fs = {cluster::FsStats{70, 30, 100}, std::nullopt};

  const auto rows = cluster::buildNodeRows(nodes, &metrics, &pods, fs, kNow);
  ASSERT_EQ(rows.size(), 2u);
  // ephCap comes from the allocatable 100G and not from the 100 in FsStats, whose figures supply
  // ephUsed and ephAvail alone.
  EXPECT_EQ(cluster::encodeNodes(rows),
            "[{\"name\":\"a\",\"role\":\"control-plane\",\"ready\":true,\"age\":\"2d\","
            "\"cpuCap\":3500,\"cpuUsed\":0,\"memCap\":17179869184,\"memUsed\":0,"
            "\"ephCap\":100000000000,\"ephUsed\":0,\"ephAvail\":0,\"ephHasUsed\":false,"
            "\"podCount\":1,\"podLimit\":110},"
            "{\"name\":\"b\",\"role\":\"worker\",\"ready\":true,\"age\":\"2d\","
            "\"cpuCap\":3500,\"cpuUsed\":251,\"memCap\":17179869184,\"memUsed\":1073741824,"
            "\"ephCap\":100000000000,\"ephUsed\":30,\"ephAvail\":70,\"ephHasUsed\":true,"
            "\"podCount\":2,\"podLimit\":110}]");

  // Without metrics and pods (both listings failed) the rows still come, zeroed.
  const auto bare = cluster::buildNodeRows(nodes, nullptr, nullptr, {}, kNow);
  // The empty fs vector is shorter than the node list, which must be accepted as no figures for
  // those nodes.
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[1].cpuUsed, 0);
  EXPECT_EQ(bare[1].podCount, 0);
  EXPECT_FALSE(bare[1].ephHasUsed);
}
