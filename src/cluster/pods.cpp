#include "cluster/pods.h"

#include <algorithm>
#include <future>

#include "cluster/routes.h"
#include "cluster/rows.h"
#include "core/health.h"
#include "core/server.h"
#include "platform/base/duration.h"

namespace bf::cluster {

namespace {

std::string key(std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(ns.size() + name.size() + 1);
  k.append(ns).push_back('/');
  k.append(name);
  return k;
}

}  // namespace

void PodRow::toJson(json::Writer& w) const {
  w.beginObject();
  w.member("namespace", namespace_);
  w.member("name", name);
  w.member("ready", ready);
  w.member("status", status);
  w.member("restarts", restarts);
  w.member("cpuUsage", cpuUsage);
  w.member("memUsage", memUsage);
  w.member("rawCpu", rawCpu);
  w.member("rawMem", rawMem);
  w.member("nodeName", nodeName);
  w.member("podIP", podIP);
  w.member("isReady", isReady);
  w.member("message", message);
  w.member("age", age);
  w.key("containers").beginArray();
  for (const auto& c : containers) w.string(c);
  w.endArray();
  w.member("cpuRequest", cpuRequest);
  w.member("cpuLimit", cpuLimit);
  w.member("memRequest", memRequest);
  w.member("memLimit", memLimit);
  w.member("ownerKind", ownerKind);
  w.member("ownerName", ownerName);
  // The page colours the row by this kind; it reads the message only as text.
  w.member("health", core::healthKindName(core::podHealthKind(status, message, isReady)));
  w.endObject();
}

JobOwners jobOwners(const std::vector<kube::Job>& jobs) {
  JobOwners out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) {
    if (const auto* ref = j.meta.controllerRef()) {
      out[key(j.meta.namespace_, j.meta.name)] = OwnerName{ref->kind, ref->name};
    }
  }
  return out;
}

UsageByPod podUsage(const std::vector<kube::PodMetrics>& metrics) {
  UsageByPod out;
  out.reserve(metrics.size());
  for (const auto& m : metrics) out[key(m.meta.namespace_, m.meta.name)] = core::containerUsageExact(m);
  return out;
}

PodRow buildPodRow(const kube::Pod& p, const JobOwners& owners, const UsageByPod& usage,
                   int64_t nowUnixNanos) {
  PodRow row;
  row.namespace_ = p.meta.namespace_;
  row.name = p.meta.name;
  row.status = p.phase;
  row.nodeName = p.nodeName;
  row.podIP = p.podIP;

  row.containers.reserve(p.containers.size());
  for (const auto& c : p.containers) row.containers.push_back(c.name);
  const core::ResourceSums requests = core::podRequests(p);
  const core::ResourceSums limits = core::podLimits(p);
  row.cpuRequest = requests.cpu;
  row.memRequest = requests.mem;
  row.cpuLimit = limits.cpu;
  row.memLimit = limits.mem;

  const core::PodCounts counts = core::podCounts(p);
  row.restarts = counts.restarts;
  row.message = core::podStatusLine(p, counts);

  auto u = usage.find(key(p.meta.namespace_, p.meta.name));
  if (u != usage.end()) {
    row.rawCpu = u->second.cpu.milliValue();
    row.rawMem = u->second.mem.value();
    row.cpuUsage = std::to_string(row.rawCpu) + "m";
    row.memUsage = std::to_string(row.rawMem / 1048576) + "Mi";
  } else {
    row.cpuUsage = "-";
    row.memUsage = "-";
  }

  row.isReady = core::podIsReady(p, counts);

  if (const auto* ref = p.meta.controllerRef()) {
    row.ownerKind = ref->kind;
    row.ownerName = ref->name;
    if (ref->kind == "Job") {
      auto o = owners.find(key(p.meta.namespace_, ref->name));
      if (o != owners.end()) {
        row.ownerKind = o->second.kind;
        row.ownerName = o->second.name;
      }
    }
  }

  row.ready = std::to_string(counts.ready) + "/" + std::to_string(counts.total);
  row.age = ageAt(p.meta.creationTimestamp, nowUnixNanos);
  return row;
}

bool needsEventOverlay(std::string_view m) {
  return m.empty() || m == "Failed" || m == "Pending" || m == "Unknown";
}

void applyEventOverlay(std::vector<PodRow>& rows, const std::vector<kube::Event>& events) {
  std::unordered_map<std::string, const kube::Event*> latest;
  for (const auto& e : events) {
    if (e.involvedObject.kind != "Pod") continue;
    auto k = key(e.involvedObject.namespace_, e.involvedObject.name);
    auto [it, inserted] = latest.try_emplace(k, &e);
    // Only a strictly later stamp replaces: among equal stamps the first listed stays.
    if (!inserted && e.lastTimestampNanos > it->second->lastTimestampNanos) it->second = &e;
  }
  for (auto& row : rows) {
    if (!needsEventOverlay(row.message)) continue;
    auto it = latest.find(key(row.namespace_, row.name));
    if (it == latest.end() || it->second->reason.empty()) continue;
    row.message = core::reasonWithMessage(it->second->reason, it->second->message);
  }
}

void sortPodRows(std::vector<PodRow>& rows) { sortByNamespaceAndName(rows); }

std::string encodePodRows(const std::vector<PodRow>& rows) {
  json::Writer w;
  w.reserve(rows.size() * 512 + 2);
  w.beginArray();
  for (const auto& r : rows) r.toJson(w);
  w.endArray();
  return w.take();
}

core::Reply handlePods(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  using namespace std::chrono_literals;
  const ScopedContext ctx(r.ctx.withTimeout(15s));
  const core::Clients c = s.clients();

  // The four lists are independent: run the best-effort ones beside the pod list.
  auto jobsF = std::async(std::launch::async, [&] { return c.k8s->listJobs(ctx, ""); });
  auto metricsF =
      std::async(std::launch::async, [&] { return c.metrics->listPodMetrics(ctx, ""); });
  auto pods = c.k8s->listPods(ctx, "");
  auto jobs = jobsF.get();
  auto metrics = metricsF.get();
  if (!pods.ok()) return core::httpError(500, pods.error().text);

  const JobOwners owners = jobs.ok() ? jobOwners(*jobs) : JobOwners{};
  const UsageByPod usage =
      metrics.ok() ? podUsage(*metrics) : UsageByPod{};
  const int64_t now = nowUnixNanos();

  std::vector<PodRow> rows;
  rows.reserve(pods->size());
  bool overlay = false;
  for (const auto& p : *pods) {
    rows.push_back(buildPodRow(p, owners, usage, now));
    overlay = overlay || needsEventOverlay(rows.back().message);
  }
  // The raw objects are the largest thing this request holds; drop them early.
  pods = std::vector<kube::Pod>{};

  if (overlay) {
    const ScopedContext evCtx(ctx.withTimeout(5s));
    auto events = c.k8s->listEvents(evCtx, "", kube::ListOptions{"type=Warning", ""});
    if (events.ok()) applyEventOverlay(rows, *events);
  }

  sortPodRows(rows);
  core::writeJSONRaw(w, 200, encodePodRows(rows));
  return {};
}

}  // namespace bf::cluster
