#include "cluster/stats.h"

#include <algorithm>
#include <chrono>
#include <future>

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
  for (const auto& n : nodes) {
    s.totalCpuCap += n.allocatable.get("cpu").milliValue();
    s.totalMemCap += n.allocatable.get("memory").value();
  }
  if (metrics != nullptr) {
    for (const auto& m : *metrics) {
      s.totalCpuUsage += m.usage.get("cpu").milliValue();
      s.totalMemUsage += m.usage.get("memory").value();
    }
  }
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

}  // namespace bf::cluster

namespace bf::core {

void Server::handleStats(Request& r, ResponseWriter& w) {
  const auto c = clients();
  // One 10-second budget for both calls.
  const auto ctx = r.ctx.withTimeout(std::chrono::seconds(10));
  // The metrics list does not depend on the node list: fetch it alongside.
  auto metricsF = std::async(std::launch::async, [&] { return c.metrics->listNodeMetrics(ctx); });
  auto nodes = c.k8s->listNodes(ctx);
  if (!nodes) {
    ctx.cancel();
    metricsF.wait();
    writeError(w, 500, nodes.error().text);
    return;
  }
  auto metrics = metricsF.get();
  const auto s = cluster::buildStats(*nodes, metrics ? &*metrics : nullptr);
  json::Writer jw;
  s.write(jw);
  writeJSONRaw(w, 200, jw.str());
}

void Server::handleNamespaces(Request& r, ResponseWriter& w) {
  const auto c = clients();
  const auto ctx = r.ctx.withTimeout(std::chrono::seconds(10));
  auto nss = c.k8s->listNamespaces(ctx);
  if (!nss) {
    writeError(w, 500, nss.error().text);
    return;
  }
  json::Writer jw;
  // An empty cluster answers [] (never null).
  jw.beginArray();
  for (const auto& n : cluster::namespaceNames(*nss)) jw.string(n);
  jw.endArray();
  writeJSONRaw(w, 200, jw.str());
}

}  // namespace bf::core
