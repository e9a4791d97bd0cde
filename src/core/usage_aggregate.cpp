#include "core/usage_aggregate.h"

#include <algorithm>

namespace bf::core {

int64_t percentileNearestRank(std::vector<int64_t>& values, int p) {
  if (values.empty()) return 0;
  const size_t n = values.size();
  // rank = ceil(p/100 * n), in whole numbers so 95 % of 20 is exactly 19.
  size_t rank = (static_cast<size_t>(p) * n + 99) / 100;
  rank = std::clamp<size_t>(rank, 1, n);
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

Aggregate aggregatePoints(std::string ns, std::string workload, std::string ownerKind,
                          const std::vector<Point>& points) {
  Aggregate a;
  a.ns = std::move(ns);
  a.workload = std::move(workload);
  a.ownerKind = std::move(ownerKind);
  if (points.empty()) return a;
  std::vector<int64_t> cpu, mem;
  cpu.reserve(points.size());
  mem.reserve(points.size());
  const Point* newest = &points.front();
  a.firstMillis = points.front().tsMillis;
  for (const auto& p : points) {
    cpu.push_back(p.cpu);
    mem.push_back(p.mem);
    a.cpuPeak = std::max(a.cpuPeak, p.cpu);
    a.memPeak = std::max(a.memPeak, p.mem);
    a.firstMillis = std::min(a.firstMillis, p.tsMillis);
    if (p.tsMillis >= newest->tsMillis) newest = &p;
  }
  a.lastMillis = newest->tsMillis;
  a.cpuReq = newest->cpuReq;
  a.memReq = newest->memReq;
  a.replicas = newest->replicas;
  a.samples = static_cast<int64_t>(points.size());
  a.cpuP95 = percentileNearestRank(cpu, 95);
  a.memP95 = percentileNearestRank(mem, 95);
  return a;
}

}  // namespace bf::core
