#pragma once
// The usage sampler's pure part: settings, grouping pods into workloads, per-pod
// requests, one pass's samples and their encoding, and the pass schedule.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/context.h"
#include "platform/kube/types.h"

namespace bf::rightsizing {

// One workload's figures of one sampling pass, as posted to the history service.
struct UsageSample {
  std::string Namespace;
  std::string Workload;
  std::string OwnerKind;
  int64_t Replicas = 0;
  int64_t CPUPerPod = 0;   // millicores
  int64_t MemPerPod = 0;   // bytes
  int64_t CPURequest = 0;  // millicores, one pod
  int64_t MemRequest = 0;  // bytes, one pod
};

struct Settings {
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::chrono::nanoseconds window = std::chrono::hours(6);
  std::string server;  // trailing "/" removed
  std::string token;
  // PROMETHEUS_URL (trailing "/" removed) and PROMETHEUS_BEARER_TOKEN: when the URL is
  // set, usage comes from that server and the sampler does not run.
  std::string promUrl;
  std::string promToken;
};

using EnvLookup = std::function<std::string(const char*)>;

// Reads SAMPLE_INTERVAL, RIGHTSIZE_MIN_WINDOW (kept at their defaults unless they parse
// to a positive duration), BRACKENFOLD_SERVER, BRACKENFOLD_TOKEN, PROMETHEUS_URL and
// PROMETHEUS_BEARER_TOKEN.
Settings readSettings(const EnvLookup& env);

// The workload a pod belongs to: its own name without an owner, a ReplicaSet's name
// without the pod-template hash, any other owner's name as it is.
std::string goWorkloadName(std::string_view kind, std::string_view name,
                           std::string_view podName);

// namespace + "/" + job name -> the CronJob that controls the job.
using CronJobMap = std::unordered_map<std::string, std::string>;
CronJobMap cronJobsOf(const std::vector<kube::Job>& jobs);

// The workload a pod is counted under and its kind ("Deployment" for a ReplicaSet's pod,
// "Pod" for one without owner, a Job of a CronJob under the CronJob).
struct PodWorkload {
  std::string workload, ownerKind;
};
PodWorkload podWorkload(const kube::Pod& pod, const CronJobMap& cronOf);

// One pass: Running and Pending pods grouped into workloads (Jobs of a CronJob under the
// CronJob), average use per counted pod, requests of the first pod in list order. The
// samples come in the order their workloads were first seen.
std::vector<UsageSample> buildSamples(const std::vector<kube::Pod>& pods,
                                      const std::vector<kube::PodMetrics>& metrics,
                                      const std::vector<kube::Job>& jobs);

// {"samples":[...]}
std::string encodeSamples(const std::vector<UsageSample>& samples);

// When the pass after one that started at passStart and ended at passEnd begins, for a
// ticker started at `start`: ticks fall at start + k*interval; one tick that fell while
// the pass ran waits and runs at once (passEnd), later ones are dropped.
Clock::time_point nextPassTime(Clock::time_point start, Clock::duration interval,
                               Clock::time_point passStart, Clock::time_point passEnd);

}  // namespace bf::rightsizing
