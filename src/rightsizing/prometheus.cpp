/*
 * Computes workload usage from a Prometheus server instead of the history service. Workloads are
 * grouped into batches of bounded size; for each batch the raw CPU and then memory samples are
 * queried, decoded and reduced to per-pod sums on a fixed grid of steps, which are averaged into
 * workload points and aggregated into rows. One PromRange carries the grid through every stage, so
 * the query length, the step sums and the batch size must all be derived from the same one. Series
 * maps are keyed "namespace/pod", and both their writer and their reader build that key.
 */
#include "rightsizing/prometheus.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/health.h"
#include "core/usage_aggregate.h"
#include "platform/base/strings.h"
#include "platform/http/senders.h"
#include "platform/json/matrix.h"
#include "platform/json/value.h"
#include "rightsizing/sampler.h"

namespace bf::rightsizing {

namespace {

constexpr int64_t kMaxPointsPerSeries = 11000;  // the server refuses more

// Regular-expression and PromQL-string escaping of a label value: namespaces are DNS
// labels, but a matcher built from outside text must never change the query.
std::string regexQuote(std::string_view s) {
  // Only the regular expression is escaped here; promString must follow for the string literal. A
  // pod "a.b" becomes a\.b here and "a\\.b" in the query.
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?()|[]{}^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string promString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// "1.5", "NaN", "+Inf": the server writes sample values as texts.
Result<double> sampleValue(std::string_view s) {
  // The length limit keeps the copy and its terminating NUL inside buf. The copy is needed because
  // strtod reads up to a NUL, which a string_view does not promise.
  if (s.empty() || s.size() > 64) return Error("a sample value is not a number");
  char buf[72];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  char* end = nullptr;
  const double d = std::strtod(buf, &end);
  // The whole text must be consumed, so "1.5x" is an error rather than 1.5.
  if (end != buf + s.size()) return Error("a sample value is not a number: " + std::string(s));
  return d;
}

}  // namespace

// Aligns the grid to multiples of the step, so calls at nearby times share the same steps. With
// now 10005, a window of 600 s and an interval of 60 s, end is 9960; the window opens at 9405,
// which rounds up to a start of 9420, giving ten steps.
PromRange promRange(int64_t nowSec, std::chrono::nanoseconds window,
                    std::chrono::nanoseconds interval) {
  const int64_t win = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(window).count());
  int64_t step = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(interval).count());
  // Widens the step when the window would need too many points: 30 days is 2,592,000 s, which
  // divided by 11000 and rounded up makes at least 236 s.
  step = std::max(step, (win + kMaxPointsPerSeries - 1) / kMaxPointsPerSeries);
  PromRange r;
  r.step = step;
  r.end = nowSec - nowSec % step;
  const int64_t from = nowSec - win;  // the history service keeps samples at or after it
  r.start = from % step == 0 ? from : from - from % step + step;
  // A window shorter than a step may hold no multiple of it. With now 10005, a window of 30 s and
  // a step of 60 s, start would be 10020, past the end of 9960, so the grid shrinks to the single
  // step at 9960.
  if (r.start > r.end) r.start = r.end;
  return r;
}

// One namespace gets an exact match, several an alternation: "a" and "b" give namespace=~"a|b".
std::string namespaceMatcher(const std::vector<std::string>& namespaces) {
  if (namespaces.size() == 1) return "namespace=" + promString(namespaces.front());
  std::string alt;
  for (const auto& n : namespaces) {
    if (!alt.empty()) alt += '|';
    alt += regexQuote(n);
  }
  return "namespace=~" + promString(alt);
}

// Prometheus anchors label patterns at both ends, so the alternative web-1 does not also select
// web-10.
std::string podMatcher(const std::string& ns, const std::vector<std::string>& pods) {
  std::string alt;
  for (const auto& p : pods) {
    if (!alt.empty()) alt += '|';
    alt += regexQuote(p);
  }
  return "namespace=" + promString(ns) + ",pod=~" + promString(alt);
}

// A range selector on its own makes an instant query return the stored samples as a matrix,
// leaving the rate and the sums to this side. The container filters drop the pod-level totals and
// the pause container, which would otherwise be added to the containers' own figures.
std::string rawQuery(std::string_view metric, std::string_view matcher, int64_t rangeSec) {
  return std::string(metric) + "{container!=\"\",container!=\"POD\"," + std::string(matcher) +
         "}[" + std::to_string(std::max<int64_t>(1, rangeSec)) + "s]";
}

