#include "rightsizing/prometheus.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "core/health.h"
#include "core/usage_aggregate.h"
#include "platform/base/strings.h"
#include "platform/json/value.h"
#include "rightsizing/sampler.h"

namespace bf::rightsizing {

namespace {

constexpr int64_t kMaxPointsPerSeries = 11000;  // the server refuses more

// Regular-expression and PromQL-string escaping of a label value: namespaces are DNS
// labels, but a matcher built from outside text must never change the query.
std::string regexQuote(std::string_view s) {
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
Result<double> sampleValue(const json::Value& v) {
  if (!v.isString()) return Error("a sample value is not a text");
  const std::string s = v.asString();
  if (s.empty() || s.size() > 64) return Error("a sample value is not a number");
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Error("a sample value is not a number: " + s);
  return d;
}

}  // namespace

PromRange promRange(int64_t nowSec, std::chrono::nanoseconds window,
                    std::chrono::nanoseconds interval) {
  const int64_t win = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(window).count());
  int64_t step = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(interval).count());
  step = std::max(step, (win + kMaxPointsPerSeries - 1) / kMaxPointsPerSeries);
  PromRange r;
  r.step = step;
  r.end = nowSec - nowSec % step;
  const int64_t from = nowSec - win;  // the history service keeps samples at or after it
  r.start = from % step == 0 ? from : from - from % step + step;
  if (r.start > r.end) r.start = r.end;
  return r;
}

std::string namespaceMatcher(const std::vector<std::string>& namespaces) {
  if (namespaces.size() == 1) return "namespace=" + promString(namespaces.front());
  std::string alt;
  for (const auto& n : namespaces) {
    if (!alt.empty()) alt += '|';
    alt += regexQuote(n);
  }
  return "namespace=~" + promString(alt);
}

std::string podMatcher(const std::string& ns, const std::vector<std::string>& pods) {
  std::string alt;
  for (const auto& p : pods) {
    if (!alt.empty()) alt += '|';
    alt += regexQuote(p);
  }
  return "namespace=" + promString(ns) + ",pod=~" + promString(alt);
}

// Only a sample taken within the step counts for it (as the history service keeps one
// sample per interval): last_over_time over the step less a millisecond (a range is closed
// at both ends) says so. It answers the same as comparing timestamp() with time(), about
// four times faster on thousands of series.
static std::string recentWindow(int64_t stepSec) {
  return std::to_string(std::max<int64_t>(1, stepSec * 1000 - 1)) + "ms";
}

std::string cpuQuery(std::string_view matcher, int64_t stepSec) {
  const std::string sel = "container_cpu_usage_seconds_total{container!=\"\",container!=\"POD\"," +
                          std::string(matcher) + "}";
  return "sum by (namespace, pod) (irate(" + sel + "[" + std::to_string(2 * stepSec) +
         "s]) and last_over_time(" + sel + "[" + recentWindow(stepSec) + "]))";
}

std::string memQuery(std::string_view matcher, int64_t stepSec) {
  const std::string sel = "container_memory_working_set_bytes{container!=\"\",container!=\"POD\"," +
                          std::string(matcher) + "}";
  return "sum by (namespace, pod) (last_over_time(" + sel + "[" + recentWindow(stepSec) + "]))";
}

Error answerError(int status, std::string_view body) {
  auto doc = json::parse(body);
  if (doc.ok() && doc->isObject() && (*doc)["error"].isString()) {
    std::string t = "prometheus answered " + std::to_string(status);
    if ((*doc)["errorType"].isString()) t += ": " + (*doc)["errorType"].asString();
    return Error(t + ": " + (*doc)["error"].asString());
  }
  return Error("server returned " + std::to_string(status));
}

