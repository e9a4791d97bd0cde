/*
 * Turns usage aggregates into right-sizing verdicts and JSON. A JSON answer passes through
 * decodeAggregate into AggRow values, reportRow makes each one a RightsizeRow and asks
 * rightsizeVerdict for its verdict, and encodeReport writes the rows out. Only decoding can report
 * an error. The later steps fall back to 0 or to a cautious verdict when a figure is missing or
 * out of range. No state is kept between calls.
 */
#include "rightsizing/report.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bf::rightsizing {

namespace {

Error fieldError(std::string_view field, std::string_view why) {
  return Error("cannot decode \"" + std::string(field) + "\": " + std::string(why));
}

// Like the other readers below, this leaves *out alone when the member is null, so the default in
// AggRow stands. Only a value of the wrong type is an error.
Status readText(const json::Value& o, std::string_view k, std::string* out) {
  const json::Value& v = o[k];
  if (v.isNull()) return {};
  if (!v.isString()) return fieldError(k, "want a text");
  *out = v.asString();
  return {};
}

// A whole JSON number: a fraction or an exponent form makes the answer undecodable,
// as the history service promises whole numbers in these members.
Status readInt(const json::Value& o, std::string_view k, int64_t* out) {
  const json::Value& v = o[k];
  if (v.isNull()) return {};
  // Checked apart from the other wrong kinds so that the error can quote the number: 12.5 is
  // refused by value, while a text gets the plain "want a number".
  if (v.kind() == json::Value::Kind::Double) {
    std::string num;
    json::appendNumber(num, v.asDouble());
    return fieldError(k, num + " is not a whole number");
  }
  if (v.kind() != json::Value::Kind::Int) return fieldError(k, "want a number");
  *out = v.asInt();
  return {};
}

// Whole and fractional numbers are both taken, but a null element is refused. Elements before a
// bad one are already in *out by then, so the caller must drop the row on error.
Status readNumbers(const json::Value& o, std::string_view k, std::vector<double>* out) {
  const json::Value& v = o[k];
  if (v.isNull()) return {};
  if (!v.isArray()) return fieldError(k, "want a list of numbers");
  for (const auto& e : v.asArray()) {
    if (!e.isNumber()) return fieldError(k, "want a list of numbers");
    out->push_back(e.asDouble());
  }
  return {};
}

Status readTime(const json::Value& o, std::string_view k, int64_t* out) {
  const json::Value& v = o[k];
  if (v.isNull()) return {};
  if (!v.isString()) return fieldError(k, "want an RFC 3339 time");
  auto t = parseRFC3339Nanos(v.asString());
  if (!t.ok()) return fieldError(k, t.error().text);
  *out = *t;
  return {};
}

// The first element cut toward zero; 0 for an empty list or a value past int64.
int64_t firstWhole(const std::vector<double>& v) {
  // The finite test has to come first: NaN compares false with both bounds below and would reach
  // the cast, which is undefined for it.
  if (v.empty() || !std::isfinite(v.front())) return 0;
  double t = std::trunc(v.front());
  // The bound sits a little under 2^63 (about 9.223e18), so whatever passes fits in int64.
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  return static_cast<int64_t>(t);
}

}  // namespace

