/*
 * Serves the node list by joining four sources per node: the node object, its metrics, a count of
 * its pods and its file system figures. handleNodes gathers them either from the live cache or
 * through parallel API calls, and both paths end in buildNodeRowsFromCounts. Of the API calls only
 * the node list is required; a failure of the others leaves gaps in the rows. File system figures
 * are matched to nodes by position, the other two by name, so node order must not change until the
 * rows are built.
 */
#include "cluster/nodes.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "cluster/parallel.h"
#include "cluster/live.h"
#include "cluster/routes.h"
#include "cluster/rows.h"
#include "core/health.h"
#include "core/server.h"
#include "platform/base/duration.h"

namespace bf::cluster {

namespace {

// A dead kubelet may cost this much, never more; the summaries run side by side.
constexpr auto kSummaryTimeout = std::chrono::seconds(2);
// Bounds the load and the wait together: 40 silent nodes take about five rounds of 2 seconds,
// which still fits in the request's 15.
constexpr size_t kSummaryParallel = 8;

}  // namespace

void NodeRow::write(json::Writer& w) const {
  w.beginObject()
      .member("name", name)
      .member("role", role)
      .member("ready", ready)
      .member("age", age)
      .member("cpuCap", cpuCap)
      .member("cpuUsed", cpuUsed)
      .member("memCap", memCap)
      .member("memUsed", memUsed)
      .member("ephCap", ephCap)
      .member("ephUsed", ephUsed)
      .member("ephAvail", ephAvail)
      .member("ephHasUsed", ephHasUsed)
      .member("podCount", podCount)
      .member("podLimit", podLimit)
      .endObject();
}

std::optional<FsStats> usableFs(const kube::NodeSummary& summary) {
  // Without a positive capacity the figures are taken as not reported. The row then keeps
  // ephHasUsed unset, which tells "unknown" from "nothing used".
  if (summary.fs.capacityBytes <= 0) return std::nullopt;
  return summary.fs;
}

namespace {

// Counts pods that hold a place on a node: those not yet assigned and those that have finished are
// passed over. buf is the caller's scratch string, reused so that a long pod list does not build a
// new key for every pod.
void countOn(PodsByNode& counts, std::string& buf, std::string_view node, std::string_view phase) {
  if (node.empty() || phase == "Succeeded" || phase == "Failed") return;
  buf.assign(node);
  ++counts[buf];
}

}  // namespace

PodsByNode podCountsByNode(const std::vector<kube::Pod>& pods) {
  PodsByNode counts;
  std::string buf;
  for (const auto& p : pods) countOn(counts, buf, p.nodeName, p.phase);
  return counts;
}

// The same count over the cache's pod records; both overloads go through countOn so that the two
// paths cannot disagree.
PodsByNode podCountsByNode(const std::vector<std::shared_ptr<const core::PodFacts>>& pods) {
  PodsByNode counts;
  std::string buf;
  for (const auto& p : pods) countOn(counts, buf, p->nodeName(), p->phase());
  return counts;
}

NodeRow buildNodeRow(const kube::Node& n, const kube::ResourceList* usage, int64_t podCount,
                  const std::optional<FsStats>& fs, int64_t nowNanos) {
  NodeRow row;
  row.name = n.meta.name;
  // The Cap fields are taken from allocatable, what the node offers to pods, and not from its full
  // capacity. CPU is in thousandths of a core: 3920m gives 3920.
  row.cpuCap = n.allocatable.get("cpu").milliValue();
  row.memCap = n.allocatable.get("memory").value();
  row.ephCap = n.allocatable.get("ephemeral-storage").value();
  row.podLimit = n.allocatable.get("pods").value();
  row.age = ageAt(n.meta.creationTimestamp, nowNanos);
  row.podCount = podCount;
  row.ready = core::nodeReady(n);
  row.role = core::nodeRole(n);
  if (usage != nullptr) {
    row.cpuUsed = usage->get("cpu").milliValue();
    row.memUsed = usage->get("memory").value();
  }
  if (fs) {
    row.ephUsed = fs->usedBytes;
    row.ephAvail = fs->availableBytes;
    row.ephHasUsed = true;
  }
  return row;
}

std::vector<NodeRow> buildNodeRows(const std::vector<kube::Node>& nodes,
                                const std::vector<kube::NodeMetrics>* metrics,
                                const std::vector<kube::Pod>* pods,
                                const std::vector<std::optional<FsStats>>& fs, int64_t nowNanos) {
  PodsByNode counts;
  if (pods != nullptr) counts = podCountsByNode(*pods);
  // A null pod list stays null here, and the rows then show a count of 0.
  return buildNodeRowsFromCounts(nodes, metrics, pods != nullptr ? &counts : nullptr, fs, nowNanos);
}

std::vector<NodeRow> buildNodeRowsFromCounts(const std::vector<kube::Node>& nodes,
                                             const std::vector<kube::NodeMetrics>* metrics,
                                             const PodsByNode* podCounts,
                                             const std::vector<std::optional<FsStats>>& fs,
                                             int64_t nowNanos) {
  std::unordered_map<std::string, const kube::ResourceList*> usage;
  if (metrics != nullptr) {
    // The pointers refer into metrics, which outlives this map.
    for (const auto& m : *metrics) usage[m.meta.name] = &m.usage;
  }
  // Gives the reference below something to bind to when no counts were passed.
  static const PodsByNode kNone;
  const PodsByNode& counts = podCounts != nullptr ? *podCounts : kNone;

  std::vector<NodeRow> rows;
  rows.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    const auto u = usage.find(n.meta.name);
    const auto c = counts.find(n.meta.name);
    // fs[i] belongs to nodes[i]. A shorter fs is accepted, and the nodes past its end simply have
    // no figures.
    rows.push_back(buildNodeRow(n, u == usage.end() ? nullptr : u->second,
                                c == counts.end() ? 0 : c->second,
                                i < fs.size() ? fs[i] : std::nullopt, nowNanos));
  }
  // Sorting has to wait until here, since it breaks the match between positions and fs. Node names
  // are unique in a cluster, so the order is fully determined.
  std::sort(rows.begin(), rows.end(), [](const NodeRow& a, const NodeRow& b) { return a.name < b.name; });
  return rows;
}