Result<SeriesMap> decodeMatrix(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc.ok()) {
    const size_t lead = body.find_first_not_of(" \t\r\n");
    if (lead != std::string_view::npos && body[lead] == '<') {
      return Error("prometheus answer is HTML, not the query API's JSON (is the URL right?)");
    }
    return Error("prometheus answer is not JSON: " + doc.error().text);
  }
  if (!doc->isObject()) return Error("prometheus answer is not a JSON object");
  if ((*doc)["status"].asString() != "success") {
    std::string t = "prometheus query failed";
    if ((*doc)["error"].isString()) t += ": " + (*doc)["error"].asString();
    return Error(t);
  }
  const json::Value& data = (*doc)["data"];
  if (data["resultType"].asString() != "matrix") {
    return Error("prometheus answer is not a matrix");
  }
  SeriesMap out;
  const json::Value& result = data["result"];
  if (result.isNull()) return out;
  if (!result.isArray()) return Error("prometheus answer: \"result\" is not a list");
  for (const auto& series : result.asArray()) {
    const json::Value& metric = series["metric"];
    const std::string ns = metric["namespace"].asString();
    const std::string pod = metric["pod"].asString();
    if (ns.empty() || pod.empty()) continue;  // cannot belong to any workload
    const json::Value& values = series["values"];
    if (!values.isArray()) return Error("prometheus answer: a series has no \"values\" list");
    PodSeries& ps = out[ns + "/" + pod];
    ps.reserve(ps.size() + values.asArray().size());
    for (const auto& pair : values.asArray()) {
      if (!pair.isArray() || pair.asArray().size() != 2 || !pair.asArray()[0].isNumber()) {
        return Error("prometheus answer: a sample is not [time, value]");
      }
      const double t = pair.asArray()[0].asDouble();
      auto v = sampleValue(pair.asArray()[1]);
      if (!v.ok()) return Error("prometheus answer for " + ns + "/" + pod + ": " + v.error().text);
      if (!std::isfinite(t) || !std::isfinite(*v) || *v < 0) {
        return Error("prometheus sent " + pair.asArray()[1].asString() + " for " + ns + "/" +
                     pod + ": not a finite usage figure");
      }
      ps.emplace_back(std::llround(t * 1000), *v);
    }
  }
  for (auto& [k, ps] : out) {
    std::sort(ps.begin(), ps.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return out;
}

std::vector<WorkloadPods> workloadsOf(const std::vector<kube::Pod>& pods,
                                      const std::vector<kube::Job>& jobs) {
  const CronJobMap cronOf = cronJobsOf(jobs);
  std::vector<WorkloadPods> out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& p : pods) {
    if (p.phase != "Running" && p.phase != "Pending") continue;
    PodWorkload pw = podWorkload(p, cronOf);
    auto [it, fresh] = index.try_emplace(p.meta.namespace_ + "|" + pw.workload, out.size());
    if (fresh) {
      WorkloadPods w;
      w.ns = p.meta.namespace_;
      w.workload = std::move(pw.workload);
      w.ownerKind = std::move(pw.ownerKind);
      const core::ResourceSums r = core::podRequests(p);
      w.cpuReq = r.cpu;
      w.memReq = r.mem;
      out.push_back(std::move(w));
    }
    out[it->second].pods.push_back(p.meta.name);
  }
  return out;
}

std::vector<std::vector<std::string>> namespaceBatches(const std::vector<WorkloadPods>& ws,
                                                       size_t podBudget) {
  std::map<std::string, size_t> podsOf;
  for (const auto& w : ws) podsOf[w.ns] += w.pods.size();
  std::vector<std::vector<std::string>> out;
  size_t inBatch = 0;
  for (const auto& [ns, n] : podsOf) {
    if (out.empty() || inBatch + n > podBudget) {
      out.emplace_back();
      inBatch = 0;
    }
    out.back().push_back(ns);
    inBatch += n;
  }
  return out;
}

