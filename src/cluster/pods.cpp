#include "cluster/pods.h"

#include <algorithm>
#include <future>

#include "cluster/routes.h"
#include "cluster/rows.h"
#include "core/server.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"

namespace bf::cluster {

namespace {

std::string key(std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(ns.size() + name.size() + 1);
  k.append(ns).push_back('/');
  k.append(name);
  return k;
}

std::string withMessage(const std::string& reason, const std::string& message) {
  if (message.empty()) return reason;
  return reason + ": " + core::firstLine(message);
}

constexpr size_t kFullMessageBytes = 4096;

// The row's short message and, when the short one cut something off, the whole one.
void setMessage(PodRow& row, const std::string& reason, const std::string& message) {
  row.message = withMessage(reason, message);
  std::string whole = reason;
  std::string_view m = trimSpace(message);
  if (!m.empty()) whole += ": " + std::string(m.substr(0, kFullMessageBytes));
  row.messageFull = whole == row.message ? std::string() : std::move(whole);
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
  w.member("messageFull", messageFull);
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
  for (const auto& m : metrics) {
    PodUsage u;
    for (const auto& c : m.containers) {
      u.cpu += c.usage.get("cpu");
      u.mem += c.usage.get("memory");
    }
    out[key(m.meta.namespace_, m.meta.name)] = u;
  }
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
  for (const auto& c : p.containers) {
    row.containers.push_back(c.name);
    row.cpuRequest += c.requests.get("cpu").milliValue();
    row.memRequest += c.requests.get("memory").value();
    row.cpuLimit += c.limits.get("cpu").milliValue();
    row.memLimit += c.limits.get("memory").value();
  }

  int ready = 0;
  // The reason and its source text of the message, the last container's winning.
  std::string reason, text;
  for (const auto& cs : p.containerStatuses) {
    row.restarts += cs.restartCount;
    if (cs.ready) ++ready;
    if (cs.waiting.present && !cs.waiting.reason.empty()) {
      reason = cs.waiting.reason;
      text = cs.waiting.message;
    } else if (cs.terminated.present && !cs.terminated.reason.empty()) {
      reason = cs.terminated.exitCode == 0
                   ? cs.terminated.reason
                   : cs.terminated.reason + " (" + std::to_string(cs.terminated.exitCode) + ")";
      text.clear();
    }
  }
  const int total = static_cast<int>(p.containerStatuses.size());

  if (reason.empty() && p.phase == "Pending") {
    for (const auto& c : p.conditions) {
      if (c.type == "PodScheduled" && c.status == "False" && !c.reason.empty()) {
        reason = c.reason;
        text = c.message;
        break;
      }
    }
  }
  if (reason.empty()) {
    if (p.phase == "Running" && ready == total) {
      reason = "OK";
    } else if (p.phase == "Succeeded") {
      reason = "Completed";
    } else {
      reason = p.phase;
    }
  }
  setMessage(row, reason, text);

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

  row.isReady = (ready == total && total > 0) || p.phase == "Succeeded";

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

  row.ready = std::to_string(ready) + "/" + std::to_string(total);
  row.age = core::shortAge(
      std::chrono::nanoseconds(nowUnixNanos - p.meta.creationTimestamp * 1000000000LL));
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
    setMessage(row, it->second->reason, it->second->message);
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
