#pragma once
// The history service's arithmetic and wire forms: what an ingest body holds, how one
// workload's samples over a window become its aggregate, and the aggregate answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage_aggregate.h"
#include "platform/base/result.h"

namespace bf::history {

// One workload's figures of one sampling pass, as the dashboard posts them.
struct Sample {
  std::string ns, workload, ownerKind;
  int64_t replicas = 0;
  int64_t cpuPerPod = 0, memPerPod = 0;  // millicores, bytes
  int64_t cpuReq = 0, memReq = 0;
};

// {"samples":[...]}: every sample needs "ns" and "workload"; numbers must be whole and
// not negative. Any fault refuses the whole body, so a bad ingest stores nothing.
Result<std::vector<Sample>> decodeIngest(std::string_view body);

// The aggregate arithmetic is the product's own (core/usage_aggregate.h).
using core::Aggregate;
using core::AggregateBuilder;
using core::aggregatePoints;
using core::percentileNearestRank;
using core::Point;

// {"rows":[...]} with p95s as one-element lists and times as RFC 3339.
std::string encodeAggregates(const std::vector<Aggregate>& rows);

// {"points":[[ts, cpu, mem, cpuReq, memReq, replicas], ...]}, ts in milliseconds.
std::string encodeSeries(const std::vector<Point>& points);

// The "windowMins" query value: absent means the default; otherwise a whole number of
// minutes up to `maxMins` (0 is an empty window).
Result<int64_t> parseWindowMins(std::string_view text, bool present, int64_t defaultMins,
                                int64_t maxMins);

// Milliseconds since the epoch as RFC 3339 in UTC, with milliseconds when not whole.
std::string formatMillis(int64_t millis);

}  // namespace bf::history
