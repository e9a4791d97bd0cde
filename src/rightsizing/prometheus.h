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
// The matcher of some pods of one namespace.
std::string podMatcher(const std::string& ns, const std::vector<std::string>& pods);

// The samples themselves of one metric's container series over the last rangeSec seconds
// (asked at the window's end): metric{container!="",container!="POD",M}[rangeSec s]. The
// per-step figures are computed here from them (cpuSteps, memSteps): Prometheus spends
// ten times longer evaluating the same figures step by step than sending the samples.
std::string rawQuery(std::string_view metric, std::string_view matcher, int64_t rangeSec);
inline constexpr std::string_view kCpuMetric = "container_cpu_usage_seconds_total";
inline constexpr std::string_view kMemMetric = "container_memory_working_set_bytes";
// The look-back each metric needs before the first step: irate's 2S, the last sample's S.
int64_t cpuRangeSec(const PromRange& r);
int64_t memRangeSec(const PromRange& r);

// One container series as the server sent it: its pod, its labels in the server's order
// (the order its own sums take), its samples (time in milliseconds, value) in time order.
struct RawSeries {
  std::string ns, pod, labels;
  std::vector<std::pair<int64_t, double>> samples;
};
// Decodes a query answer holding series of samples. Anything but a "success" matrix is an
// error naming the reason (the server's own error text, HTML, not JSON); so is any value
// that is not a finite number at or above zero, as no such value may reach a verdict.
Result<std::vector<RawSeries>> decodeRaw(std::string_view body);
// The error of an answer that is not 200, from its body when it is the server's JSON.
Error answerError(int status, std::string_view body);

// One pod's values by time (milliseconds), in time order.
using PodSeries = std::vector<std::pair<int64_t, double>>;
// namespace + "/" + pod -> series.
using SeriesMap = std::unordered_map<std::string, PodSeries>;

// Per-pod CPU use (cores) and working set (bytes) at each step of the range, exactly as a
// query_range of these would answer (S the step, M the matcher):
//   sum by (namespace, pod) (irate(cpu{M}[2S]) and last_over_time(cpu{M}[S - 1ms]))
//   sum by (namespace, pod) (last_over_time(mem{M}[S - 1ms]))
// A pod counts at a step only when it was scraped within that step, so a gap stays a gap;
// a range is closed at both ends, hence the millisecond.
SeriesMap cpuSteps(std::vector<RawSeries>& series, const PromRange& r);
SeriesMap memSteps(std::vector<RawSeries>& series, const PromRange& r);

// A workload as the cluster has it now: its pods (Running or Pending), per-pod requests
// of its first pod in list order, and its kind, by the sampler's grouping.
struct WorkloadPods {
  std::string ns, workload, ownerKind;
  int64_t cpuReq = 0, memReq = 0;
  std::vector<std::string> pods;
};
std::vector<WorkloadPods> workloadsOf(const std::vector<kube::Pod>& pods,
                                      const std::vector<kube::Job>& jobs);

// One batch of queries: its matcher and the workloads (indexes) whose pods it selects.
struct PromBatch {
  std::string matcher;
  std::vector<size_t> workloads;
  bool operator==(const PromBatch&) const = default;
};
// Whole namespaces, in name order, are put together up to `podBudget` pods a batch; a
// bigger namespace is split into batches of its workloads, naming their pods (a workload
// is never split: its points need all its pods at once).
std::vector<PromBatch> promBatches(const std::vector<WorkloadPods>& ws, size_t podBudget);
// Pods a batch over the range: about kPromBatchSamples samples per answer, assuming a
// scrape every step, and at most kPromBatchPods.
size_t podBudget(const PromRange& r);

// One point per step at which at least one pod of the workload has both figures: the
// average per such pod (CPU in whole millicores, memory in bytes, remainder dropped), as
// a sampling pass would post. Workloads with no point get no row.
std::vector<core::Point> workloadPoints(const WorkloadPods& w, const SeriesMap& cpu,
                                          const SeriesMap& mem);
// The history service's aggregate as the report's row type.
AggRow aggRowOf(const core::Aggregate& g);
std::vector<AggRow> promAggregates(const std::vector<WorkloadPods>& workloads,
                                   const SeriesMap& cpu, const SeriesMap& mem);

// Bounds of the source: one answer's size, the pods and samples a batch aims at, and the
// batches asked at once.
inline constexpr size_t kPromAnswerMax = 64u << 20;
inline constexpr size_t kPromBatchPods = 1000;
inline constexpr size_t kPromBatchSamples = 400'000;
inline constexpr int kPromParallel = 2;

class PromClient {
 public:
  PromClient(std::string url, std::string token);
  const std::string& url() const { return url_; }

  // One instant query at timeSec: the answer's body, refused past kPromAnswerMax bytes.
  Result<std::string> query(const Context& ctx, const std::string& query, int64_t timeSec);
  // Both metrics' per-step figures for the pods the matcher selects.
  Result<std::pair<SeriesMap, SeriesMap>> fetchSteps(const Context& ctx, const std::string& matcher,
                                                     const PromRange& range);
  // One workload's points over the window.
  Result<std::vector<core::Point>> fetchSeries(const Context& ctx, const WorkloadPods& w,
                                                  const PromRange& range);
  // Bytes of answers received so far (for the benchmarks).
  int64_t bytesReceived() const { return bytes_; }

  // The aggregates over the window for the given workloads, batch by batch (a few at once).
  Result<std::vector<AggRow>> fetchAggregate(const Context& ctx,
                                             const std::vector<WorkloadPods>& workloads,
                                             const PromRange& range);

 private:
  std::string url_, token_;
  bool compressed_ = true;  // ask for gzip: worth it over a network, not over loopback
  client::HttpClient client_;
  std::atomic<int64_t> bytes_{0};
};

}  // namespace bf::rightsizing
