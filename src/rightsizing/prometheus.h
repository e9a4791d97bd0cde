#pragma once
// Usage history read from a Prometheus server (its HTTP API) instead of the history
// service: the queries, the answer's decoding, and the per-workload aggregate, which is
// the history service's own (core/usage_aggregate.h) over one point per query step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/usage_aggregate.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/client/client.h"
#include "platform/kube/types.h"
#include "rightsizing/report.h"

namespace bf::rightsizing {

// The evaluation times of one range query, in seconds since the epoch: every step from
// start to end, both on whole multiples of the step, so they fall on the same instants
// from one request to the next.
struct PromRange {
  int64_t start = 0, end = 0, step = 0;
};
// The steps of the window ending now: the sample interval, widened when the window would
// need more points per series than the server answers (11,000).
PromRange promRange(int64_t nowSec, std::chrono::nanoseconds window,
                    std::chrono::nanoseconds interval);

// The label matcher of a batch of namespaces: namespace="a", or namespace=~"a|b|c".
std::string namespaceMatcher(const std::vector<std::string>& namespaces);
// Per-pod CPU use (cores) and working set (bytes) at each step; a pod counts at a step
// only when it was scraped within that step, so a gap stays a gap.
std::string cpuQuery(std::string_view matcher, int64_t stepSec);
// The matcher of some pods of one namespace.
std::string podMatcher(const std::string& ns, const std::vector<std::string>& pods);
std::string memQuery(std::string_view matcher, int64_t stepSec);

// One pod's values by time (milliseconds), in time order.
using PodSeries = std::vector<std::pair<int64_t, double>>;
// namespace + "/" + pod -> series.
using SeriesMap = std::unordered_map<std::string, PodSeries>;

// Decodes a query_range answer. Anything but a "success" matrix is an error naming the
// reason (the server's own error text, HTML, not JSON); so is any value that is not a
// finite number at or above zero, as no such value may reach a verdict.
Result<SeriesMap> decodeMatrix(std::string_view body);
// The error of an answer that is not 200, from its body when it is the server's JSON.
Error answerError(int status, std::string_view body);

// A workload as the cluster has it now: its pods (Running or Pending), per-pod requests
// of its first pod in list order, and its kind, by the sampler's grouping.
struct WorkloadPods {
  std::string ns, workload, ownerKind;
  int64_t cpuReq = 0, memReq = 0;
  std::vector<std::string> pods;
};
std::vector<WorkloadPods> workloadsOf(const std::vector<kube::Pod>& pods,
                                      const std::vector<kube::Job>& jobs);

// Groups the workloads' namespaces into batches of about `podBudget` pods (a bigger
// namespace is a batch of its own), in name order.
std::vector<std::vector<std::string>> namespaceBatches(const std::vector<WorkloadPods>& ws,
                                                       size_t podBudget);

// One point per step at which at least one pod of the workload has both figures: the
// average per such pod (CPU in whole millicores, memory in bytes, remainder dropped), as
// a sampling pass would post. Workloads with no point get no row.
std::vector<core::Point> workloadPoints(const WorkloadPods& w, const SeriesMap& cpu,
                                          const SeriesMap& mem);
// The history service's aggregate as the report's row type.
AggRow aggRowOf(const core::Aggregate& g);
std::vector<AggRow> promAggregates(const std::vector<WorkloadPods>& workloads,
                                   const SeriesMap& cpu, const SeriesMap& mem);

// Bounds of the source: one answer's size and the pods per batch.
inline constexpr size_t kPromAnswerMax = 64u << 20;
inline constexpr size_t kPromBatchPods = 1000;

class PromClient {
 public:
  PromClient(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}
  const std::string& url() const { return url_; }

  // One query_range call: the answer's body, refused past kPromAnswerMax bytes.
  Result<std::string> queryRange(const Context& ctx, const std::string& query,
                                 const PromRange& range);
  // One workload's points over the window.
  Result<std::vector<core::Point>> fetchSeries(const Context& ctx, const WorkloadPods& w,
                                                  const PromRange& range);
  // Bytes of answers received so far (for the benchmarks).
  int64_t bytesReceived() const { return bytes_; }

  // The aggregates over the window for the given workloads, batch by batch.
  Result<std::vector<AggRow>> fetchAggregate(const Context& ctx,
                                             const std::vector<WorkloadPods>& workloads,
                                             const PromRange& range);

 private:
  std::string url_, token_;
  client::HttpClient client_;
  std::atomic<int64_t> bytes_{0};
};

}  // namespace bf::rightsizing
