// Ingest bodies the history service is sent: decoding, then what is built from the
// samples it accepts (one workload's aggregate and the aggregate answer). A decoded
// body holds only what the decoder promises: names present, numbers whole and not
// negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "history/aggregate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto samples = bf::history::decodeIngest(text);
  if (!samples.ok()) {
    if (samples.error().text.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::vector<bf::history::Point> points;
  int64_t ts = 0;
  for (const auto& s : *samples) {
    if (s.ns.empty() || s.workload.empty()) std::abort();
    if (s.replicas < 0 || s.cpuPerPod < 0 || s.memPerPod < 0 || s.cpuReq < 0 || s.memReq < 0) {
      std::abort();
    }
    points.push_back({ts += 30'000, s.replicas, s.cpuPerPod, s.memPerPod, s.cpuReq, s.memReq});
  }
  if (points.empty()) return 0;
  const auto& first = samples->front();
  auto agg = bf::history::aggregatePoints(first.ns, first.workload, first.ownerKind, points);
  if (agg.samples != static_cast<int64_t>(points.size()) || agg.cpuP95 > agg.cpuPeak ||
      agg.memP95 > agg.memPeak) {
    std::abort();
  }
  (void)bf::history::encodeAggregates({agg});
  return 0;
}
