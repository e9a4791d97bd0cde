#pragma once
// How busy the simulated pods are. Every request a pod serves through a port forward
// adds to a rate that decays with time, and the pod's reported CPU is its idle use plus
// that rate times a fixed cost per request, so a load test shows on the pod's usage and
// fades again afterwards.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/json/value.h"

namespace bf::kubesim {

class PodLoad {
 public:
  // The rate forgets a burst with this time constant (about 1 % is left after 23 s).
  static constexpr double kDecaySeconds = 5;
  // CPU time one request costs the pod.
  static constexpr double kCpuSecondsPerRequest = 0.004;

  void served(const std::string& ns, const std::string& pod, int64_t nowMs, int64_t requests = 1);
  // Millicores above the pod's idle use at nowMs (0 for a pod that served nothing).
  int64_t extraMilli(const std::string& ns, const std::string& pod, int64_t nowMs) const;
  // The CPU seconds its requests have cost so far, for cumulative counters.
  double extraSeconds(const std::string& ns, const std::string& pod) const;
  bool any() const;

 private:
  struct Pod {
    double level = 0;  // requests, decayed to atMs
    int64_t atMs = 0;
    int64_t total = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Pod> pods_;
};

// A PodMetrics object with `extraMilli` added to its first container's CPU (unchanged
// when there is nothing to add or no container).
json::Value withExtraCpu(json::Value podMetrics, int64_t extraMilli);

}  // namespace bf::kubesim
