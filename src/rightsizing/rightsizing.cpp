/*
 * Serves the right-sizing report and the chart of one workload, and sets up the usage history both
 * read. initHistory stores the History in the server and marks it ready when a source is
 * configured; until then both handlers answer with a "not ready" body. Each request then takes its
 * figures from Prometheus if that source exists, otherwise from the history service, under one
 * timeout. Both handlers build their rows with reportRow, so the verdict rules are the same for
 * the two sources.
 */
#include "rightsizing/rightsizing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/dotenv.h"
#include "core/server.h"
#include "platform/base/duration.h"
#include "rightsizing/history.h"
#include "rightsizing/report.h"
#include "rightsizing/series.h"

namespace bf::rightsizing {

namespace {

// The Prometheus source knows pods, not workloads: the cluster's current pods say which
// workload each belongs to and what it requests.
Result<std::vector<AggRow>> promAggregate(core::Server& s, History& h, const Context& ctx,
                                          const std::string& ns) {
  // The caller must have seen that h.prometheus() is not null, as it is dereferenced below without
  // a test.
  const core::Clients c = s.clients();
  if (!c.k8s) return Error("no cluster connection to map pods to workloads");
  auto pods = c.k8s->listPods(ctx, ns);
  if (!pods.ok()) return Error("cannot list pods: " + pods.error().text);
  std::vector<kube::Job> jobs;
  // Unlike the pod list, the job list is optional: if it fails, the pods are grouped with an empty
  // list and the report still goes out.
  if (auto j = c.k8s->listJobs(ctx, ns); j.ok()) jobs = std::move(*j);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return h.prometheus()->fetchAggregate(ctx, workloadsOf(*pods, jobs),
                                        promRange(now, h.window(), h.interval()));
}

// The address without any user:password@ part, for the start-up line.
std::string withoutUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', hostStart);
  const size_t slash = url.find('/', hostStart);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

}  // namespace

core::Reply handleRightsizing(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  History* h = s.hist.get();
  // Without a History the default window is used, so the "not ready" answer can still name one.
  const auto window = h ? h->window() : Settings{}.window;
  const int64_t W = wholeMinutes(window);
  if (!h || !h->ready()) {
    // Sent with status 200, because a missing source is a normal state that the page explains, not
    // a failed request. A source that fails later gives 502.
    core::writeJSONRaw(w, 200, encodeNotReady(W));
    return {};
  }
  // One deadline covers the whole request, so on the Prometheus path listing pods and jobs uses up
  // time the queries also need.
  const Context ctx = r.ctx.withTimeout(kHistoryTimeout);
  auto aggs = h->prometheus() ? promAggregate(s, *h, ctx, r.query("ns"))
                              : h->fetchAggregate(ctx, r.query("ns"), W);
  if (!aggs.ok()) return core::httpError(502, "history unavailable: " + aggs.error().text);
  std::vector<RightsizeRow> rows;
  rows.reserve(aggs->size());
  for (const auto& a : *aggs) rows.push_back(reportRow(a, window));
  core::writeJSONRaw(w, 200, encodeReport(W, rows));
  return {};
}

// GET /api/rightsizing/series?ns=&workload=: the chart of one workload, from the source
// the report uses, with the report's own figures for it.
core::Reply handleSeries(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  History* h = s.hist.get();
  const auto window = h ? h->window() : Settings{}.window;
  const int64_t W = wholeMinutes(window);
  const std::string ns = r.query("ns"), workload = r.query("workload");
  // Tested before readiness, so a request lacking either parameter gets 400 even when no history
  // is available.
  if (ns.empty() || workload.empty()) return core::httpError(400, "ns and workload are required");
  if (!h || !h->ready()) {
    core::writeJSONRaw(w, 200, encodeNotReady(W));
    return {};
  }
  const Context ctx = r.ctx.withTimeout(kHistoryTimeout);
  std::string ownerKind;
  Result<std::vector<core::Point>> points = std::vector<core::Point>{};
  if (PromClient* prom = h->prometheus()) {
    const core::Clients c = s.clients();
    if (!c.k8s) return core::httpError(502, "history unavailable: no cluster connection");
    auto pods = c.k8s->listPods(ctx, ns);
    if (!pods.ok()) return core::httpError(502, "history unavailable: cannot list pods: " +
                                                    pods.error().text);
    std::vector<kube::Job> jobs;
    if (auto j = c.k8s->listJobs(ctx, ns); j.ok()) jobs = std::move(*j);
    const WorkloadPods* found = nullptr;
    const auto ws = workloadsOf(*pods, jobs);
    // found points into ws, so it is valid only inside this block; ownerKind is copied out for use
    // after it.
    for (const auto& x : ws) {
      if (x.workload == workload) found = &x;
    }
    // Workloads are known only through the pods listed now, so one whose pods are all gone gets
    // 404 even if Prometheus still holds its samples.
    if (!found) return core::httpError(404, "workload " + ns + "/" + workload + " not found");
    ownerKind = found->ownerKind;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    points = prom->fetchSeries(ctx, *found, promRange(now, window, h->interval()));
  } else {
    points = h->fetchSeries(ctx, ns, workload, W);
  }
  if (!points.ok()) return core::httpError(502, "history unavailable: " + points.error().text);
  RightsizeRow row;
  // The points are reduced to one aggregate and passed through reportRow, which gives the figures
  // and the verdict. Without points there is nothing to aggregate, so the numbers stay 0.
  if (!points->empty()) {
    row = reportRow(aggRowOf(core::aggregatePoints(ns, workload, ownerKind, *points)), window);
  } else {
    row.Namespace = ns;
    row.Workload = workload;
    row.Verdict = "LEARNING";
  }
  core::writeJSONRaw(w, 200, encodeChart(h->prometheus() ? "prometheus" : "history", W, row,
                                         *points));
  return {};
}

void initHistory(core::Server& s) {
  Settings cfg = readSettings(core::envOr);
  auto h = std::make_shared<History>(cfg);
  // Stored even if no source turns out to be configured: the handlers then see a History that is
  // not ready, and report its configured window instead of the default.
  s.hist = h;
  // Tested first, so a configured Prometheus wins over the history service and needs neither its
  // address nor its token.
  if (h->prometheus()) {
    // The server already keeps the usage: no sampler, no history service.
    h->setReady();
    std::printf("history: using Prometheus at %s (%s step, %s window)\n",
                withoutUserInfo(cfg.promUrl).c_str(), formatDuration(cfg.interval).c_str(),
                formatDuration(cfg.window).c_str());
    // Standard output is usually fully buffered when it is not a terminal, so without the flush
    // this line could stay unseen while the server runs.
    std::fflush(stdout);
    return;
  }
  if (cfg.server.empty() || cfg.token.empty()) {
    std::printf("history: no account session - rightsizing history disabled (sign in to enable)\n");
    std::fflush(stdout);
    return;
  }
  h->setReady();
  std::printf("history: using %s (sampling every %s, %s window)\n", cfg.server.c_str(),
              formatDuration(cfg.interval).c_str(), formatDuration(cfg.window).c_str());
  std::fflush(stdout);
  // Comes last, once s.hist is set and the History is ready, because the sampler is handed the
  // server itself.
  h->startSampler(s);
}

}  // namespace bf::rightsizing
