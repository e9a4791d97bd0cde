// Right-sizing from a Prometheus server: the same usage written to a real Prometheus
// (blocks made by promtool) and to the real history service gives the same rows; every
// kind of fault of the server is "history unavailable" with its reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "history/store.h"
#include "platform/http/http.h"
#include "platform/json/value.h"
#include "stand-ins/history_stand_in.h"
#include "support/harness.h"

using namespace bft;

namespace {

std::string historyBinary() { return BF_HISTORY_BINARY; }

// The full path of a program on PATH ("" when absent): Process runs a path, not a name.
std::string onPath(const std::string& name) {
  // An unset PATH becomes an empty view, so the loop is skipped and the result is "".
  const char* path = std::getenv("PATH");
  std::string_view rest(path ? path : "");
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // Without a further colon, find gives npos and substr takes the whole remainder; the check
    // below then ends the loop after this last entry.
    const std::string dir(rest.substr(0, colon));
    const std::string full = dir + "/" + name;
    // Empty entries, as in "/bin::/usr/bin", are passed over; joined with the name they would give
    // "/name" at the root of the file system.
    if (!dir.empty() && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// A real Prometheus on a free loopback port over blocks made from an OpenMetrics text;
// it scrapes nothing.
class PromServer {
 public:
  // Returns once the server answers its readiness path with 200, so callers can query at once. If
  // block creation or startup fails it throws with the program's stderr, which gtest reports as a
  // failed test.
  explicit PromServer(const std::string& openMetrics) {
    dir_.write("data.om", openMetrics);
    dir_.write("prometheus.yml", "global:\n  scrape_interval: 1m\n");
    // promtool must finish before the server starts: it writes the blocks into the same tsdb
    // directory that the server is given as its storage path.
    Process blocks(onPath("promtool"), {"tsdb", "create-blocks-from", "openmetrics", dir_.file("data.om"),
                                dir_.file("tsdb")});
    // A missing exit code counts as a failure just like a non-zero one.
    auto code = blocks.wait(120s);
    if (!code || *code != 0) throw std::runtime_error("promtool failed: " + blocks.err());
    const int port = freePort();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    proc_ = std::make_unique<Process>(
        onPath("prometheus"),
        std::vector<std::string>{"--config.file=" + dir_.file("prometheus.yml"),
                                 "--storage.tsdb.path=" + dir_.file("tsdb"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                 "--storage.tsdb.retention.time=30d"});
    // 300 tries with 200 ms between them give the server at least a minute to load its blocks.
    for (int i = 0; i < 300; ++i) {
      if (httpRequest("GET", url_ + "/-/ready").status == 200) return;
      std::this_thread::sleep_for(200ms);
    }
    throw std::runtime_error("prometheus did not become ready: " + proc_->err());
  }
  const std::string& url() const { return url_; }

 private:
  // Members are destroyed in reverse order, so proc_ goes before the directory whose files the
  // process uses. Keep dir_ declared first.
  TempDir dir_;
  std::string url_;
  std::unique_ptr<Process> proc_;
};

// The history service over a database the test filled itself.
class HistoryOver {
 public:
  // The fill callback runs against a store opened in this process. The inner scope ends that store
  // before the service is started on the same h.db, so the two do not hold the database together.
  explicit HistoryOver(const std::function<void(bf::history::Store&)>& fill) {
    {
      auto store = bf::history::Store::open(dir_.file("h.db"));
      if (!store.ok()) throw std::runtime_error(store.error().text);
      fill(**store);
    }
    // The service reads the token from a file readable by its owner alone, and clients get the
    // same text from token(), without the newline that ends the file.
    token_ = "tok-" + std::to_string(freePort());
    dir_.write("token", token_ + "\n", 0600);
    const int port = freePort();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    proc_ = std::make_unique<Process>(
        historyBinary(),
        std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port), "-db",
                                 dir_.file("h.db"), "-token-file", dir_.file("token")});
    // The listening line is the signal that requests can be sent; without waiting for it the first
    // query could arrive too early.
    if (!proc_->waitForLine("brackenfold-history listening on ", 20s)) {
      throw std::runtime_error("history did not start: " + proc_->err());
    }
  }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

 private:
  TempDir dir_;
  std::string token_, url_;
  std::unique_ptr<Process> proc_;
};

// One workload of the table: per-pod requests, and each pod's use: `cpu`/`mem` at every
// step but one, where it is at its peak.
struct Load {
  // CPU figures are millicores and memory figures are bytes. The four vectors need equal lengths,
  // because cpu.size() is taken as the number of pods and its indexes are used on the others too.
  std::string ns, name;
  int64_t cpuReq, memReq;
  std::vector<int64_t> cpu, cpuPeak, mem, memPeak;  // one entry per pod
  int minutes = 58;                                 // how far back its history reaches
  std::string want;                                 // the verdict both must give
};

constexpr int64_t Mi = 1 << 20;
constexpr int64_t Gi = 1 << 30;

// Each row keeps the other resource in the neutral band, so a single threshold decides: 901 of
// 1000 is 90.1 % and upsizes, 900 is exactly 90 % and does not. The peak lasts one of 58 steps,
// under 2 % of the samples, so it moves the peak figure but not the p95. The dns row uses about 10
// % of both requests and still expects OK, unlike the apps rows below 40 %. The young row has 30
// samples instead of 58.
std::vector<Load> table() {
  return {
      // CPU shares around 40 % (downsize below), 90 % (upsize above) and a peak at 100 %.
      {"apps", "cpu-p95-901", 1000, Gi, {901}, {905}, {600 * Mi}, {610 * Mi}, 58, "UPSIZE CPU"},
      {"apps", "cpu-p95-900", 1000, Gi, {900}, {999}, {600 * Mi}, {610 * Mi}, 58, "OK"},
      {"apps", "cpu-peak-100", 1000, Gi, {900}, {1000}, {600 * Mi}, {610 * Mi}, 58, "UPSIZE CPU"},
      {"apps", "cpu-p95-399", 1000, Gi, {399}, {500}, {600 * Mi}, {610 * Mi}, 58, "DOWNSIZE CPU"},
      {"apps", "cpu-p95-400", 1000, Gi, {400}, {500}, {600 * Mi}, {610 * Mi}, 58, "OK"},
      // Memory around 90 % (966367641.6 bytes of 1 GiB) and 40 % (429496729.6).
      {"apps", "mem-over-90", 500, Gi, {300}, {310}, {966367642}, {966367700}, 58, "UPSIZE MEM"},
      {"apps", "mem-at-90", 500, Gi, {300}, {310}, {966367641}, {966367700}, 58, "OK"},
      {"apps", "mem-below-40", 500, Gi, {300}, {310}, {429496729}, {500 * Mi}, 58,
       "DOWNSIZE MEM"},
      // Two pods: the workload's point is their average, remainder dropped (175, not 175.5).
      // 175 is below 40 % of 438 (175.2); 175.5 would not be.
      {"apps", "pair", 438, Gi, {100, 251}, {100, 251}, {400 * Mi, 500 * Mi}, {400 * Mi, 500 * Mi},
       58, "DOWNSIZE CPU"},
      {"kube-system", "dns", 1000, Gi, {100}, {120}, {100 * Mi}, {120 * Mi}, 58, "OK"},
      {"apps", "young", 1000, Gi, {100}, {120}, {100 * Mi}, {120 * Mi}, 30, "LEARNING"},
      {"apps", "no-req", 0, 0, {100}, {120}, {100 * Mi}, {120 * Mi}, 58, "NO REQ"},
  };
}

std::string podName(const Load& w, size_t i) {
  // The part before the last dash has to equal the ReplicaSet name written by fixtureOf. Pod 0 of
  // "pair" is pair-5d4f8c7b9-abcde and pod 1 is pair-5d4f8c7b9-bbcde.
  return w.name + "-5d4f8c7b9-" + std::string(1, static_cast<char>('a' + i)) + "bcde";
}

// Writes one running pod per entry of cpu, owned by the load's ReplicaSet. The usage values
// themselves are not written; they reach the app through the history source.
std::string fixtureOf(const std::vector<Load>& loads) {
  std::string y = "objects:\n";
  for (const auto& w : loads) {
    for (size_t i = 0; i < w.cpu.size(); ++i) {
      y += "- kind: Pod\n  metadata:\n    name: " + podName(w, i) + "\n    namespace: " + w.ns +
           "\n    ownerReferences:\n    - {apiVersion: apps/v1, kind: ReplicaSet, name: " +
           w.name + "-5d4f8c7b9, controller: true}\n  spec:\n    containers:\n"
           "    - name: app\n      image: app:1\n";
      // With both requests zero the resources block is left out altogether, which is the pod that
      // the NO REQ row needs.
      if (w.cpuReq || w.memReq) {
        y += "      resources:\n        requests: {cpu: " + std::to_string(w.cpuReq) +
             "m, memory: \"" + std::to_string(w.memReq) + "\"}\n";
      }
      y += "  status: {phase: Running}\n";
    }
  }
  return y;
}

std::string num(double v) {
  char b[64];
  // 17 significant digits are enough for a double to survive the trip through text, so the
  // counters Prometheus reads are exactly the ones computed here.
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Rows are keyed as "namespace/workload". A repeated key would overwrite the earlier row and make
// the map smaller, which the size checks in the callers would notice.
std::map<std::string, bf::json::Value> rowsByWorkload(const HttpResult& r) {
  std::map<std::string, bf::json::Value> m;
  auto v = parsed(r);
  for (const auto& row : v["rows"].asArray()) {
    m[row["namespace"].asString() + "/" + row["workload"].asString()] = row;
  }
  return m;
}

}  // namespace

// Both apps are asked the same questions over the same usage. The history side is checked against
// the table's verdicts, and the Prometheus side against the history side, which covers its
// verdicts as well.
TEST(Prometheus, SameUsageGivesTheSameRowsAsTheHistoryService) {
  if (!haveTool("prometheus") || !haveTool("promtool")) GTEST_SKIP() << "prometheus not installed";
  const auto loads = table();
  const int64_t now = std::time(nullptr);
  // Rounding down to a whole minute puts the samples on step boundaries. The newest is then 60 to
  // 119 s old and the oldest, 57 steps earlier, at most 3539 s, so all 58 fit in the hour.
  const int64_t last = now - now % 60 - 60;  // the newest sample, a minute ago
  const int kSteps = 58;                     // one a minute, inside the 1 h window
  const int peakAt = 20;
  auto useAt = [&](const Load& w, size_t pod, int k) {
    return std::pair{k == peakAt ? w.cpuPeak[pod] : w.cpu[pod],
                     k == peakAt ? w.memPeak[pod] : w.mem[pod]};
  };
  // With minutes = 58 this holds from k = 0; with 30 it holds from k = 28, leaving 30 samples and
  // no peak, since the peak is at step 20.
  auto hasSample = [&](const Load& w, int k) { return k >= kSteps - w.minutes; };
  // Step 57 falls on the newest sample and step 0 falls 3420 s before it. The result is in
  // seconds.
  auto tsOf = [&](int k) { return last - static_cast<int64_t>(kSteps - 1 - k) * 60; };

  // Prometheus: a CPU counter per container from one step before the first sample, the
  // working set at every sample; the pod's own totals (no container name) and the pause
  // container carry figures that would upset every verdict if they were counted.
  std::string cpuText = "# TYPE container_cpu_usage_seconds_total counter\n";
  // The two metrics are collected in separate strings because OpenMetrics wants the samples of one
  // metric family kept together; they are joined when the server is made.
  std::string memText = "# TYPE container_memory_working_set_bytes gauge\n";
  for (const auto& w : loads) {
    for (size_t p = 0; p < w.cpu.size(); ++p) {
      const std::string lbl = "namespace=\"" + w.ns + "\",pod=\"" + podName(w, p) + "\"";
      double counter = 0;
      bool started = false;
      for (int k = 0; k < kSteps; ++k) {
        if (!hasSample(w, k)) continue;
        const auto [cpu, mem] = useAt(w, p, k);
        // A rate needs two points. The zero written one step early lets the first real step have a
        // CPU figure, so Prometheus has as many samples as the history service.
        if (!started) {
          cpuText += "container_cpu_usage_seconds_total{" + lbl + ",container=\"app\"} 0 " +
                     std::to_string(tsOf(k) - 60) + "\n";
          started = true;
        }
        // Millicores become core-seconds for one minute: 901 adds 54.06, and the rate over those
        // 60 s gives back 0.901 cores.
        counter += static_cast<double>(cpu) / 1000 * 60;
        cpuText += "container_cpu_usage_seconds_total{" + lbl + ",container=\"app\"} " +
                   num(counter) + " " + std::to_string(tsOf(k)) + "\n";
        cpuText += "container_cpu_usage_seconds_total{" + lbl + ",container=\"\"} " +
                   num(counter * 50) + " " + std::to_string(tsOf(k)) + "\n";
        memText += "container_memory_working_set_bytes{" + lbl + ",container=\"app\"} " +
                   std::to_string(mem) + " " + std::to_string(tsOf(k)) + "\n";
        memText += "container_memory_working_set_bytes{" + lbl + ",container=\"POD\"} " +
                   std::to_string(Gi * 8) + " " + std::to_string(tsOf(k)) + "\n";
      }
    }
  }
  // The "# EOF" line is required at the end of an OpenMetrics text.
  PromServer prom(cpuText + memText + "# EOF\n");

  // The history service: what a sampling pass at each step would have posted.
  HistoryOver hist([&](bf::history::Store& store) {
    for (int k = 0; k < kSteps; ++k) {
      std::vector<bf::history::Sample> pass;
      for (const auto& w : loads) {
        // A young load is absent from the early passes rather than present with zeros, which would
        // count as samples.
        if (!hasSample(w, k)) continue;
        bf::history::Sample s;
        s.ns = w.ns;
        s.workload = w.name;
        s.ownerKind = "Deployment";
        s.replicas = static_cast<int64_t>(w.cpu.size());
        // Sum first, divide afterwards, in integers: for "pair" (100 + 251) / 2 is 175. Dividing
        // each pod's figure first would give 50 + 125 = 175 here but can lose more in other cases.
        for (size_t p = 0; p < w.cpu.size(); ++p) {
          s.cpuPerPod += useAt(w, p, k).first;
          s.memPerPod += useAt(w, p, k).second;
        }
        s.cpuPerPod /= s.replicas;
        s.memPerPod /= s.replicas;
        s.cpuReq = w.cpuReq;
        s.memReq = w.memReq;
        pass.push_back(s);
      }
      // The store takes milliseconds, tsOf gives seconds. A failed assertion leaves only this
      // callback, not the whole test, so the service would still be started on what was stored so
      // far.
      ASSERT_TRUE(store.ingest(pass, tsOf(k) * 1000).ok());
    }
  });

  TempDir dir;
  dir.write("cluster.yaml", fixtureOf(loads));
  Sim sim("", {"--fixture", dir.file("cluster.yaml")});
  dir.write("empty.yaml", "objects: []\n");
  Sim empty("", {"--fixture", dir.file("empty.yaml")});  // the history side's sampler posts nothing
  App::Options fromProm;
  // The trailing slash is deliberate: the startup line checked below must show the URL without it.
  fromProm.env = {{"PROMETHEUS_URL", prom.url() + "/"},
                  {"RIGHTSIZE_MIN_WINDOW", "1h"},
                  {"SAMPLE_INTERVAL", "1m"}};
  // Variables inherited from the developer's shell could select another source or add a token, so
  // each app has the other source's settings removed.
  fromProm.unsetEnv = {"BRACKENFOLD_SERVER", "BRACKENFOLD_TOKEN", "PROMETHEUS_BEARER_TOKEN"};
  App viaProm(sim.kubeconfig(), fromProm);
  App::Options fromHist;
  fromHist.env = {{"BRACKENFOLD_SERVER", hist.url()},
                  {"BRACKENFOLD_TOKEN", hist.token()},
                  {"RIGHTSIZE_MIN_WINDOW", "1h"},
                  {"SAMPLE_INTERVAL", "1m"}};
  fromHist.unsetEnv = {"PROMETHEUS_URL"};
  App viaHist(empty.kubeconfig(), fromHist);
  EXPECT_NE(viaProm.process().out().find("history: using Prometheus at " + prom.url() +
                                         " (1m0s step, 1h0m0s window)\n"),
            std::string::npos)
      << viaProm.process().out();

  auto p = viaProm.get("/api/rightsizing");
  auto h = viaHist.get("/api/rightsizing");
  ASSERT_EQ(p.status, 200) << p.body;
  ASSERT_EQ(h.status, 200) << h.body;
  auto byProm = rowsByWorkload(p);
  auto byHist = rowsByWorkload(h);
  // Sizes are checked first because operator[] on the maps would quietly create an empty value for
  // a missing row.
  ASSERT_EQ(byProm.size(), loads.size()) << p.body;
  ASSERT_EQ(byHist.size(), loads.size()) << h.body;
  for (const auto& w : loads) {
    const std::string key = w.ns + "/" + w.name;
    EXPECT_EQ(byHist[key]["verdict"].asString(), w.want) << key << ": " << byHist[key].dump();
    // Every figure agrees, not just the verdict: p95s, peaks, samples, window, suggestions.
    EXPECT_EQ(byProm[key].dump(), byHist[key].dump()) << key;
  }
  EXPECT_EQ(byProm["apps/pair"]["cpuP95"].asInt(), 175);
  EXPECT_EQ(byProm["apps/cpu-p95-399"]["suggestCpu"].asInt(), 600);

  // The usage chart: the same points from both sources, and the report's own figures.
  for (const char* wl : {"pair", "cpu-p95-399"}) {
    // The two answers name different sources, so they cannot be compared whole; the points and
    // figures are compared field by field.
    auto ps = parsed(viaProm.get(std::string("/api/rightsizing/series?ns=apps&workload=") + wl));
    auto hs = parsed(viaHist.get(std::string("/api/rightsizing/series?ns=apps&workload=") + wl));
    EXPECT_EQ(ps["source"].asString(), "prometheus");
    EXPECT_EQ(hs["source"].asString(), "history");
    EXPECT_EQ(ps["cpu"].asArray().size(), static_cast<size_t>(kSteps)) << wl;
    EXPECT_EQ(ps["cpu"].dump(), hs["cpu"].dump()) << wl;
    EXPECT_EQ(ps["mem"].dump(), hs["mem"].dump()) << wl;
    EXPECT_EQ(ps["suggestCpu"].asInt(), byProm[std::string("apps/") + wl]["suggestCpu"].asInt());
    EXPECT_EQ(ps["samples"].asInt(), hs["samples"].asInt());
  }
  // An unknown workload is 404, while a request without the workload parameter is 400.
  EXPECT_EQ(viaProm.get("/api/rightsizing/series?ns=apps&workload=nope").status, 404);
  EXPECT_EQ(viaProm.get("/api/rightsizing/series?ns=apps").status, 400);

  // One namespace only.
  auto one = rowsByWorkload(viaProm.get("/api/rightsizing?ns=kube-system"));
  // Must be fatal, since the next line dereferences begin().
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.begin()->first, "kube-system/dns");
}

// The per-step figures the dashboard computes from the samples are the ones Prometheus
// itself answers for the documented queries, on scrapes that are irregular (15 s, jittered),
// with gaps, a counter reset, a container that starts late, and the pod's total and pause
// container beside them.
TEST(Prometheus, StepFiguresAreWhatPrometheusComputesFromTheSamePromQL) {
  if (!haveTool("prometheus") || !haveTool("promtool")) GTEST_SKIP() << "prometheus not installed";
  const int64_t now = std::time(nullptr);
  // Milliseconds here, unlike the first test, because the scrape times are jittered below the
  // second. The 276 scrapes at 15 s cover about 69 of the 70 minutes.
  const int64_t from = (now - now % 60 - 4200) * 1000;  // 70 minutes of scrapes
  const std::string lbl = "namespace=\"apps\",pod=\"irr-5d4f8c7b9-abcde\"";
  std::string cpuText = "# TYPE container_cpu_usage_seconds_total counter\n";
  std::string memText = "# TYPE container_memory_working_set_bytes gauge\n";
  // Writes milliseconds as the decimal seconds of OpenMetrics: 1234567 becomes "1234.567". The
  // zero padding matters, as 5 ms must be .005 and not .5.
  auto at = [](int64_t ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return std::string(b);
  };
  double appCpu = 0, sideCpu = 0;
  int64_t prevMs = from;
  for (int k = 0; k < 276; ++k) {
    // The jitter runs from -2000 to 1999 ms: scrape 1 is 3919 - 2000 = 1919 ms late. Two
    // neighbours are at least 11001 ms apart, so time always moves forward.
    const int64_t ms = from + k * 15000 + (k * 7919 % 4000) - 2000;
    const double dt = static_cast<double>(ms - prevMs) / 1000;
    prevMs = ms;
    // The load changes at every scrape, between 0.05 and 0.94 cores (0.42 at k = 1), so a rate
    // taken from the wrong pair of samples gives a visibly different figure.
    appCpu += (0.05 + (k * 37 % 90) / 100.0) * dt;
    // The counter falls from about 279 to 0.4 at k = 150. Prometheus treats a drop as a restart
    // and counts the new value as the increase, and the app has to agree.
    sideCpu = k == 150 ? 0.4 : sideCpu + 0.125 * dt;  // restarted: the counter starts again
    if (k < 100 || k >= 125) {                        // a six-minute gap in the app's scrapes
      cpuText += "container_cpu_usage_seconds_total{" + lbl + ",container=\"app\"} " + num(appCpu) +
                 " " + at(ms) + "\n";
    }
    if (k >= 40) {
      cpuText += "container_cpu_usage_seconds_total{" + lbl + ",container=\"side\"} " +
                 num(sideCpu) + " " + at(ms) + "\n";
    }
    cpuText += "container_cpu_usage_seconds_total{" + lbl + ",container=\"\"} " + num(appCpu * 10) +
               " " + at(ms) + "\n";
    // The app container's memory is missing for ten scrapes, about two and a half minutes, while
    // the side container goes on reporting. This gap does not coincide with the CPU one.
    if (k < 60 || k >= 70) {
      memText += "container_memory_working_set_bytes{" + lbl + ",container=\"app\"} " +
                 std::to_string(300 * Mi + (k * 7717 % 1000) * 4096 + 1) + " " + at(ms) + "\n";
    }
    memText += "container_memory_working_set_bytes{" + lbl + ",container=\"side\"} " +
               std::to_string(20 * Mi + k) + " " + at(ms) + "\n";
    memText += "container_memory_working_set_bytes{" + lbl + ",container=\"POD\"} " +
               std::to_string(Gi) + " " + at(ms) + "\n";
  }
  PromServer prom(cpuText + memText + "# EOF\n");

  // Prometheus's own figures at every step of the last two hours.
  auto escape = [](const std::string& q) {
    std::string out;
    for (unsigned char c : q) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  // Evaluates a query at each whole minute and returns the values by time in milliseconds, the
  // unit of the chart's points. The range ends two minutes ahead of now and is wider than the
  // charted hour, so the chart's steps fall inside it.
  auto steps = [&](const std::string& query) {
    const int64_t end = now - now % 60 + 120;
    auto r = httpRequest("GET", prom.url() + "/api/v1/query_range?query=" + escape(query) +
                                    "&start=" + std::to_string(end - 7200) +
                                    "&end=" + std::to_string(end) + "&step=60");
    std::map<int64_t, double> out;
    auto v = parsed(r);
    // One pod grouped by namespace and pod must give one series. The check is not fatal because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(v["data"]["result"].asArray().size(), 1u) << r.body;
    for (const auto& series : v["data"]["result"].asArray()) {
      for (const auto& pair : series["values"].asArray()) {
        // Prometheus sends the time as a number but the value as a string, hence the strtod.
        out[std::llround(pair.asArray()[0].asDouble() * 1000)] =
            std::strtod(pair.asArray()[1].asString().c_str(), nullptr);
      }
    }
    return out;
  };
  const std::string cpuSel =
      "container_cpu_usage_seconds_total{container!=\"\",container!=\"POD\"}";
  const std::string memSel =
      "container_memory_working_set_bytes{container!=\"\",container!=\"POD\"}";
  // irate takes the last two samples within 120 s. The "and" part drops a container with no sample
  // since the previous step, whose rate would otherwise linger. 59999 ms is one short of the step,
  // so a sample exactly on the previous step is not counted twice.
  const auto cpu = steps("sum by (namespace, pod) (irate(" + cpuSel +
                         "[120s]) and last_over_time(" + cpuSel + "[59999ms]))");
  const auto mem = steps("sum by (namespace, pod) (last_over_time(" + memSel + "[59999ms]))");

  TempDir dir;
  // The usage values of 1 are placeholders: fixtureOf takes only the pod count from them.
  dir.write("cluster.yaml", fixtureOf({{"apps", "irr", 500, Gi, {1}, {1}, {1}, {1}, 58, ""}}));
  Sim sim("", {"--fixture", dir.file("cluster.yaml")});
  App::Options o;
  o.env = {
      {"PROMETHEUS_URL", prom.url()}, {"RIGHTSIZE_MIN_WINDOW", "1h"}, {"SAMPLE_INTERVAL", "1m"}};
  o.unsetEnv = {"BRACKENFOLD_SERVER", "BRACKENFOLD_TOKEN", "PROMETHEUS_BEARER_TOKEN"};
  App app(sim.kubeconfig(), o);
  auto chart = parsed(app.get("/api/rightsizing/series?ns=apps&workload=irr"));
  const auto& cpuPts = chart["cpu"].asArray();
  const auto& memPts = chart["mem"].asArray();
  // CPU and memory points are paired by index below, so the lengths must match.
  ASSERT_EQ(cpuPts.size(), memPts.size());
  ASSERT_GT(cpuPts.size(), 40u) << chart.dump();
  EXPECT_LT(cpuPts.size(), 60u) << "the gaps are gaps";
  // One pod: each point is its figures, CPU in whole millicores (a hair above one raised to
  // the next), memory in whole bytes.
  auto millicores = [](double cores) {
    // 420.00000001 is floating-point noise and stays 420, while 420.3 becomes 421. A plain ceil
    // would turn the noise into 421.
    const double m = cores * 1000, r = std::round(m);
    return static_cast<int64_t>(std::fabs(m - r) < 1e-4 ? r : std::ceil(m));
  };
  std::set<int64_t> seen;
  for (size_t i = 0; i < cpuPts.size(); ++i) {
    const auto& c = cpuPts[i].asArray();
    const auto& m = memPts[i].asArray();
    const int64_t t = c[0].asInt();
    seen.insert(t);
    // Fatal, because at() below throws for a step that Prometheus did not answer.
    ASSERT_TRUE(cpu.count(t) && mem.count(t)) << t;
    EXPECT_EQ(c[1].asInt(), millicores(cpu.at(t))) << t;
    EXPECT_EQ(m[1].asInt(), static_cast<int64_t>(std::ceil(mem.at(t)))) << t;
  }
  // And no step where Prometheus has both figures is missing inside the charted span.
  for (const auto& [t, v] : cpu) {
    // The queries cover two hours and the chart less, so steps outside the charted span are passed
    // over. The set cannot be empty here: more than 40 points were required above.
    if (t >= *seen.begin() && t <= *seen.rbegin() && mem.count(t)) {
      EXPECT_TRUE(seen.count(t)) << t;
    }
  }
}

TEST(Prometheus, EveryServerFaultIsHistoryUnavailableWithItsReason) {
  bft::HistoryStandIn fake;  // standing in for Prometheus
  Sim sim("rightsizing.yaml");
  App::Options o;
  o.env = {{"PROMETHEUS_URL", fake.url()}, {"PROMETHEUS_BEARER_TOKEN", "p-secret"}};
  o.unsetEnv = {"BRACKENFOLD_SERVER", "BRACKENFOLD_TOKEN"};
  App app(sim.kubeconfig(), o);
  // The bearer token must not show up in the app's own output.
  EXPECT_EQ(app.process().out().find("p-secret"), std::string::npos);

  // The opening of a valid answer, left unclosed: a body that should parse adds its series, if
  // any, and "]}}".
  const std::string ok = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  struct Case {
    const char* name;
    int status;
    std::string type, body;
    std::chrono::milliseconds delay;
    std::string want;
  };
  // Each body isolates one fault. HTML with 200 is reported as a wrong kind of answer, but with
  // 502 the status is the reason. The huge body is 65 MiB of spaces after a valid start, so the
  // size limit has to speak before the JSON parser does. The slow one is a valid empty answer,
  // leaving only the 21 s delay to fail it.
  const Case cases[] = {
      {"error answer", 422, "application/json",
       R"({"status":"error","errorType":"execution","error":"query processing would load too many samples"})",
       0ms,
       "history unavailable: prometheus answered 422: execution: query processing would load "
       "too many samples"},
      {"html", 200, "text/html", "<html><body>Sign in</body></html>", 0ms,
       "history unavailable: prometheus answer is HTML, not the query API's JSON (is the URL "
       "right?)"},
      {"gateway page", 502, "text/html", "<html>Bad Gateway</html>", 0ms,
       "history unavailable: server returned 502"},
      {"NaN", 200, "application/json",
       ok +
           R"({"metric":{"namespace":"shop","pod":"web-5d4f8c7b9-abcde"},"values":[[60,"NaN"]]}]}})",
       0ms,
       "history unavailable: prometheus sent NaN for shop/web-5d4f8c7b9-abcde: not a finite "
       "usage figure"},
      {"+Inf", 200, "application/json",
       ok +
           R"({"metric":{"namespace":"shop","pod":"web-5d4f8c7b9-abcde"},"values":[[60,"+Inf"]]}]}})",
       0ms,
       "history unavailable: prometheus sent +Inf for shop/web-5d4f8c7b9-abcde: not a "
       "finite usage figure"},
      {"huge", 200, "application/json", ok + std::string(65u << 20, ' '), 0ms,
       "history unavailable: prometheus answer over 64 MiB: narrow the namespace or shorten "
       "RIGHTSIZE_MIN_WINDOW"},
      {"slow", 200, "application/json", ok + "]}}", 21s,
       "history unavailable: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    fake.answer(c.status, c.type, c.body, c.delay);
    auto r = app.get("/api/rightsizing");
    EXPECT_EQ(r.status, 502) << c.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.want) << c.name;
  }
  // Guards the call to back(), which is undefined on an empty list.
  ASSERT_FALSE(fake.seen().empty());
  EXPECT_EQ(fake.seen().back().authorization, "Bearer p-secret");

  // Gaps: a pod scraped twice in a row at two moments an hour apart is two samples (each a
  // rate and a working set), not a made-up verdict. The same samples answer both metrics.
  const int64_t now = std::time(nullptr);
  // The second pair starts 50 minutes after the first. Within each pair the counter grows by 15 in
  // 30 s, half a core, and each pair yields one rate. The step from 16 to 100 across the gap must
  // not become a third sample.
  const int64_t a = now - now % 30 - 3600, b = now - now % 30 - 600;
  fake.answer(200, "application/json",
              ok + R"({"metric":{"container":"app","namespace":"lone","pod":"solo"},"values":[[)" +
                  std::to_string(a) + R"(,"1"],[)" + std::to_string(a + 30) + R"(,"16"],[)" +
                  std::to_string(b) + R"(,"100"],[)" + std::to_string(b + 30) + R"(,"115"]]}]}})");
  auto r = app.get("/api/rightsizing?ns=lone");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = rowsByWorkload(r);
  EXPECT_EQ(rows["lone/solo"]["samples"].asInt(), 2);
  EXPECT_EQ(rows["lone/solo"]["verdict"].asString(), "LEARNING");
}

TEST(Prometheus, ServerDownIsHistoryUnavailable) {
  Sim sim("rightsizing.yaml");
  App::Options o;
  // The port was just found free and nothing is started on it, so there is no server to answer.
  o.env = {{"PROMETHEUS_URL", "http://127.0.0.1:" + std::to_string(freePort())}};
  App app(sim.kubeconfig(), o);
  auto r = app.get("/api/rightsizing");
  EXPECT_EQ(r.status, 502);
  // rfind with position 0 tests for a prefix. The text after it comes from the failed connection,
  // so the test asks only that there is some and does not fix its wording.
  EXPECT_EQ(errorOf(r).rfind("history unavailable: ", 0), 0u) << r.body;
  EXPECT_GT(errorOf(r).size(), std::string("history unavailable: ").size());
}
