/*
 * Keeps usage history in a remote service: a background thread samples the cluster and posts
 * usage, and request methods read aggregates or one workload's series back. Each sampling pass
 * goes from the server's Kubernetes clients through buildSamples to postSamples, and nothing is
 * posted until setReady has been called. The fetch methods share the settings and the HTTP client
 * with the sampler, and turn transport errors and statuses other than 200 into an Error before
 * decoding.
 */
#include "rightsizing/history.h"

#include "core/server.h"
#include "platform/base/strings.h"
#include "rightsizing/series.h"

namespace bf::rightsizing {

History::History(Settings s) : settings_(std::move(s)) {
  if (!settings_.promUrl.empty()) {
    prom_ = std::make_unique<PromClient>(settings_.promUrl, settings_.promToken);
  }
}

// Cancel must come before join: the loop's waits and calls watch a copy of this context, and
// without the cancel the join would wait for a loop that has no other end.
History::~History() {
  stop_.cancel();
  if (loop_.joinable()) loop_.join();
}

void History::postSamples(const Context& ctx, const std::vector<UsageSample>& samples) {
  client::Request req;
  req.method = "POST";
  req.url = settings_.server + "/api/usage/ingest";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + settings_.token}};
  req.body = encodeSamples(samples);
  req.timeout = kHistoryTimeout;
  // The answer is not read: the transfer ends at its first body byte, whatever its size.
  (void)client_.stream(
      ctx, req, [](int, const auto&) {}, [](std::string_view) { return false; });
}

Result<std::vector<AggRow>> History::fetchAggregate(const Context& ctx, const std::string& ns,
                                                    int64_t windowMins) {
  client::Request req;
  req.url = aggregateUrl(settings_.server, ns, windowMins);
  req.headers = {{"Authorization", "Bearer " + settings_.token}};
  req.timeout = kHistoryTimeout;
  int status = 0;
  bool tooLarge = false;
  std::string body;
  auto res = client_.stream(
      ctx, req, [&status](int st, const auto&) { status = st; },
      [&](std::string_view piece) {
        if (status != 200) return false;  // only the status is used
        // The subtraction cannot wrap, because body never grows past the limit. With 10 bytes of
        // room left, a piece of 10 is taken and one of 11 ends the read.
        if (piece.size() > kMaxAggregateBytes - body.size()) {
          tooLarge = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error("server returned " + std::to_string(res->status));
  if (tooLarge) {
    return Error("answer larger than " + std::to_string(kMaxAggregateBytes >> 20) + " MiB");
  }
  return decodeAggregate(body);
}

Result<std::vector<core::Point>> History::fetchSeries(const Context& ctx, const std::string& ns,
                                                        const std::string& workload,
                                                        int64_t windowMins) {
  client::Request req;
  req.url = settings_.server + "/api/usage/series?ns=" + urlEscapeQuery(ns) +
            "&workload=" + urlEscapeQuery(workload) + "&windowMins=" + std::to_string(windowMins);
  req.headers = {{"Authorization", "Bearer " + settings_.token}};
  req.timeout = kHistoryTimeout;
  auto res = client_.perform(ctx, req);
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error("server returned " + std::to_string(res->status));
  return decodeHistorySeries(res->body);
}

void History::startSampler(core::Server& s) {
  // A second call changes nothing; assigning over a joinable std::thread would terminate the
  // process.
  if (loop_.joinable()) return;
  loop_ = std::thread([&s, stop = stop_] { sampleLoop(s, stop); });
}

void sampleLoop(core::Server& s, const Context& stop) {
  if (!s.hist) return;
  const auto interval = s.hist->interval();
  const auto start = Clock::now();
  auto passStart = start;
  while (!stop.done()) {
    sampleOnce(s, stop);
    const auto next = nextPassTime(start, interval, passStart, Clock::now());
    const auto wait = next - Clock::now();
    // A pass that overran its tick leaves no positive wait, so the next one starts at once after
    // the loop's own stop test.
    if (wait > Clock::duration::zero() && stop.waitFor(wait)) return;
    passStart = Clock::now();
  }
}

void sampleOnce(core::Server& s, const Context& stop) {
  History* h = s.hist.get();
  if (!h || !h->ready()) return;
  // One deadline covers the whole pass, so slow listings leave less time for the post.
  const Context ctx = stop.withTimeout(kHistoryTimeout);
  const core::Clients c = s.clients();
  if (!c.k8s) return;
  auto pods = c.k8s->listPods(ctx, "");
  if (!pods.ok()) return;
  // Only the pod list is essential. If metrics or jobs cannot be read, their lists stay empty and
  // the pass goes on.
  std::vector<kube::PodMetrics> metrics;
  if (c.metrics) {
    if (auto m = c.metrics->listPodMetrics(ctx, ""); m.ok()) metrics = std::move(*m);
  }
  std::vector<kube::Job> jobs;
  if (auto j = c.k8s->listJobs(ctx, ""); j.ok()) jobs = std::move(*j);
  auto samples = buildSamples(*pods, metrics, jobs);
  if (!samples.empty()) h->postSamples(ctx, samples);
}

}  // namespace bf::rightsizing