// The first step needs samples from before it: the CPU rate looks back two steps, memory one. For
// a grid from 9420 to 9960 by 60 s, the CPU range is 660 s and reaches back to 9300, while the
// memory range is 600 s and reaches back to 9360.
int64_t cpuRangeSec(const PromRange& r) { return r.end - r.start + 2 * r.step; }
int64_t memRangeSec(const PromRange& r) { return r.end - r.start + r.step; }

// Prefers the server's own explanation, in the form "prometheus answered 400: type: message". A
// body that is not such a JSON object, for example a proxy's page, leaves only the status.
Error answerError(int status, std::string_view body) {
  auto doc = json::parse(body);
  if (doc.ok() && doc->isObject() && (*doc)["error"].isString()) {
    std::string t = "prometheus answered " + std::to_string(status);
    if ((*doc)["errorType"].isString()) t += ": " + (*doc)["errorType"].asString();
    return Error(t + ": " + (*doc)["error"].asString());
  }
  return Error("server returned " + std::to_string(status));
}

namespace {

// The series of an answer, checked value by value.
class RawReader : public json::MatrixVisitor {
 public:
  std::vector<RawSeries> out;

  bool series(const Labels& labels) override {
    RawSeries rs;
    for (const auto& [k, v] : labels) {
      if (k == "namespace") rs.ns = v;
      if (k == "pod") rs.pod = v;
      // The server's order of series: by their labels, name by name.
      rs.labels.append(k).push_back('\0');
      // NUL sorts below every other byte, so a name or value that is a prefix of another comes
      // first, as it would if the labels were compared one by one.
      rs.labels.append(v).push_back('\0');
    }
    if (rs.ns.empty() || rs.pod.empty()) return false;  // cannot belong to any workload
    out.push_back(std::move(rs));
    return true;
  }

  Status sample(double t, std::optional<std::string_view> text) override {
    // Relies on series() having accepted a series first, since the sample goes to the one added
    // last.
    RawSeries& rs = out.back();
    Result<double> v =
        text ? sampleValue(*text) : Result<double>(Error("a sample value is not a text"));
    if (!v.ok()) {
      return fail("prometheus answer for " + rs.ns + "/" + rs.pod + ": " + v.error().text);
    }
    // strtod accepts "NaN" and "+Inf", so they are stopped here. Reading *text below is valid
    // because v can only be ok when a text was present.
    if (!std::isfinite(t) || !std::isfinite(*v) || *v < 0) {
      return fail("prometheus sent " + std::string(*text) + " for " + rs.ns + "/" + rs.pod +
                  ": not a finite usage figure");
    }
    // Seconds become milliseconds by rounding; plain truncation could lose one when the product
    // falls just under a whole number.
    rs.samples.emplace_back(std::llround(t * 1000), *v);
    return {};
  }

  std::optional<Error> failed;  // a value's own error, which names it

 private:
  Error fail(std::string text) {
    // Kept beside the returned error so that decodeRaw can report this text, which names the pod,
    // instead of the reader's.
    failed = Error(std::move(text));
    return *failed;
  }
};

}  // namespace