Result<std::vector<AggRow>> decodeAggregate(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return doc.error();
  std::vector<AggRow> rows;
  if (doc->isNull()) return rows;
  if (!doc->isObject()) return Error("cannot decode aggregate answer: want an object");
  const json::Value& list = (*doc)["rows"];
  if (list.isNull()) return rows;
  if (!list.isArray()) return fieldError("rows", "want a list");
  rows.reserve(list.asArray().size());
  for (const auto& e : list.asArray()) {
    AggRow r;
    // A null element still yields a row, with every field at its default. Its 0 samples then make
    // the verdict LEARNING.
    if (!e.isNull()) {
      if (!e.isObject()) return fieldError("rows", "want a list of objects");
      Status st;
      // The || chain stops at the first reader that fails, so st holds that reader's error when
      // the branch is taken. One bad member discards the whole answer, including rows already
      // decoded.
      if (!(st = readText(e, "ns", &r.NS)) || !(st = readText(e, "workload", &r.Workload)) ||
          !(st = readNumbers(e, "cpuP95", &r.CPUP95)) ||
          !(st = readNumbers(e, "memP95", &r.MemP95)) ||
          !(st = readInt(e, "cpuPeak", &r.CPUPeak)) || !(st = readInt(e, "memPeak", &r.MemPeak)) ||
          !(st = readInt(e, "cpuReq", &r.CPUReq)) || !(st = readInt(e, "memReq", &r.MemReq)) ||
          !(st = readInt(e, "replicas", &r.Replicas)) ||
          !(st = readText(e, "ownerKind", &r.OwnerKind)) ||
          !(st = readInt(e, "samples", &r.Samples)) || !(st = readTime(e, "first", &r.First)) ||
          !(st = readTime(e, "last", &r.Last))) {
        return st.error();
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

int64_t wholeMinutes(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

namespace {

// The kind ("none", "up", "down", "ok") is what the page colours by; the older style
// class is made from it, so the two never disagree.
Verdict verdictOf(const char* verdict, const char* kind, int64_t suggestCpu = 0,
                  int64_t suggestMem = 0) {
  return {verdict, std::string("verdict-") + kind, suggestCpu, suggestMem, kind};
}

}  // namespace

Verdict rightsizeVerdict(std::chrono::nanoseconds span, const RightsizeRow& row,
                         std::chrono::nanoseconds window) {
  // Samples need to span only nine tenths of the window, since the first and last rarely fall
  // right on its edges: a 60 minute window is satisfied by 54 minutes.
  const auto cut = static_cast<int64_t>(static_cast<double>(window.count()) * 0.9);
  if (row.Samples < 3 || span.count() < cut) return verdictOf("LEARNING", "none");
  if (row.CPURequest == 0 && row.MemRequest == 0) return verdictOf("NO REQ", "none");

  // Use as a percentage of the request, or -1 when there is no request. The -1 can't pass the
  // upsize limits, and the low tests exclude it by name, so a resource without a request never
  // decides the verdict.
  auto share = [](int64_t part, int64_t req) {
    return req > 0 ? static_cast<double>(part) / static_cast<double>(req) * 100 : -1.0;
  };
  const double cpuP95 = share(row.CPUP95, row.CPURequest);
  const double cpuPeak = share(row.CPUPeak, row.CPURequest);
  const double memP95 = share(row.MemP95, row.MemRequest);
  const double memPeak = share(row.MemPeak, row.MemRequest);

  // The order matters: CPU is tested before memory, so a row short of both says UPSIZE CPU.
  // Upsizing also comes before any downsizing, so low memory use can't hide a CPU shortage.
  if (cpuP95 > 90 || cpuPeak >= 100) return verdictOf("UPSIZE CPU", "up");
  if (memP95 > 90 || memPeak >= 100) return verdictOf("UPSIZE MEM", "up");
  // Placed after the upsize tests on purpose: a kube- namespace can still be told to grow, but
  // never to shrink.
  if (startsWith(row.Namespace, "kube-")) return verdictOf("OK", "ok");

  // Lowness rests on the p95 alone, while the suggestion rests on the peak. With a request of 100,
  // a p95 of 30 and a peak of 90, the row is low, but 90 + 18 = 108 is no reduction, so the
  // verdict is DOWNSIZE CPU with a suggestion of 0.
  const bool cpuLow = cpuP95 != -1 && cpuP95 < 40;
  const bool memLow = memP95 != -1 && memP95 < 40;
  // A peak plus 20 per cent, never below the floor; no suggestion without any use seen
  // (a peak of 0 is more likely missing metrics than an idle workload) or when it would
  // not lower the request.
  auto suggest = [](bool low, int64_t peak, int64_t req, int64_t floor) -> int64_t {
    if (!low) return 0;
    int64_t s = 0;
    // Integer division drops the remainder, so a peak of 104 gives 104 + 20 = 124. An overflowing
    // sum gives no suggestion.
    if (__builtin_add_overflow(peak, peak / 5, &s)) return 0;  // never below any request
    if (s <= 0) return 0;
    // The floor is applied before the comparison with the request. A CPU peak of 5 gives 6, raised
    // to 10: suggested for a request of 50, but dropped for a request of 10.
    s = std::max(s, floor);
    return s < req ? s : 0;
  };
  const int64_t sCpu = suggest(cpuLow, row.CPUPeak, row.CPURequest, kSuggestFloorCpu);
  const int64_t sMem = suggest(memLow, row.MemPeak, row.MemRequest, kSuggestFloorMem);
  if (cpuLow && memLow) return verdictOf("DOWNSIZE", "down", sCpu, sMem);
  if (cpuLow) return verdictOf("DOWNSIZE CPU", "down", sCpu, 0);
  if (memLow) return verdictOf("DOWNSIZE MEM", "down", 0, sMem);
  return verdictOf("OK", "ok");
}

// The row must hold its figures before rightsizeVerdict is called, because the verdict is computed
// from the row and not from agg. WindowMins is the span the samples really cover, which can be
// shorter than the window asked for.
RightsizeRow reportRow(const AggRow& agg, std::chrono::nanoseconds window) {
  // Saturated like a clock difference: stamps centuries apart must not wrap around.
  int64_t diff = 0;
  if (__builtin_sub_overflow(agg.Last, agg.First, &diff)) {
    diff = agg.Last > agg.First ? std::numeric_limits<int64_t>::max()
                                : std::numeric_limits<int64_t>::min();
  }
  const std::chrono::nanoseconds span(diff);
  RightsizeRow r;
  r.Namespace = agg.NS;
  r.Workload = agg.Workload;
  r.OwnerKind = agg.OwnerKind;
  r.Replicas = agg.Replicas;
  r.CPURequest = agg.CPUReq;
  r.CPUP95 = firstWhole(agg.CPUP95);
  r.CPUPeak = agg.CPUPeak;
  r.MemRequest = agg.MemReq;
  r.MemP95 = firstWhole(agg.MemP95);
  r.MemPeak = agg.MemPeak;
  r.Samples = agg.Samples;
  r.WindowMins = wholeMinutes(span);
  Verdict v = rightsizeVerdict(span, r, window);
  r.Verdict = std::move(v.verdict);
  r.VerdictCls = std::move(v.cls);
  r.VerdictKind = std::move(v.kind);
  r.SuggestCPU = v.suggestCpu;
  r.SuggestMem = v.suggestMem;
  return r;
}

// The empty rows list is written so that a reader finds the same member here as in a ready report.
std::string encodeNotReady(int64_t windowMins) {
  json::Writer w;
  w.beginObject()
      .member("ready", false)
      .member("reason", kNotReadyReason)
      .member("windowMins", windowMins)
      .key("rows")
      .beginArray()
      .endArray()
      .endObject();
  return w.take();
}

std::string encodeReport(int64_t windowMins, const std::vector<RightsizeRow>& rows) {
  json::Writer w;
  // A rough size guess to avoid regrowing the buffer: 100 rows reserve 32,064 bytes.
  w.reserve(64 + rows.size() * 320);
  w.beginObject().member("ready", true).member("windowMins", windowMins).key("rows").beginArray();
  for (const auto& r : rows) {
    w.beginObject()
        .member("namespace", r.Namespace)
        .member("workload", r.Workload)
        .member("ownerKind", r.OwnerKind)
        .member("replicas", r.Replicas)
        .member("cpuRequest", r.CPURequest)
        .member("cpuP95", r.CPUP95)
        .member("cpuPeak", r.CPUPeak)
        .member("memRequest", r.MemRequest)
        .member("memP95", r.MemP95)
        .member("memPeak", r.MemPeak)
        .member("samples", r.Samples)
        .member("windowMins", r.WindowMins)
        .member("verdict", r.Verdict)
        .member("verdictCls", r.VerdictCls)
        .member("suggestCpu", r.SuggestCPU)
        .member("suggestMem", r.SuggestMem)
        .member("verdictKind", r.VerdictKind)
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

// Only ns is escaped, as the other value is an integer. The base is used as it stands, so it
// should not end in a slash.
std::string aggregateUrl(std::string_view base, std::string_view ns, int64_t windowMins) {
  return std::string(base) + "/api/usage/aggregate?ns=" + urlEscapeQuery(ns) +
         "&windowMins=" + std::to_string(windowMins);
}

}  // namespace bf::rightsizing
