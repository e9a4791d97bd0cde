/*
 * Translates between the history service's JSON and its records: ingest bodies into samples,
 * aggregates and series into answers, and the window parameter into minutes. decodeIngest fills
 * each sample through readName and readCount, which write to a field only once its value has
 * passed their checks. The first fault ends the decoding, and its text carries the sample's index,
 * counted from 0.
 */
#include "history/aggregate.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/duration.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bf::history {

namespace {

Error sampleError(size_t i, std::string_view field, std::string_view why) {
  return Error("sample " + std::to_string(i) + ": \"" + std::string(field) + "\" " +
               std::string(why));
}

Status readCount(const json::Value& o, size_t i, std::string_view k, int64_t* out) {
  const json::Value& v = o[k];
  // A null leaves *out untouched, so the figure stays at the 0 that Sample starts with.
  if (v.isNull()) return {};
  // The kind is checked before asInt, so a text such as "3" is refused rather than converted.
  if (v.kind() != json::Value::Kind::Int) return sampleError(i, k, "must be a whole number");
  if (v.asInt() < 0) return sampleError(i, k, "must not be negative");
  *out = v.asInt();
  return {};
}

Status readName(const json::Value& o, size_t i, std::string_view k, bool required,
                std::string* out) {
  const json::Value& v = o[k];
  // Only an optional name may be null or empty; it then stays an empty text in the sample.
  if (v.isNull() && !required) return {};
  if (!v.isString()) return sampleError(i, k, "must be a text");
  if (required && v.asString().empty()) return sampleError(i, k, "must not be empty");
  *out = v.asString();
  return {};
}

}  // namespace

Result<std::vector<Sample>> decodeIngest(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->isObject()) return Error("want an object with a \"samples\" list");
  const json::Value& list = (*doc)["samples"];
  if (!list.isArray()) return Error("want an object with a \"samples\" list");
  std::vector<Sample> out;
  out.reserve(list.asArray().size());
  size_t i = 0;
  for (const auto& e : list.asArray()) {
    if (!e.isObject()) return Error("sample " + std::to_string(i) + " is not an object");
    Sample s;
    Status st;
    // The chain stops at the first field that fails, so st holds exactly that field's error.
    if (!(st = readName(e, i, "ns", true, &s.ns)) ||
        !(st = readName(e, i, "workload", true, &s.workload)) ||
        !(st = readName(e, i, "ownerKind", false, &s.ownerKind)) ||
        !(st = readCount(e, i, "replicas", &s.replicas)) ||
        !(st = readCount(e, i, "cpuPerPod", &s.cpuPerPod)) ||
        !(st = readCount(e, i, "memPerPod", &s.memPerPod)) ||
        !(st = readCount(e, i, "cpuReq", &s.cpuReq)) ||
        !(st = readCount(e, i, "memReq", &s.memReq))) {
      return st.error();
    }
    out.push_back(std::move(s));
    ++i;
  }
  return out;
}

std::string formatMillis(int64_t millis) {
  // Division truncates towards zero, so times before 1970 leave a negative remainder. -1500 gives
  // secs -1 and ms -500, corrected to -2 and 500, which reads 23:59:58.500 on the last day of
  // 1969.
  int64_t secs = millis / 1000, ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::string s = formatRFC3339(secs);
  // The fraction goes in front of the Z, so 1500 becomes 1970-01-01T00:00:01.500Z.
  if (ms != 0 && !s.empty() && s.back() == 'Z') {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    s.insert(s.size() - 1, frac);
  }
  return s;
}

std::string encodeAggregates(const std::vector<Aggregate>& rows) {
  json::Writer w;
  w.reserve(32 + rows.size() * 300);
  w.beginObject().key("rows").beginArray();
  for (const auto& a : rows) {
    w.beginObject()
        .member("ns", a.ns)
        .member("workload", a.workload)
        .key("cpuP95")
        .beginArray()
        .integer(a.cpuP95)
        .endArray()
        .key("memP95")
        .beginArray()
        .integer(a.memP95)
        .endArray()
        .member("cpuPeak", a.cpuPeak)
        .member("memPeak", a.memPeak)
        .member("cpuReq", a.cpuReq)
        .member("memReq", a.memReq)
        .member("replicas", a.replicas)
        .member("ownerKind", a.ownerKind)
        .member("samples", a.samples)
        .member("first", formatMillis(a.firstMillis))
        .member("last", formatMillis(a.lastMillis))
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::string encodeSeries(const std::vector<Point>& points) {
  json::Writer w;
  w.reserve(16 + points.size() * 48);
  w.beginObject().key("points").beginArray();
  for (const auto& p : points) {
    // Position alone tells what a value means, so a change of order here changes the format for
    // its readers.
    w.beginArray()
        .integer(p.tsMillis)
        .integer(p.cpu)
        .integer(p.mem)
        .integer(p.cpuReq)
        .integer(p.memReq)
        .integer(p.replicas)
        .endArray();
  }
  w.endArray().endObject();
  return w.take();
}

Result<int64_t> parseWindowMins(std::string_view text, bool present, int64_t defaultMins,
                                int64_t maxMins) {
  if (!present) return defaultMins;
  // Nine digits reach 999999999 at most, so the sum below cannot overflow before it is compared
  // with maxMins. Longer text is refused even when it only has leading zeros.
  if (text.empty() || text.size() > 9) return Error("windowMins must be a whole number of minutes");
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("windowMins must be a whole number of minutes");
    v = v * 10 + (c - '0');
  }
  if (v > maxMins) {
    return Error("windowMins must be at most " + std::to_string(maxMins));
  }
  return v;
}

}  // namespace bf::history