// Checks run from the most specific cause to the most general: a bad value, a malformed answer, a
// body that is not JSON, then a well-formed answer that reports failure or has another result
// type.
Result<std::vector<RawSeries>> decodeRaw(std::string_view body) {
  RawReader reader;
  auto head = json::readMatrix(body, reader);
  if (!head.ok()) {
    if (reader.failed) return *reader.failed;
    if (head.error().code != json::kMatrixNotJson) {
      return Error("prometheus answer: " + head.error().text);
    }
    const size_t lead = body.find_first_not_of(" \t\r\n");
    if (lead != std::string_view::npos && body[lead] == '<') {
      return Error("prometheus answer is HTML, not the query API's JSON (is the URL right?)");
    }
    return Error("prometheus answer is not JSON: " + head.error().text);
  }
  if (!head->object) return Error("prometheus answer is not a JSON object");
  if (head->status != "success") {
    std::string t = "prometheus query failed";
    if (!head->error.empty()) t += ": " + head->error;
    return Error(t);
  }
  if (head->resultType != "matrix") return Error("prometheus answer is not a matrix");
  // stepSums walks each series forward once and never goes back, so the samples must be in time
  // order.
  for (auto& rs : reader.out) {
    std::sort(rs.samples.begin(), rs.samples.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  return std::move(reader.out);
}

namespace {

// Each pod's container series, in the server's order, so sums add in the order its own do.
std::map<std::pair<std::string, std::string>, std::vector<const RawSeries*>> byPod(
    std::vector<RawSeries>& series) {
  // Sorts the caller's vector in place, and the map then points into it: the vector must not be
  // resized or reordered while the map is in use.
  std::sort(series.begin(), series.end(),
            [](const RawSeries& a, const RawSeries& b) { return a.labels < b.labels; });
  std::map<std::pair<std::string, std::string>, std::vector<const RawSeries*>> out;
  for (const auto& s : series) out[{s.ns, s.pod}].push_back(&s);
  return out;
}

// Sums per step of what `valueAt` gives each series (nothing when it gives nothing).
template <typename F>
SeriesMap stepSums(std::vector<RawSeries>& series, const PromRange& r, F valueAt) {
  SeriesMap out;
  // Both ends count: from 9420 to 9960 by 60 there are 540 / 60 + 1 = 10 steps.
  const size_t steps = r.end >= r.start ? static_cast<size_t>((r.end - r.start) / r.step) + 1 : 0;
  std::vector<double> sum(steps);
  std::vector<char> has(steps);
  for (const auto& [pod, list] : byPod(series)) {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(has.begin(), has.end(), 0);
    for (const RawSeries* s : list) {
      // Carried from step to step, so each series is scanned once. A sample stamped exactly at the
      // step's time counts as belonging to it.
      size_t next = 0;  // the first sample after the step
      for (size_t k = 0; k < steps; ++k) {
        const int64_t t = (r.start + static_cast<int64_t>(k) * r.step) * 1000;
        while (next < s->samples.size() && s->samples[next].first <= t) ++next;
        double v;
        // v has a value only when valueAt returns true. The flag keeps a true sum of 0 apart from
        // a step without data.
        if (valueAt(s->samples, next, t, r.step * 1000, v)) {
          sum[k] += v;
          has[k] = 1;
        }
      }
    }
    PodSeries ps;
    for (size_t k = 0; k < steps; ++k) {
      // Steps without data are left out rather than stored as 0, which would pull averages down.
      if (has[k]) ps.emplace_back((r.start + static_cast<int64_t>(k) * r.step) * 1000, sum[k]);
    }
    if (!ps.empty()) out[pod.first + "/" + pod.second] = std::move(ps);
  }
  return out;
}

using Samples = std::vector<std::pair<int64_t, double>>;

}  // namespace

SeriesMap cpuSteps(std::vector<RawSeries>& series, const PromRange& r) {
  return stepSums(
      series, r, [](const Samples& s, size_t next, int64_t t, int64_t stepMs, double& v) {
        // Scraped within the step, and a second sample within two steps for irate.
        if (next < 2 || s[next - 1].first < t - (stepMs - 1) ||
            s[next - 2].first < t - 2 * stepMs) {
          return false;
        }
        const auto& last = s[next - 1];
        const auto& prev = s[next - 2];
        const int64_t dt = last.first - prev.first;
        if (dt == 0) return false;
        // A counter that went down has restarted from zero, so its new value is the whole
        // increase: 500 followed by 3 counts as 3, not -497.
        const double diff = last.second < prev.second ? last.second : last.second - prev.second;
        v = diff / (static_cast<double>(dt) / 1000);
        return true;
      });
}

SeriesMap memSteps(std::vector<RawSeries>& series, const PromRange& r) {
  return stepSums(series, r,
                  [](const Samples& s, size_t next, int64_t t, int64_t stepMs, double& v) {
                    // Memory is a gauge: the latest sample within the step stands as it is, and an
                    // older one is not carried forward.
                    if (next < 1 || s[next - 1].first < t - (stepMs - 1)) return false;
                    v = s[next - 1].second;
                    return true;
                  });
}

std::vector<WorkloadPods> workloadsOf(const std::vector<kube::Pod>& pods,
                                      const std::vector<kube::Job>& jobs) {
  const CronJobMap cronOf = cronJobsOf(jobs);
  std::vector<WorkloadPods> out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& p : pods) {
    if (p.phase != "Running" && p.phase != "Pending") continue;
    PodWorkload pw = podWorkload(p, cronOf);
    // The index offered is the slot the workload would take if new; for a known workload,
    // try_emplace leaves the stored index alone.
    auto [it, fresh] = index.try_emplace(p.meta.namespace_ + "|" + pw.workload, out.size());
    if (fresh) {
      WorkloadPods w;
      w.ns = p.meta.namespace_;
      w.workload = std::move(pw.workload);
      w.ownerKind = std::move(pw.ownerKind);
      // Requests come from the first running or pending pod listed; later pods of the workload add
      // only their names.
      const core::ResourceSums r = core::podRequests(p);
      w.cpuReq = r.cpu;
      w.memReq = r.mem;
      out.push_back(std::move(w));
    }
    out[it->second].pods.push_back(p.meta.name);
  }
  return out;
}

size_t podBudget(const PromRange& r) {
  // Estimates one sample per step over the longer CPU range: 540 s by 60 s gives 9 + 3 = 12
  // samples. The clamp keeps the budget at 1 or more even for very long ranges.
  const int64_t perSeries = (r.end - r.start) / std::max<int64_t>(1, r.step) + 3;
  return std::clamp<size_t>(
      kPromBatchSamples / static_cast<size_t>(std::max<int64_t>(1, perSeries)), 1, kPromBatchPods);
}

// Puts each workload in exactly one batch. With a budget of 100 and namespaces a, b, c, d of 40,
// 50, 30 and 250 pods, a and b share a batch, c gets its own because it would make 120, and d is
// split by workload.
std::vector<PromBatch> promBatches(const std::vector<WorkloadPods>& ws, size_t podBudget) {
  std::map<std::string, std::vector<size_t>> byNs;
  for (size_t i = 0; i < ws.size(); ++i) byNs[ws[i].ns].push_back(i);
  std::vector<PromBatch> out;
  std::vector<std::string> together;  // namespaces of the batch being filled
  PromBatch open;
  size_t openPods = 0;
  auto close = [&] {
    if (together.empty()) return;
    open.matcher = namespaceMatcher(together);
    out.push_back(std::move(open));
    // Assigned afresh because a moved-from batch has no promised content. The same holds for part
    // below.
    open = PromBatch();
    together.clear();
    openPods = 0;
  };
  for (const auto& [ns, idx] : byNs) {
    size_t pods = 0;
    for (size_t i : idx) pods += ws[i].pods.size();
    if (pods <= podBudget) {
      if (openPods + pods > podBudget) close();
      together.push_back(ns);
      open.workloads.insert(open.workloads.end(), idx.begin(), idx.end());
      openPods += pods;
      continue;
    }
    // Too big for one answer: its workloads in batches that name their pods.
    close();
    PromBatch part;
    std::vector<std::string> names;
    auto flush = [&] {
      if (part.workloads.empty()) return;
      part.matcher = podMatcher(ns, names);
      out.push_back(std::move(part));
      part = PromBatch();
      names.clear();
    };
    for (size_t i : idx) {
      // A workload is never split, since its points need all its pods from one answer. One larger
      // than the budget therefore gets a batch to itself, over the budget.
      if (!names.empty() && names.size() + ws[i].pods.size() > podBudget) flush();
      part.workloads.push_back(i);
      names.insert(names.end(), ws[i].pods.begin(), ws[i].pods.end());
    }
    flush();
  }
  close();
  return out;
}

namespace {

// Whole millicores, a fraction raised to the next one as the sampler does; a value within
// 0.1 µcore of a whole number (the float error of a rate over counters of thousands of
// seconds) stays that number.
int64_t millicores(double cores) {
  // 0.2501 cores is 250.1 and rises to 251, while 2.0000000001 cores lies within the tolerance and
  // stays 2000.
  const double m = cores * 1000;
  const double r = std::round(m);
  return static_cast<int64_t>(std::fabs(m - r) < 1e-4 ? r : std::ceil(m));
}

// Values past this are nonsense for one pod (and would overflow a workload's sum).
constexpr double kMaxFigure = 1e15;

}  // namespace

// Gives the average per pod at each step, over the pods that have both figures there. A pod
// missing from either map is passed over, so it does not count as zero usage.
std::vector<core::Point> workloadPoints(const WorkloadPods& w, const SeriesMap& cpu,
                                          const SeriesMap& mem) {
  struct Acc {
    int64_t cpu = 0, mem = 0, pods = 0;
  };
  std::map<int64_t, Acc> byTime;
  for (const auto& pod : w.pods) {
    const std::string key = w.ns + "/" + pod;
    auto c = cpu.find(key);
    auto m = mem.find(key);
    if (c == cpu.end() || m == mem.end()) continue;
    // Both series are in time order: a merge keeps the steps that have both figures.
    auto ci = c->second.begin();
    auto mi = m->second.begin();
    while (ci != c->second.end() && mi != m->second.end()) {
      if (ci->first < mi->first) {
        ++ci;
      } else if (mi->first < ci->first) {
        ++mi;
      } else {
        // CPU is still in cores here, hence the limit divided by 1000 to match millicores. The
        // test comes before the map entry is made, so every entry counts at least one pod and the
        // divisions below cannot be by zero.
        if (ci->second < kMaxFigure / 1000 && mi->second < kMaxFigure) {
          Acc& a = byTime[ci->first];
          a.cpu += millicores(ci->second);
          a.mem += static_cast<int64_t>(std::ceil(mi->second));
          a.pods++;
        }
        ++ci;
        ++mi;
      }
    }
  }
  std::vector<core::Point> points;
  points.reserve(byTime.size());
  for (const auto& [t, a] : byTime) {
    core::Point p;
    p.tsMillis = t;
    // Counts all pods of the workload as listed now, not just those with data at this step.
    p.replicas = static_cast<int64_t>(w.pods.size());
    // Integer division drops the fraction: pods at 101 and 250 millicores average to 175.
    p.cpu = a.cpu / a.pods;
    p.mem = a.mem / a.pods;
    p.cpuReq = w.cpuReq;
    p.memReq = w.memReq;
    points.push_back(p);
  }
  return points;
}

AggRow aggRowOf(const core::Aggregate& g) {
  AggRow r;
  r.NS = g.ns;
  r.Workload = g.workload;
  r.OwnerKind = g.ownerKind;
  r.CPUP95 = {static_cast<double>(g.cpuP95)};
  r.MemP95 = {static_cast<double>(g.memP95)};
  r.CPUPeak = g.cpuPeak;
  r.MemPeak = g.memPeak;
  r.CPUReq = g.cpuReq;
  r.MemReq = g.memReq;
  r.Replicas = g.replicas;
  r.Samples = g.samples;
  // Milliseconds become nanoseconds.
  r.First = g.firstMillis * 1'000'000;
  r.Last = g.lastMillis * 1'000'000;
  return r;
}

std::vector<AggRow> promAggregates(const std::vector<WorkloadPods>& workloads,
                                   const SeriesMap& cpu, const SeriesMap& mem) {
  std::vector<AggRow> rows;
  for (const auto& w : workloads) {
    const auto points = workloadPoints(w, cpu, mem);
    // A workload without a single usable step gets no row, rather than a row of zeros.
    if (points.empty()) continue;
    rows.push_back(aggRowOf(core::aggregatePoints(w.ns, w.workload, w.ownerKind, points)));
  }
  return rows;
}

PromClient::PromClient(std::string url, std::string token)
    : url_(std::move(url)), token_(std::move(token)) {
  // Compressing a big answer costs the server more time than sending it over loopback.
  auto origin = client::originOf(url_);
  // A URL whose origin cannot be parsed counts as remote, so compression stays on.
  compressed_ = !(origin.ok() && http::isLoopbackHost(origin->host));
}

Result<std::string> PromClient::query(const Context& ctx, const std::string& query,
                                      int64_t timeSec) {
  client::Request req;
  // POST carries the query in the body, since a matcher naming many pods could exceed the URL
  // length that servers or proxies accept.
  req.method = "POST";
  req.url = url_ + "/api/v1/query";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.body = "query=" + urlEscapeQuery(query) + "&time=" + std::to_string(timeSec);
  req.acceptCompressed = compressed_;
  std::string body;
  bool tooBig = false;
  int status = 0;
  auto res = client_.stream(
      ctx, req,
      [&](int st, const std::vector<std::pair<std::string, std::string>>&) { status = st; },
      [&](std::string_view piece) {
        if (body.size() + piece.size() > kPromAnswerMax) {
          tooBig = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  // Counted before the checks, so failed and cut-off answers also add what was received.
  bytes_ += static_cast<int64_t>(body.size());
  if (!res.ok()) return res.error();
  if (tooBig) {
    return Error("prometheus answer over " + std::to_string(kPromAnswerMax >> 20) +
                 " MiB: narrow the namespace or shorten RIGHTSIZE_MIN_WINDOW");
  }
  // Covers a transfer in which the header callback never ran.
  if (status == 0) status = res->status;
  if (status != 200) return answerError(status, body);
  return body;
}

Result<std::pair<SeriesMap, SeriesMap>> PromClient::fetchSteps(const Context& ctx,
                                                               const std::string& matcher,
                                                               const PromRange& range) {
  // One metric's samples, read and turned into per-step figures before the next is asked.
  auto stepsOf = [&](std::string_view metric, int64_t rangeSec,
                     SeriesMap (*toSteps)(std::vector<RawSeries>&, const PromRange&))
      -> Result<SeriesMap> {
    // Evaluated at the grid's end, so the range selector reaches back from there over the whole
    // grid.
    auto body = query(ctx, rawQuery(metric, matcher, rangeSec), range.end);
    if (!body.ok()) return body.error();
    auto raw = decodeRaw(*body);
    if (!raw.ok()) return raw.error();
    // Swapping with an empty string frees the answer's memory before the sums are built; clear()
    // could keep the buffer allocated.
    std::string().swap(*body);
    return toSteps(*raw, range);
  };
  auto cpu = stepsOf(kCpuMetric, cpuRangeSec(range), cpuSteps);
  if (!cpu.ok()) return cpu.error();
  auto mem = stepsOf(kMemMetric, memRangeSec(range), memSteps);
  if (!mem.ok()) return mem.error();
  return std::pair{std::move(*cpu), std::move(*mem)};
}

Result<std::vector<AggRow>> PromClient::fetchAggregate(const Context& ctx,
                                                       const std::vector<WorkloadPods>& workloads,
                                                       const PromRange& range) {
  const std::vector<PromBatch> batches = promBatches(workloads, podBudget(range));
  // One slot per batch: a worker writes only to the slot of the batch it took, so no lock is
  // needed, and rows come out in batch order whichever finishes first.
  std::vector<std::vector<AggRow>> parts(batches.size());
  std::mutex mu;
  std::optional<Error> failed;
  std::atomic<size_t> next{0};
  // A few batches at once: the server answers each on its own core while this side
  // decodes another.
  auto work = [&] {
    // The atomic counter hands each batch to one worker. After a failure, the others finish the
    // batch in hand and take no more.
    for (size_t b; (b = next++) < batches.size();) {
      {
        std::lock_guard lock(mu);
        if (failed) return;
      }
      auto steps = fetchSteps(ctx, batches[b].matcher, range);
      if (!steps.ok()) {
        std::lock_guard lock(mu);
        if (!failed) failed = steps.error();
        return;
      }
      for (size_t i : batches[b].workloads) {
        const auto points = workloadPoints(workloads[i], steps->first, steps->second);
        if (points.empty()) continue;
        const WorkloadPods& w = workloads[i];
        parts[b].push_back(aggRowOf(core::aggregatePoints(w.ns, w.workload, w.ownerKind, points)));
      }
    }
  };
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread works too: three batches need at most two helpers, and
  // a single batch none.
  for (int i = 1; i < kPromParallel && static_cast<size_t>(i) < batches.size(); ++i) {
    helpers.emplace_back(work);
  }
  work();
  // Joining comes before failed and parts are read without the lock. It must also happen on
  // failure, as destroying a joinable thread ends the process.
  for (auto& t : helpers) t.join();
  // One failed batch fails the whole call, so a caller never takes partial rows for the full set.
  if (failed) return *failed;
  std::vector<AggRow> rows;
  for (auto& part : parts) {
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

Result<std::vector<core::Point>> PromClient::fetchSeries(const Context& ctx,
                                                           const WorkloadPods& w,
                                                           const PromRange& range) {
  // Names the workload's pods in a single query, without the batching that fetchAggregate applies.
  auto steps = fetchSteps(ctx, podMatcher(w.ns, w.pods), range);
  if (!steps.ok()) return steps.error();
  return workloadPoints(w, steps->first, steps->second);
}

}  // namespace bf::rightsizing
