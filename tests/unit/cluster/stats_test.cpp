/*
 * Checks the cluster totals and the sorted namespace list. Capacity is summed over the nodes and
 * usage over the metrics items, two independent inputs that are not joined by name. The totals are
 * compared as numbers and once as written JSON.
 */
#include "cluster/stats.h"

#include <gtest/gtest.h>

using namespace bf;

namespace {

kube::Node node(std::vector<std::pair<std::string, std::string>> allocatable) {
  kube::Node n;
  for (const auto& [name, text] : allocatable) {
    // Quantities are parsed from text so the cases exercise real units. The result is dereferenced
    // unchecked, so the text must be valid.
    n.allocatable.items.emplace_back(name, *kube::Quantity::parse(text));
  }
  return n;
}

}  // namespace

// A single node per case isolates the unit conversion: 250u is a quarter of a millicore and must
// become 1, because rounding down would lose it entirely.
TEST(Stats, AllocatableTotalsRoundUp) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> allocatable;
    int64_t cpu, mem;
  } cases[] = {
      {"millicores", {{"cpu", "1500m"}}, 1500, 0},
      {"whole cores", {{"cpu", "2"}}, 2000, 0},
      {"quarter millicore rounds up", {{"cpu", "250u"}}, 1, 0},
      {"binary memory", {{"memory", "4Gi"}}, 0, 4294967296},
      {"decimal memory", {{"memory", "1G"}}, 0, 1000000000},
      {"nothing allocatable", {}, 0, 0},
  };
  for (const auto& c : cases) {
    // The null metrics pointer stands for an absent listing and must not affect capacity.
    const auto s = cluster::buildStats({node(c.allocatable)}, nullptr);
    EXPECT_EQ(s.totalCpuCap, c.cpu) << c.what;
    EXPECT_EQ(s.totalMemCap, c.mem) << c.what;
    EXPECT_EQ(s.nodeCount, 1) << c.what;
  }
}

TEST(Stats, UsageFromEveryMetricsItem) {
  std::vector<kube::Node> nodes = {node({{"cpu", "4"}, {"memory", "8Gi"}}),
                                   node({{"cpu", "2"}})};  // lacks memory: adds 0
  kube::NodeMetrics a, stray;
  a.meta.name = "a";
  a.usage.items = {{"cpu", *kube::Quantity::parse("1200m")},
                   {"memory", *kube::Quantity::parse("1Gi")}};
  stray.meta.name = "not-in-node-list";  // still counts
  stray.usage.items = {{"cpu", *kube::Quantity::parse("300m")}};
  std::vector<kube::NodeMetrics> metrics = {a, stray};

  // CPU usage is 1200 + 300 = 1500 with the stray item included, and capacity is 4000 + 2000 =
  // 6000 millicores.
  const auto s = cluster::buildStats(nodes, &metrics);
  json::Writer w;
  s.write(w);
  EXPECT_EQ(w.str(),
            "{\"totalCpuUsage\":1500,\"totalMemUsage\":1073741824,\"totalCpuCap\":6000,"
            "\"totalMemCap\":8589934592,\"nodeCount\":2}");

  // No metrics API: usage 0, capacity still filled.
  const auto bare = cluster::buildStats(nodes, nullptr);
  EXPECT_EQ(bare.totalCpuUsage, 0);
  EXPECT_EQ(bare.totalMemUsage, 0);
  EXPECT_EQ(bare.totalCpuCap, 6000);
}

TEST(Namespaces, ByteOrder) {
  std::vector<kube::Namespace> nss;
  // The last name is written as UTF-8 bytes. Its first byte, 0xc3, is above all ASCII, so it sorts
  // last, and capital A sorts before a. A locale-aware sort would order these differently.
  for (const char* n : {"b", "a", "kube-system", "A", "\xc3\xa9t\xc3\xa9"}) {
    kube::Namespace ns;
    ns.meta.name = n;
    nss.push_back(ns);
  }
  EXPECT_EQ(cluster::namespaceNames(nss),
            (std::vector<std::string>{"A", "a", "b", "kube-system", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_TRUE(cluster::namespaceNames({}).empty());
}
