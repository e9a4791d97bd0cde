#pragma once
// The pod list: one row per pod with a one-line reason for anything unhealthy.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/health.h"
#include "core/pod_facts.h"
#include "platform/json/writer.h"
#include "platform/kube/types.h"

namespace bf::cluster {

struct PodRow {
  std::string namespace_, name, ready, status;
  int32_t restarts = 0;
  std::string cpuUsage, memUsage;
  int64_t rawCpu = 0, rawMem = 0;
  std::string nodeName, podIP;
  bool isReady = false;
  std::string message, age;
  std::vector<std::string> containers;
  int64_t cpuRequest = 0, cpuLimit = 0, memRequest = 0, memLimit = 0;
  std::string ownerKind, ownerName;
  // The message's reason with the source's whole text (all lines, up to 4096 bytes), for
  // the page's tooltip; empty when "message" already says all of it.
  std::string messageFull;

  void toJson(json::Writer& w) const;
};

struct OwnerName {
  std::string kind, name;
};

// Summed container usage of one pod, kept exact until the row is built.
using PodUsage = core::ExactUsage;

// Lookups by "namespace/name".
using JobOwners = std::unordered_map<std::string, OwnerName>;
using UsageByPod = core::UsageByPod;

JobOwners jobOwners(const std::vector<kube::Job>& jobs);
UsageByPod podUsage(const std::vector<kube::PodMetrics>& metrics);

// Builds one row. `nowUnixNanos` fixes the clock for the age.
PodRow buildPodRow(const kube::Pod& p, const JobOwners& owners, const UsageByPod& usage,
                   int64_t nowUnixNanos);
PodRow buildPodRow(const core::PodFacts& f, const JobOwners& owners, const UsageByPod& usage,
                   int64_t nowUnixNanos);

// Messages that the Warning-event overlay may replace.
bool needsEventOverlay(std::string_view message);

// Replaces the messages of rows that need it with the reason of the latest Warning
// event on their pod.
void applyEventOverlay(std::vector<PodRow>& rows, const std::vector<kube::Event>& events);

void sortPodRows(std::vector<PodRow>& rows);
std::string encodePodRows(const std::vector<PodRow>& rows);

// The same answer as building, overlaying, sorting and encoding the rows, written
// straight from the facts (already in namespace, name order) without a row per pod.
// `events` is read only when a row needs the overlay; `sizeHint` is reserved.
using LiveEvents = std::vector<std::shared_ptr<const kube::Event>>;
std::string encodePodAnswer(const std::vector<std::shared_ptr<const core::PodFacts>>& pods,
                            const JobOwners& owners, const UsageByPod& usage,
                            const std::function<LiveEvents()>& events, int64_t nowUnixNanos,
                            size_t sizeHint = 0);

}  // namespace bf::cluster
