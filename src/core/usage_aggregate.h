#pragma once
// Usage aggregates as this product defines them: one workload's points over a window
// become its 95th percentile (nearest rank), peaks, sample count and first/last time.
// The history service computes its aggregates with it, and so does the right-sizing report
// when it reads usage from Prometheus, so both sources judge the same data alike.
#include <cstdint>
#include <string>
#include <vector>

namespace bf::core {

// One sample of a workload.
struct Point {
  int64_t tsMillis = 0;
  int64_t replicas = 0;
  int64_t cpu = 0, mem = 0;
  int64_t cpuReq = 0, memReq = 0;
};

struct Aggregate {
  std::string ns, workload, ownerKind;
  int64_t cpuP95 = 0, memP95 = 0;
  int64_t cpuPeak = 0, memPeak = 0;
  int64_t cpuReq = 0, memReq = 0;  // of the newest sample
  int64_t replicas = 0;            // of the newest sample
  int64_t samples = 0;
  int64_t firstMillis = 0, lastMillis = 0;
};

// The nearest-rank percentile (p in 1..100) of the values: the smallest value with at
// least p per cent of the values at or below it. 0 for no values. Reorders `values`.
int64_t percentileNearestRank(std::vector<int64_t>& values, int p);

// The aggregate of one workload's points (any order, at least one).
Aggregate aggregatePoints(std::string ns, std::string workload, std::string ownerKind,
                          const std::vector<Point>& points);

}  // namespace bf::core
