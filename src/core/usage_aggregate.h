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

// The same aggregate built a point at a time, without keeping the points: a reader that
// streams samples (and may split them over threads, each taking a later part) adds them
// here. Of points with the same time, the last added counts as the newest.
class AggregateBuilder {
 public:
  void add(const Point& p);
  // Takes in the points added to `later` (all at or after this one's, or merged in time order).
  void merge(AggregateBuilder&& later);
  bool empty() const { return cpu_.empty(); }
  Aggregate finish(std::string ns, std::string workload, std::string ownerKind);

 private:
  std::vector<int64_t> cpu_, mem_;
  int64_t cpuPeak_ = 0, memPeak_ = 0, firstMillis_ = 0;
  Point newest_;
};

}  // namespace bf::core
