/*
 * Turns lists of pods, metrics and jobs into one usage sample per workload, and works out when the
 * next pass is due. buildSamples maps jobs to their CronJobs, finds each counted pod's workload
 * through podWorkload, adds up use and divides it by the pod count; encodeSamples makes the JSON
 * body from the result. The environment lookup and the times come in as arguments, and nothing is
 * kept between calls.
 */
#include "rightsizing/sampler.h"

#include <map>
#include <unordered_map>

#include "core/health.h"
#include "platform/base/duration.h"
#include "platform/json/writer.h"

namespace bf::rightsizing {

namespace {

// A positive duration from the variable, or the default.
std::chrono::nanoseconds positiveDuration(const std::string& text, std::chrono::nanoseconds def) {
  if (text.empty()) return def;
  auto d = parseDuration(text);
  // Zero and negative durations fall back like unreadable text, so "0s" keeps the default.
  if (!d.ok() || d->count() <= 0) return def;
  return *d;
}

}  // namespace

Settings readSettings(const EnvLookup& env) {
  Settings s;
  s.window = positiveDuration(env("RIGHTSIZE_MIN_WINDOW"), s.window);
  s.interval = positiveDuration(env("SAMPLE_INTERVAL"), s.interval);
  s.server = env("BRACKENFOLD_SERVER");
  while (!s.server.empty() && s.server.back() == '/') s.server.pop_back();
  s.token = env("BRACKENFOLD_TOKEN");
  s.promUrl = env("PROMETHEUS_URL");
  while (!s.promUrl.empty() && s.promUrl.back() == '/') s.promUrl.pop_back();
  s.promToken = env("PROMETHEUS_BEARER_TOKEN");
  return s;
}

std::string goWorkloadName(std::string_view kind, std::string_view name,
                           std::string_view podName) {
  if (kind.empty() || name.empty()) return std::string(podName);
  if (kind != "ReplicaSet") return std::string(name);
  // Cuts at the last dash: "web-api-5d9c" gives "web-api". A name with no dash, or whose last dash
  // comes first, stays whole rather than becoming empty.
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::string(name);
  return std::string(name.substr(0, dash));
}

CronJobMap cronJobsOf(const std::vector<kube::Job>& jobs) {
  CronJobMap cronOf;
  for (const auto& j : jobs) {
    for (const auto& ref : j.meta.ownerReferences) {
      if (ref.controller && ref.kind == "CronJob") {
        cronOf[j.meta.namespace_ + "/" + j.meta.name] = ref.name;
      }
    }
  }
  return cronOf;
}

PodWorkload podWorkload(const kube::Pod& p, const CronJobMap& cronOf) {
  std::string kind, name;
  const kube::OwnerReference* ref = p.meta.controllerRef();
  // Without a controlling owner the first listed one stands in; ref stays null when the pod has no
  // owners, which leaves kind and name empty.
  if (!ref && !p.meta.ownerReferences.empty()) ref = &p.meta.ownerReferences.front();
  if (ref) {
    kind = ref->kind;
    name = ref->name;
  }
  // Swapping the Job for its CronJob puts the pods of separate runs under one workload. A Job that
  // is not in the map keeps its own name.
  if (kind == "Job") {
    auto it = cronOf.find(p.meta.namespace_ + "/" + name);
    if (it != cronOf.end()) {
      kind = "CronJob";
      name = it->second;
    }
  }
  PodWorkload w;
  w.workload = goWorkloadName(kind, name, p.meta.name);
  w.ownerKind = kind == "ReplicaSet" ? "Deployment" : kind.empty() ? "Pod" : kind;
  return w;
}

std::vector<UsageSample> buildSamples(const std::vector<kube::Pod>& pods,
                                      const std::vector<kube::PodMetrics>& metrics,
                                      const std::vector<kube::Job>& jobs) {
  std::unordered_map<std::string, core::ResourceSums> use;
  for (const auto& m : metrics) {
    // A later item replaces an earlier one.
    use[m.meta.namespace_ + "/" + m.meta.name] = core::containerUsageSum(m);
  }

  const CronJobMap cronOf = cronJobsOf(jobs);

  struct Agg {
    std::string ns, workload, ownerKind;
    int64_t count = 0, cpuUse = 0, memUse = 0, cpuReq = 0, memReq = 0;
    bool haveReq = false;
  };
  std::vector<Agg> aggs;
  std::unordered_map<std::string, size_t> index;  // ns|workload -> aggs position

  for (const auto& p : pods) {
    if (p.phase != "Running" && p.phase != "Pending") continue;
    PodWorkload pw = podWorkload(p, cronOf);
    std::string key = p.meta.namespace_ + "|" + pw.workload;
    // Holds a position rather than a pointer, because push_back may move the elements of aggs. For
    // a known key nothing is inserted and the old position comes back.
    auto [it, fresh] = index.try_emplace(key, aggs.size());
    if (fresh) {
      Agg a;
      a.ns = p.meta.namespace_;
      a.workload = std::move(pw.workload);
      a.ownerKind = std::move(pw.ownerKind);
      aggs.push_back(std::move(a));
    }
    Agg& a = aggs[it->second];
    a.count++;
    // A pod without metrics still counts but adds no use: one pod at 300 millicores and one
    // unmeasured average 150.
    if (auto u = use.find(p.meta.namespace_ + "/" + p.meta.name); u != use.end()) {
      a.cpuUse += u->second.cpu;
      a.memUse += u->second.mem;
    }
    // The flag, not the value, marks the requests as taken, so a first pod that requests nothing
    // leaves them at zero.
    if (!a.haveReq) {
      const core::ResourceSums r = core::podRequests(p);
      a.cpuReq = r.cpu;
      a.memReq = r.mem;
      a.haveReq = true;
    }
  }

  std::vector<UsageSample> out;
  out.reserve(aggs.size());
  for (auto& a : aggs) {
    UsageSample s;
    s.Namespace = std::move(a.ns);
    s.Workload = std::move(a.workload);
    s.OwnerKind = std::move(a.ownerKind);
    s.Replicas = a.count;
    // count is at least 1, since the pod that creates an entry is also counted in it. The division
    // drops fractions: 100 over 3 pods gives 33.
    s.CPUPerPod = a.cpuUse / a.count;
    s.MemPerPod = a.memUse / a.count;
    s.CPURequest = a.cpuReq;
    s.MemRequest = a.memReq;
    out.push_back(std::move(s));
  }
  return out;
}

std::string encodeSamples(const std::vector<UsageSample>& samples) {
  json::Writer w;
  w.reserve(64 + samples.size() * 160);
  w.beginObject().key("samples").beginArray();
  for (const auto& s : samples) {
    w.beginObject()
        .member("ns", s.Namespace)
        .member("workload", s.Workload)
        .member("ownerKind", s.OwnerKind)
        .member("replicas", s.Replicas)
        .member("cpuPerPod", s.CPUPerPod)
        .member("memPerPod", s.MemPerPod)
        .member("cpuReq", s.CPURequest)
        .member("memReq", s.MemRequest)
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

Clock::time_point nextPassTime(Clock::time_point start, Clock::duration interval,
                               Clock::time_point passStart, Clock::time_point passEnd) {
  // Keeps the division below from dividing by zero.
  if (interval <= Clock::duration::zero()) return passEnd;
  // The first tick after the pass took the previous one: it either waits for us
  // (it fell during the pass) or is still to come.
  auto ticks = passStart < start ? 0 : (passStart - start) / interval + 1;
  // With start 0 and an interval of 30 s, a pass from 30 to 35 gives tick 60. A pass from 30 to
  // 130 also gives tick 60, which is past, so the next pass begins at 130; the one after that aims
  // for 150.
  Clock::time_point tick = start + ticks * interval;
  return tick <= passEnd ? passEnd : tick;
}

}  // namespace bf::rightsizing
