/*
 * Reads a workload's usage points from the history service's JSON and writes the chart answer.
 * decodeHistorySeries checks and sorts the points; encodeChart thins them twice through
 * downsample, once for CPU and once for memory, and sets both series beside the figures of the
 * given report row. downsample does not sort, so its points must already be in time order.
 */
#include "rightsizing/series.h"

#include <algorithm>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bf::rightsizing {

std::vector<Bucket> downsample(const std::vector<core::Point>& points, bool cpu,
                               size_t maxBuckets) {
  std::vector<Bucket> out;
  if (points.empty() || maxBuckets == 0) return out;
  const size_t n = points.size();
  // Rounded up so that the bucket limit holds: 1200 points with a limit of 500 give 3 per bucket
  // and 400 buckets, while 501 points give 2 per bucket and 251 buckets, the last holding one
  // point.
  const size_t per = (n + maxBuckets - 1) / maxBuckets;
  out.reserve((n + per - 1) / per);
  std::vector<int64_t> vals;
  for (size_t i = 0; i < n; i += per) {
    const size_t end = std::min(n, i + per);
    vals.clear();
    for (size_t j = i; j < end; ++j) vals.push_back(cpu ? points[j].cpu : points[j].mem);
    Bucket b;
    b.tMillis = points[i].tsMillis;
    b.peak = *std::max_element(vals.begin(), vals.end());
    b.median = core::percentileNearestRank(vals, 50);
    out.push_back(b);
  }
  return out;
}

Result<std::vector<core::Point>> decodeHistorySeries(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return doc.error();
  const json::Value& list = (*doc)["points"];
  std::vector<core::Point> out;
  // A null list means no points and is not an error.
  if (list.isNull()) return out;
  if (!list.isArray()) return Error("cannot decode \"points\": want a list");
  out.reserve(list.asArray().size());
  for (const auto& e : list.asArray()) {
    if (!e.isArray() || e.asArray().size() < 6) {
      return Error("cannot decode \"points\": want [ts, cpu, mem, cpuReq, memReq, replicas]");
    }
    int64_t f[6];
    for (size_t i = 0; i < 6; ++i) {
      const json::Value& v = e.asArray()[i];
      // A single fractional or non-numeric figure fails the whole body, so no partial series comes
      // out.
      if (v.kind() != json::Value::Kind::Int) {
        return Error("cannot decode \"points\": want whole numbers");
      }
      f[i] = v.asInt();
    }
    // Point takes the replicas second while the wire format has them last, hence f[5] straight
    // after f[0].
    out.push_back(core::Point{f[0], f[5], f[1], f[2], f[3], f[4]});
  }
  // downsample dates a bucket by its first point, so the order matters.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.tsMillis < b.tsMillis; });
  return out;
}

namespace {

void writeBuckets(json::Writer& w, const std::vector<Bucket>& bs) {
  w.beginArray();
  for (const auto& b : bs) {
    w.beginArray().integer(b.tMillis).integer(b.median).integer(b.peak).endArray();
  }
  w.endArray();
}

}  // namespace

std::string encodeChart(const std::string& source, int64_t windowMins, const RightsizeRow& row,
                        const std::vector<core::Point>& points) {
  json::Writer w;
  w.reserve(256 + 2 * kMaxChartPoints * 40);
  w.beginObject()
      .member("ready", true)
      .member("source", source)
      .member("namespace", row.Namespace)
      .member("workload", row.Workload)
      .member("windowMins", windowMins)
      .member("samples", row.Samples)
      .member("cpuRequest", row.CPURequest)
      .member("memRequest", row.MemRequest)
      .member("suggestCpu", row.SuggestCPU)
      .member("suggestMem", row.SuggestMem)
      .member("verdict", row.Verdict)
      .key("cpu");
  writeBuckets(w, downsample(points, true));
  w.key("mem");
  writeBuckets(w, downsample(points, false));
  w.endObject();
  return w.take();
}

}  // namespace bf::rightsizing
