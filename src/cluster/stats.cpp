/*
 * Answers the page header's totals and the namespace list. handleStats fetches nodes and node
 * metrics side by side, has buildStats add them up and writes the result as one JSON object. The
 * node list is required and its failure gives a 500, while missing metrics only leave the usage at
 * zero. handleNamespaces makes one call and writes the sorted names.
 */
#include "cluster/stats.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "cluster/routes.h"
#include "core/health.h"
#include "core/server.h"

namespace bf::cluster {

void Stats::write(json::Writer& w) const {
  w.beginObject()
      .member("totalCpuUsage", totalCpuUsage)
      .member("totalMemUsage", totalMemUsage)
      .member("totalCpuCap", totalCpuCap)
      .member("totalMemCap", totalMemCap)
      .member("nodeCount", nodeCount)
      .endObject();
}

Stats buildStats(const std::vector<kube::Node>& nodes,
                 const std::vector<kube::NodeMetrics>* metrics) {
  Stats s;
  core::ResourceSums cap, used;
  for (const auto& n : nodes) cap += core::cpuAndMemory(n.allocatable);
  // Without metrics the usage totals stay 0, which the answer does not tell apart from a cluster
  // with no usage.
  if (metrics != nullptr) {
    for (const auto& m : *metrics) used += core::cpuAndMemory(m.usage);
  }
  s.totalCpuCap = cap.cpu;
  s.totalMemCap = cap.mem;
  s.totalCpuUsage = used.cpu;
  s.totalMemUsage = used.mem;
  s.nodeCount = static_cast<int64_t>(nodes.size());
  return s;
}

std::vector<std::string> namespaceNames(const std::vector<kube::Namespace>& nss) {
  std::vector<std::string> names;
  names.reserve(nss.size());
  for (const auto& n : nss) names.push_back(n.meta.name);
  std::sort(names.begin(), names.end());
  return names;
}

core::Reply handleStats(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  const auto c = s.clients();
  // One 10-second budget for both calls.
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(10)));
  // The metrics list does not depend on the node list: fetch it alongside.
  auto metricsF = std::async(std::launch::async, [&] { return c.metrics->listNodeMetrics(ctx); });
  auto nodes = c.k8s->listNodes(ctx);
  if (!nodes) {
    // Cancelling lets the metrics call end early instead of using up its 10 seconds. The wait is
    // still needed, because the task uses c and ctx by reference.
    ctx.cancel();
    metricsF.wait();
    return core::httpError(500, nodes.error().text);
  }
  auto metrics = metricsF.get();
  // A failed metrics listing becomes nullptr, so capacity and node count are still answered.
  const auto totals = buildStats(*nodes, metrics ? &*metrics : nullptr);
  json::Writer jw;
  totals.write(jw);
  core::writeJSONRaw(w, 200, jw.str());
  return {};
}

core::Reply handleNamespaces(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  const auto c = s.clients();
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(10)));
  auto nss = c.k8s->listNamespaces(ctx);
  if (!nss) return core::httpError(500, nss.error().text);
  json::Writer jw;
  // An empty cluster answers [] (never null).
  jw.beginArray();
  for (const auto& n : namespaceNames(*nss)) jw.string(n);
  jw.endArray();
  core::writeJSONRaw(w, 200, jw.str());
  return {};
}

}  // namespace bf::cluster
