// The history service's answers as the right-sizing report reads them: the aggregate
// rows and one workload's series, whose points are then aggregated and cut into chart
// buckets the same way the report does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/usage_aggregate.h"
#include "rightsizing/report.h"
#include "rightsizing/series.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto rows = bf::rightsizing::decodeAggregate(body);
  if (!rows.ok() && rows.error().text.empty()) std::abort();  // a refusal always says why

  auto points = bf::rightsizing::decodeHistorySeries(body);
  if (!points.ok()) {
    if (points.error().text.empty()) std::abort();
    return 0;
  }
  if (points->empty()) return 0;
  auto agg = bf::core::aggregatePoints("ns", "w", "Deployment", *points);
  if (agg.samples != static_cast<int64_t>(points->size()) || agg.cpuP95 > agg.cpuPeak ||
      agg.memP95 > agg.memPeak || agg.firstMillis > agg.lastMillis) {
    std::abort();
  }
  for (bool cpu : {true, false}) {
    auto buckets = bf::rightsizing::downsample(*points, cpu, 50);
    if (buckets.empty() || buckets.size() > 50) std::abort();
  }
  return 0;
}