std::string encodeNodes(const std::vector<NodeRow>& rows) { return encodeRows(rows); }

core::Reply handleNodes(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  const auto c = s.clients();
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(15)));

  using core::Watched;
  // Both kinds must have synced, because rows built from nodes alone would show every pod count as
  // 0.
  if (auto live = liveFor(c, w, {Watched::Nodes, Watched::Pods})) {
    const auto nodes = live->nodes();
    auto metrics = live->nodeMetrics(ctx);
    std::vector<std::optional<FsStats>> fs(nodes.size());
    // fs has its full size beforehand and each call writes just its own element, so no lock is
    // needed. A failed or late summary leaves that element empty.
    forEachBounded(nodes.size(), kSummaryParallel, [&](size_t i) {
      const ScopedContext sctx(ctx.withTimeout(kSummaryTimeout));
      auto summary = live->nodeSummary(sctx, nodes[i].meta.name);
      if (summary) fs[i] = usableFs(*summary);
    });
    const PodsByNode counts = podCountsByNode(live->pods());
    auto rows =
        buildNodeRowsFromCounts(nodes, metrics ? &*metrics : nullptr, &counts, fs, nowUnixNanos());
    core::writeJSONRaw(w, 200, encodeNodes(rows));
    return {};
  }

  // The metrics and pod lists are best effort and independent of the node list: run
  // them beside it and the summaries.
  auto metricsF = std::async(std::launch::async, [&] { return c.metrics->listNodeMetrics(ctx); });
  // Both tasks borrow c and ctx by reference. The futures are declared after them and so are
  // destroyed first, which keeps the borrowed objects alive until the tasks end.
  auto podsF = std::async(std::launch::async, [&] { return c.k8s->listPods(ctx, ""); });

  auto nodes = c.k8s->listNodes(ctx);
  if (!nodes) {
    // The futures' destructors wait for their calls; cancel so they end at once.
    ctx.cancel();
    metricsF.wait();
    podsF.wait();
    return core::httpError(500, nodes.error().text);
  }

  // Sized only now because the summaries need the node names; the two background lists go on
  // meanwhile.
  std::vector<std::optional<FsStats>> fs(nodes->size());
  forEachBounded(nodes->size(), kSummaryParallel, [&](size_t i) {
    const ScopedContext sctx(ctx.withTimeout(kSummaryTimeout));
    auto summary = c.k8s->getNodeSummary(sctx, (*nodes)[i].meta.name);
    if (summary) fs[i] = usableFs(*summary);
  });

  // get() blocks until the task is done. Both results must stay in scope while the rows are built,
  // as they are passed on by pointer, with null for a failed list.
  auto metrics = metricsF.get();
  auto pods = podsF.get();
  auto rows = buildNodeRows(*nodes, metrics ? &*metrics : nullptr, pods ? &*pods : nullptr, fs,
                            nowUnixNanos());
  core::writeJSONRaw(w, 200, encodeNodes(rows));
  return {};
}

}  // namespace bf::cluster
