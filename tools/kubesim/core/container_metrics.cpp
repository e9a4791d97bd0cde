/*
 * Turns the stored PodMetrics objects into Prometheus text, with a CPU counter and a memory gauge
 * for each container and each pod. One pass over the objects fills two strings, one per metric, so
 * that each metric's samples stay together below its own HELP and TYPE lines when the strings are
 * joined. Usage is an instant rate, so the counter is that rate times the time elapsed since the
 * start. If the metrics resource is not registered, the headers alone are returned.
 */
#include "core/container_metrics.h"

#include <algorithm>
#include <cstdio>

#include "core/resources.h"
#include "platform/kube/quantity.h"

namespace bf::kubesim {

namespace {

// Label values escaped as the text format wants: backslash, quote, newline.
std::string labelValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void line(std::string& out, const char* metric, const std::string& ns, const std::string& pod,
          const std::string& container, double value, int64_t nowMillis) {
  char num[64];
  // Fifteen significant digits print a byte count such as 1073741824 in full, where plain %g would
  // give 1.07374e+09.
  std::snprintf(num, sizeof num, "%.15g", value);
  out += metric;
  out += "{namespace=\"" + labelValue(ns) + "\",pod=\"" + labelValue(pod) + "\",container=\"" +
         labelValue(container) + "\"} " + num + " " + std::to_string(nowMillis) + "\n";
}

}  // namespace

std::string containerMetricsText(const Store& store, int64_t sinceUnix, int64_t nowMillis,
                                 const PodLoad* load) {
  const ResourceInfo* res = findResource("metrics.k8s.io", "v1beta1", "pods");
  std::string cpu =
      "# HELP container_cpu_usage_seconds_total Cumulative cpu time consumed in seconds.\n"
      "# TYPE container_cpu_usage_seconds_total counter\n";
  std::string mem =
      "# HELP container_memory_working_set_bytes Current working set in bytes.\n"
      "# TYPE container_memory_working_set_bytes gauge\n";
  if (!res) return cpu + mem;
  // In whole milliseconds first: seconds since 1970 as a double are only good to ~0.2 µs,
  // which a rate over a few seconds would turn into a visible error.
  const double elapsed =
      static_cast<double>(std::max<int64_t>(0, nowMillis - sinceUnix * 1000)) / 1000;
  for (const auto& e : store.list(*res, "")) {
    const json::Value obj = e->parse();
    int64_t podMilli = 0, podBytes = 0;
    double extra = load ? load->extraSeconds(e->ns, e->name) : 0;
    double podExtra = extra;
    for (const auto& c : obj["containers"].asArray()) {
      const std::string name = c["name"].asString();
      const auto q = [&](const char* k) {
        // A missing or unreadable quantity counts as zero, so one bad value does not stop the
        // scrape.
        auto v = kube::Quantity::parse(c["usage"][k].asString());
        return v.ok() ? *v : kube::Quantity();
      };
      const int64_t milli = q("cpu").milliValue();
      const int64_t bytes = q("memory").value();
      podMilli += milli;
      podBytes += bytes;
      // For example, 250m of CPU over 60 seconds gives 0.25 * 60 = 15 seconds, plus the extra
      // seconds.
      line(cpu, "container_cpu_usage_seconds_total", e->ns, e->name, name,
           static_cast<double>(milli) / 1000 * elapsed + extra, nowMillis);
      // Cleared after the first container so the extra is counted once; podExtra still holds it
      // for the pod's total.
      extra = 0;
      line(mem, "container_memory_working_set_bytes", e->ns, e->name, name,
           static_cast<double>(bytes), nowMillis);
    }
    // Without containers no line above carried the extra, so the total leaves it out too and stays
    // the sum of its parts.
    if (obj["containers"].asArray().empty()) podExtra = 0;
    line(cpu, "container_cpu_usage_seconds_total", e->ns, e->name, "",
         static_cast<double>(podMilli) / 1000 * elapsed + podExtra, nowMillis);
    line(mem, "container_memory_working_set_bytes", e->ns, e->name, "",
         static_cast<double>(podBytes), nowMillis);
  }
  return cpu + mem;
}

}  // namespace bf::kubesim
