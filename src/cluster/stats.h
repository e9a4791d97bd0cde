#pragma once
// Cluster-wide totals for the page header, and the namespace names.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "platform/kube/types.h"

namespace bf::cluster {

struct Stats {
  int64_t totalCpuUsage = 0;
  int64_t totalMemUsage = 0;
  int64_t totalCpuCap = 0;
  int64_t totalMemCap = 0;
  int64_t nodeCount = 0;

  void write(json::Writer& w) const;
};

// Allocatable totals over every node, usage totals over every node-metrics item
// (matched to nothing: whatever the metrics API returns counts). `metrics` is nullptr
// when its listing failed.
Stats buildStats(const std::vector<kube::Node>& nodes,
                 const std::vector<kube::NodeMetrics>* metrics);

// Namespace names in byte order.
std::vector<std::string> namespaceNames(const std::vector<kube::Namespace>& nss);

}  // namespace bf::cluster
