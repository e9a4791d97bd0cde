#pragma once
// The node list: allocatable capacity against live usage, root file-system usage from
// each kubelet's statistics summary, and pod counts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pod_facts.h"
#include "platform/json/writer.h"
#include "platform/kube/types.h"

namespace bf::cluster {

struct NodeRow {
  std::string name;
  std::string role;
  bool ready = false;
  std::string age;
  int64_t cpuCap = 0;
  int64_t cpuUsed = 0;
  int64_t memCap = 0;
  int64_t memUsed = 0;
  int64_t ephCap = 0;
  int64_t ephUsed = 0;
  int64_t ephAvail = 0;
  bool ephHasUsed = false;
  int64_t podCount = 0;
  int64_t podLimit = 0;

  void write(json::Writer& w) const;
};

// The node's root file system as its statistics summary reports it.
using FsStats = kube::NodeSummary::Fs;

// The summary's file system; nullopt when it reports no capacity (a summary without a
// usable file system).
std::optional<FsStats> usableFs(const kube::NodeSummary& summary);

// Pods bound to each node that are neither Succeeded nor Failed.
using PodsByNode = std::unordered_map<std::string, int64_t>;
PodsByNode podCountsByNode(const std::vector<kube::Pod>& pods);
PodsByNode podCountsByNode(const std::vector<std::shared_ptr<const core::PodFacts>>& pods);

// One row. `usage` is the node's metrics (nullptr without), `fs` its summary.
NodeRow buildNodeRow(const kube::Node& n, const kube::ResourceList* usage, int64_t podCount,
                  const std::optional<FsStats>& fs, int64_t nowNanos);

// Every row, sorted by name. `metrics` and `pods` are nullptr when their listing
// failed; `fs` runs parallel to `nodes`.
std::vector<NodeRow> buildNodeRows(const std::vector<kube::Node>& nodes,
                                const std::vector<kube::NodeMetrics>* metrics,
                                const std::vector<kube::Pod>* pods,
                                const std::vector<std::optional<FsStats>>& fs, int64_t nowNanos);
// The same with the pod counts already made (nullptr when the pods are unknown).
std::vector<NodeRow> buildNodeRowsFromCounts(const std::vector<kube::Node>& nodes,
                                             const std::vector<kube::NodeMetrics>* metrics,
                                             const PodsByNode* counts,
                                             const std::vector<std::optional<FsStats>>& fs,
                                             int64_t nowNanos);

std::string encodeNodes(const std::vector<NodeRow>& rows);

}  // namespace bf::cluster
