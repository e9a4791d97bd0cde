#pragma once
// One workload's usage over the window for the page's chart: the points from either
// source, thinned on the server to a bounded number of buckets that keep each interval's
// median and peak, with the request and the recommendation to draw beside them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage_aggregate.h"
#include "platform/base/result.h"
#include "rightsizing/report.h"

namespace bf::rightsizing {

struct Bucket {
  int64_t tMillis = 0;  // the first point's time
  int64_t median = 0;   // nearest rank
  int64_t peak = 0;
};

inline constexpr size_t kMaxChartPoints = 500;

// Consecutive points (in time order) in at most maxBuckets buckets of equal count.
// cpu chooses the figure: CPU millicores, else memory bytes.
std::vector<Bucket> downsample(const std::vector<core::Point>& points, bool cpu,
                               size_t maxBuckets = kMaxChartPoints);

// The history service's {"points":[[ts, cpu, mem, cpuReq, memReq, replicas], ...]}.
Result<std::vector<core::Point>> decodeHistorySeries(std::string_view body);

// The chart's answer: the workload's report row (requests, suggestions, verdict, samples)
// computed from the same points as the report would, and both series.
std::string encodeChart(const std::string& source, int64_t windowMins, const RightsizeRow& row,
                        const std::vector<core::Point>& points);

}  // namespace bf::rightsizing