namespace {

// Whole millicores, a fraction raised to the next one as the sampler does; a value within
// 0.1 µcore of a whole number (the float error of a rate over counters of thousands of
// seconds) stays that number.
int64_t millicores(double cores) {
  const double m = cores * 1000;
  const double r = std::round(m);
  return static_cast<int64_t>(std::fabs(m - r) < 1e-4 ? r : std::ceil(m));
}

// Values past this are nonsense for one pod (and would overflow a workload's sum).
constexpr double kMaxFigure = 1e15;

}  // namespace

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
    p.replicas = static_cast<int64_t>(w.pods.size());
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
  r.First = g.firstMillis * 1'000'000;
  r.Last = g.lastMillis * 1'000'000;
  return r;
}

std::vector<AggRow> promAggregates(const std::vector<WorkloadPods>& workloads,
                                   const SeriesMap& cpu, const SeriesMap& mem) {
  std::vector<AggRow> rows;
  for (const auto& w : workloads) {
    const auto points = workloadPoints(w, cpu, mem);
    if (points.empty()) continue;
    rows.push_back(aggRowOf(core::aggregatePoints(w.ns, w.workload, w.ownerKind, points)));
  }
  return rows;
}

Result<std::string> PromClient::queryRange(const Context& ctx, const std::string& query,
                                           const PromRange& range) {
  client::Request req;
  req.method = "POST";
  req.url = url_ + "/api/v1/query_range";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.body = "query=" + urlEscapeQuery(query) + "&start=" + std::to_string(range.start) +
             "&end=" + std::to_string(range.end) + "&step=" + std::to_string(range.step);
  req.acceptCompressed = true;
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
  bytes_ += static_cast<int64_t>(body.size());
  if (!res.ok()) return res.error();
  if (tooBig) {
    return Error("prometheus answer over " + std::to_string(kPromAnswerMax >> 20) +
                 " MiB: narrow the namespace or widen SAMPLE_INTERVAL");
  }
  if (status == 0) status = res->status;
  if (status != 200) return answerError(status, body);
  return body;
}

Result<std::vector<AggRow>> PromClient::fetchAggregate(const Context& ctx,
                                                       const std::vector<WorkloadPods>& workloads,
                                                       const PromRange& range) {
  std::vector<AggRow> rows;
  std::vector<WorkloadPods> batchWs;
  for (const auto& nss : namespaceBatches(workloads, kPromBatchPods)) {
    const std::string matcher = namespaceMatcher(nss);
    auto cpuBody = queryRange(ctx, cpuQuery(matcher, range.step), range);
    if (!cpuBody.ok()) return cpuBody.error();
    auto cpu = decodeMatrix(*cpuBody);
    if (!cpu.ok()) return cpu.error();
    std::string().swap(*cpuBody);
    auto memBody = queryRange(ctx, memQuery(matcher, range.step), range);
    if (!memBody.ok()) return memBody.error();
    auto mem = decodeMatrix(*memBody);
    if (!mem.ok()) return mem.error();
    batchWs.clear();
    for (const auto& w : workloads) {
      if (std::binary_search(nss.begin(), nss.end(), w.ns)) batchWs.push_back(w);
    }
    auto part = promAggregates(batchWs, *cpu, *mem);
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

}  // namespace bf::rightsizing

namespace bf::rightsizing {

Result<std::vector<core::Point>> PromClient::fetchSeries(const Context& ctx,
                                                           const WorkloadPods& w,
                                                           const PromRange& range) {
  const std::string matcher = podMatcher(w.ns, w.pods);
  auto cpuBody = queryRange(ctx, cpuQuery(matcher, range.step), range);
  if (!cpuBody.ok()) return cpuBody.error();
  auto cpu = decodeMatrix(*cpuBody);
  if (!cpu.ok()) return cpu.error();
  auto memBody = queryRange(ctx, memQuery(matcher, range.step), range);
  if (!memBody.ok()) return memBody.error();
  auto mem = decodeMatrix(*memBody);
  if (!mem.ok()) return mem.error();
  return workloadPoints(w, *cpu, *mem);
}

}  // namespace bf::rightsizing
