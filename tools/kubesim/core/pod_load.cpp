/*
 * Keeps one exponentially decaying request count per pod and turns it into CPU figures.
 * PodLoad::served() feeds the count, extraMilli() reads it as a current rate, and extraSeconds()
 * uses the undecayed total, all under one mutex. Callers supply the clock, and withExtraCpu() puts
 * the resulting millicores into a metrics object.
 */
#include "core/pod_load.h"

#include <algorithm>
#include <cmath>

#include "platform/kube/quantity.h"

namespace bf::kubesim {

namespace {

// 100 requests seen 5 s later count as 100 * e^-1, about 36.8. A time at or before fromMs leaves
// the level as it is, since a negative interval would make it grow.
double decayed(double level, int64_t fromMs, int64_t toMs) {
  if (toMs <= fromMs) return level;
  return level * std::exp(-static_cast<double>(toMs - fromMs) / 1000 / PodLoad::kDecaySeconds);
}

}  // namespace

void PodLoad::served(const std::string& ns, const std::string& pod, int64_t nowMs,
                     int64_t requests) {
  if (requests <= 0) return;
  std::lock_guard lk(mu_);
  Pod& p = pods_[{ns, pod}];
  p.level = decayed(p.level, p.atMs, nowMs) + static_cast<double>(requests);
  // Never moves back: with an older time stored here, the next call would decay the same interval
  // twice.
  p.atMs = std::max(p.atMs, nowMs);
  p.total += requests;
}

// 100 requests served just now give 100 / 5 = 20 per second, times 0.004 s = 80 millicores.
int64_t PodLoad::extraMilli(const std::string& ns, const std::string& pod, int64_t nowMs) const {
  std::lock_guard lk(mu_);
  auto it = pods_.find({ns, pod});
  if (it == pods_.end()) return 0;
  // The decaying sum of requests divided by its time constant is the recent rate.
  const double perSecond = decayed(it->second.level, it->second.atMs, nowMs) / kDecaySeconds;
  // A busy pod cannot use more than a big node has.
  return std::min<int64_t>(64'000, std::llround(perSecond * kCpuSecondsPerRequest * 1000));
}

double PodLoad::extraSeconds(const std::string& ns, const std::string& pod) const {
  std::lock_guard lk(mu_);
  auto it = pods_.find({ns, pod});
  return it == pods_.end() ? 0 : static_cast<double>(it->second.total) * kCpuSecondsPerRequest;
}

bool PodLoad::any() const {
  std::lock_guard lk(mu_);
  return !pods_.empty();
}

json::Value withExtraCpu(json::Value podMetrics, int64_t extraMilli) {
  if (extraMilli <= 0 || !podMetrics["containers"].isArray() ||
      podMetrics["containers"].asArray().empty()) {
    return podMetrics;
  }
  json::Value& first = podMetrics.mutableObject()["containers"].mutableArray()[0];
  // An idle figure that does not parse counts as 0, so the extra load still shows.
  auto idle = kube::Quantity::parse(first["usage"]["cpu"].asString());
  const int64_t milli = (idle.ok() ? idle->milliValue() : 0) + extraMilli;
  first.mutableObject()["usage"].mutableObject()["cpu"] = std::to_string(milli) + "m";
  return podMetrics;
}

}  // namespace bf::kubesim
