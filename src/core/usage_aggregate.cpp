/*
 * Gathers one workload's samples and reduces them to a single aggregate. The cpu and mem values
 * are kept in full, because an exact nearest-rank percentile needs them, while the peaks, first
 * time and newest point are running values that add and merge keep up to date. finish reads that
 * state and gives up the value lists, so it comes last; aggregatePoints runs the whole sequence
 * over a vector.
 */
#include "core/usage_aggregate.h"

#include <algorithm>

namespace bf::core {

int64_t percentileNearestRank(std::vector<int64_t>& values, int p) {
  if (values.empty()) return 0;
  const size_t n = values.size();
  // rank = ceil(p/100 * n), in whole numbers so 95 % of 20 is exactly 19.
  size_t rank = (static_cast<size_t>(p) * n + 99) / 100;
  // The clamp keeps rank - 1 a valid index even when p is outside 1..100: p = 0 with 20 values
  // gives rank 0, which becomes 1.
  rank = std::clamp<size_t>(rank, 1, n);
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

void AggregateBuilder::add(const Point& p) {
  // The first point sets the start values; compared with the default 0, no later time would ever
  // become the earliest.
  if (cpu_.empty()) {
    firstMillis_ = p.tsMillis;
    newest_ = p;
  }
  cpu_.push_back(p.cpu);
  mem_.push_back(p.mem);
  cpuPeak_ = std::max(cpuPeak_, p.cpu);
  memPeak_ = std::max(memPeak_, p.mem);
  firstMillis_ = std::min(firstMillis_, p.tsMillis);
  if (p.tsMillis >= newest_.tsMillis) newest_ = p;
}

void AggregateBuilder::merge(AggregateBuilder&& later) {
  if (later.empty()) return;
  if (empty()) {
    *this = std::move(later);
    return;
  }
  cpu_.insert(cpu_.end(), later.cpu_.begin(), later.cpu_.end());
  mem_.insert(mem_.end(), later.mem_.begin(), later.mem_.end());
  cpuPeak_ = std::max(cpuPeak_, later.cpuPeak_);
  memPeak_ = std::max(memPeak_, later.memPeak_);
  firstMillis_ = std::min(firstMillis_, later.firstMillis_);
  // A tie goes to `later`, as in add, so parts merged in time order end with the same newest point
  // as a single pass.
  if (later.newest_.tsMillis >= newest_.tsMillis) newest_ = later.newest_;
  later = AggregateBuilder();
}

Aggregate AggregateBuilder::finish(std::string ns, std::string workload, std::string ownerKind) {
  Aggregate a;
  a.ns = std::move(ns);
  a.workload = std::move(workload);
  a.ownerKind = std::move(ownerKind);
  if (empty()) return a;
  a.cpuPeak = cpuPeak_;
  a.memPeak = memPeak_;
  a.firstMillis = firstMillis_;
  a.lastMillis = newest_.tsMillis;
  a.cpuReq = newest_.cpuReq;
  a.memReq = newest_.memReq;
  a.replicas = newest_.replicas;
  a.samples = static_cast<int64_t>(cpu_.size());
  a.cpuP95 = percentileNearestRank(cpu_, 95);
  a.memP95 = percentileNearestRank(mem_, 95);
  // Swapping with a temporary releases the memory, which clear() need not do.
  std::vector<int64_t>().swap(cpu_);
  std::vector<int64_t>().swap(mem_);
  return a;
}

Aggregate aggregatePoints(std::string ns, std::string workload, std::string ownerKind,
                          const std::vector<Point>& points) {
  AggregateBuilder b;
  for (const auto& p : points) b.add(p);
  return b.finish(std::move(ns), std::move(workload), std::move(ownerKind));
}

}  // namespace bf::core
