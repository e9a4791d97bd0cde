#include "rightsizing/prometheus.h"

#include "rightsizing/series.h"

#include <gtest/gtest.h>

namespace bf::rightsizing {
namespace {

using namespace std::chrono_literals;

std::string matrix(const std::string& series) {
  return R"({"status":"success","data":{"resultType":"matrix","result":[)" + series + "]}}";
}

TEST(PromRange, StepsFallOnWholeMultiplesInsideTheWindow) {
  struct Case {
    int64_t now;
    std::chrono::nanoseconds window, interval;
    PromRange want;
  };
  const Case cases[] = {
      // The window's first instant is itself a step: it is kept, as the service keeps it.
      {36000, 6h, 60s, {14400, 36000, 60}},
      {36059, 6h, 60s, {14460, 36000, 60}},
      {36001, 1h, 30s, {32430, 36000, 30}},
      // Seven days at 30 s would be 20,160 points a series: the step widens to 55 s.
      {10000000, 168h, 30s, {9395210, 9999990, 55}},
      {7200, 1h, 1s, {3600, 7200, 1}},
  };
  for (const auto& c : cases) {
    PromRange r = promRange(c.now, c.window, c.interval);
    EXPECT_EQ(r.start, c.want.start) << c.now;
    EXPECT_EQ(r.end, c.want.end) << c.now;
    EXPECT_EQ(r.step, c.want.step) << c.now;
    EXPECT_LE((r.end - r.start) / r.step, 11000);
  }
}

TEST(PromQuery, MatchersQuoteWhatTheyAreGiven) {
  EXPECT_EQ(namespaceMatcher({"shop"}), "namespace=\"shop\"");
  EXPECT_EQ(namespaceMatcher({"a.b", "c"}), "namespace=~\"a\\\\.b|c\"");
  // Outside text cannot close the matcher and add to the query.
  EXPECT_EQ(namespaceMatcher({"x\"} or vector(1) #"}), "namespace=\"x\\\"} or vector(1) #\"");
  EXPECT_EQ(podMatcher("a", {"web-1", "web.2"}), "namespace=\"a\",pod=~\"web-1|web\\\\.2\"");
  // The samples over the window and the look-back before its first step (2S for irate).
  const PromRange r{3600, 7200, 60};
  EXPECT_EQ(rawQuery(kCpuMetric, "namespace=\"a\"", cpuRangeSec(r)),
            "container_cpu_usage_seconds_total{container!=\"\",container!=\"POD\","
            "namespace=\"a\"}[3720s]");
  EXPECT_EQ(rawQuery(kMemMetric, "namespace=\"a\"", memRangeSec(r)),
            "container_memory_working_set_bytes{container!=\"\",container!=\"POD\","
            "namespace=\"a\"}[3660s]");
}

// The per-step figures are what Prometheus answers for
//   sum by (namespace, pod) (irate(cpu[2S]) and last_over_time(cpu[S - 1ms]))
//   sum by (namespace, pod) (last_over_time(mem[S - 1ms]))
// at each step; a test over a real Prometheus holds them side by side on irregular data.
TEST(PromSteps, IrateAndLastSampleWithinTheStep) {
  const PromRange r{600, 840, 60};  // steps at 600, 660, 720, 780, 840 s
  auto series = [](const char* pod, const char* container,
                   std::vector<std::pair<int64_t, double>> samples) {
    RawSeries s;
    s.ns = "a";
    s.pod = pod;
    s.labels = std::string("container\0", 10) + container + std::string("\0pod\0", 5) + pod;
    s.samples = std::move(samples);
    return s;
  };
  std::vector<RawSeries> cpu = {
      // Scraped every 30 s up to 720, then a gap: at 780 the last sample (720) is a step
      // old, so no figure; at 840 two fresh samples again.
      series("p", "app",
             {{540000, 10},
              {570000, 13},
              {600000, 16},
              {630000, 19},
              {660000, 22},
              {690000, 25},
              {720000, 28},
              {810000, 40},
              {840000, 46}}),
      // A second container, reset at 660 (counter went down: its value is the increase).
      series("p", "side", {{599000, 100}, {659000, 1}, {719000, 61}}),
      // A sample 2S before a step is still in irate's range (closed at both ends); the
      // last sample exactly a step old is not within the step.
      series("q", "app", {{480000, 1}, {600000, 5}, {660000, 11}}),
  };
  auto c = cpuSteps(cpu, r);
  ASSERT_EQ(c.size(), 2u);
  // side has one sample at 600 (no rate), then 100 -> 1 over 60 s and 1 -> 61 over 60 s.
  const PodSeries wantP = {
      {600000, 0.1}, {660000, 0.1 + 1.0 / 60}, {720000, 0.1 + 1.0}, {840000, 0.2}};
  ASSERT_EQ(c["a/p"].size(), wantP.size());
  for (size_t i = 0; i < wantP.size(); ++i) {
    EXPECT_EQ(c["a/p"][i].first, wantP[i].first);
    EXPECT_NEAR(c["a/p"][i].second, wantP[i].second, 1e-12) << i;
  }
  EXPECT_EQ(c["a/q"], (PodSeries{{600000, 4.0 / 120}, {660000, 0.1}}));

  std::vector<RawSeries> mem = {
      series("p", "app", {{600000, 5}, {650000, 7}, {700001, 9}}),
      series("p", "side", {{540000, 1}, {660000, 2}}),
  };
  // 600: 5 (side's 540 is a step old); 660: 7 + 2; 720: 9 (side's 660 is a step old);
  // 780: 700.001 is 79.999 s old: nothing.
  EXPECT_EQ(memSteps(mem, r)["a/p"], (PodSeries{{600000, 5}, {660000, 9}, {720000, 9}}));
}

TEST(PromDecode, EveryFaultIsAnErrorWithItsReason) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"html", "\n<!doctype html><html>login</html>",
       "prometheus answer is HTML, not the query API's JSON (is the URL right?)"},
      {"not json", "ok", "prometheus answer is not JSON: invalid character 'o' looking for "
                         "beginning of value"},
      {"truncated", R"({"status":"success","data":{"resultType":"matrix","result":[)",
       "prometheus answer is not JSON: unexpected end of JSON input"},
      {"failed query", R"({"status":"error","errorType":"timeout","error":"query timed out"})",
       "prometheus query failed: query timed out"},
      {"instant vector", R"({"status":"success","data":{"resultType":"vector","result":[]}})",
       "prometheus answer is not a matrix"},
      {"NaN", matrix(R"({"metric":{"namespace":"a","pod":"p"},"values":[[1,"0.5"],[2,"NaN"]]})"),
       "prometheus sent NaN for a/p: not a finite usage figure"},
      {"+Inf", matrix(R"({"metric":{"namespace":"a","pod":"p"},"values":[[1,"+Inf"]]})"),
       "prometheus sent +Inf for a/p: not a finite usage figure"},
      {"negative", matrix(R"({"metric":{"namespace":"a","pod":"p"},"values":[[1,"-3"]]})"),
       "prometheus sent -3 for a/p: not a finite usage figure"},
      {"not a number", matrix(R"({"metric":{"namespace":"a","pod":"p"},"values":[[1,"1e"]]})"),
       "prometheus answer for a/p: a sample value is not a number: 1e"},
      {"bad pair", matrix(R"({"metric":{"namespace":"a","pod":"p"},"values":[[1]]})"),
       "prometheus answer: a sample is not [time, value]"},
  };
  for (const auto& c : cases) {
    auto r = decodeRaw(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
  }
}

TEST(PromDecode, SeriesWithTheirPodAndSamplesInTimeOrder) {
  auto r = decodeRaw(matrix(
      R"({"metric":{"container":"app","namespace":"a","pod":"p"},"values":[[120,"2"],[60.5,"0.25"]]},)"
      R"({"metric":{"namespace":"a"},"values":[[60,"9"]]},)"
      R"({"metric":{"namespace":"b","pod":"p"},"values":[]})"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 2u);  // the series without a pod belongs to no workload
  const RawSeries& p = (*r)[0];
  EXPECT_EQ(p.ns + "/" + p.pod, "a/p");
  const char labels[] = "container\0app\0namespace\0a\0pod\0p\0";
  EXPECT_EQ(p.labels, std::string(labels, sizeof labels - 1));
  EXPECT_EQ(p.samples, (PodSeries{{60500, 0.25}, {120000, 2}}));
  EXPECT_EQ((*r)[1].ns + "/" + (*r)[1].pod, "b/p");
  EXPECT_TRUE((*r)[1].samples.empty());
}

TEST(PromDecode, ErrorAnswersNameTheServersReason) {
  EXPECT_EQ(answerError(422, R"({"status":"error","errorType":"bad_data","error":"parse error"})")
                .text,
            "prometheus answered 422: bad_data: parse error");
  EXPECT_EQ(answerError(503, "<html>Service Unavailable</html>").text, "server returned 503");
  EXPECT_EQ(answerError(401, "").text, "server returned 401");
}

// Two pods of a workload: the per-pod average at each step, a step with one pod's figures
// only, a gap, a step that has CPU but no memory, and a rate a hair off a whole millicore.
TEST(PromAggregate, PointsAreTheSamplersAveragesOverTheSteps) {
  WorkloadPods web;
  web.ns = "shop";
  web.workload = "web";
  web.ownerKind = "Deployment";
  web.cpuReq = 750;
  web.memReq = 402653184;
  web.pods = {"web-1", "web-2"};
  WorkloadPods quiet{"shop", "quiet", "Pod", 0, 0, {"quiet"}};
  SeriesMap cpu, mem;
  cpu["shop/web-1"] = {{60000, 0.1}, {120000, 0.1}, {180000, 0.1}, {240000, 0.3}};
  cpu["shop/web-2"] = {{60000, 0.2509999999999999}, {180000, 0.050}, {240000, 0.9}};
  mem["shop/web-1"] = {{60000, 100}, {120000, 300}, {180000, 100}};
  mem["shop/web-2"] = {{60000, 201}, {180000, 100}, {240000, 7}};
  mem["shop/quiet"] = {{60000, 5}};  // no CPU: no point, no row

  auto rows = promAggregates({web, quiet}, cpu, mem);
  ASSERT_EQ(rows.size(), 1u);
  const AggRow& r = rows[0];
  EXPECT_EQ(r.NS, "shop");
  EXPECT_EQ(r.Workload, "web");
  EXPECT_EQ(r.OwnerKind, "Deployment");
  // 60 s: (100+251)/2 = 175, (100+201)/2 = 150; 120 s: web-1 alone, 100 and 300;
  // 180 s: 75 and 100; 240 s: web-2 alone (web-1 has no memory), 900 and 7.
  EXPECT_EQ(r.Samples, 4);
  EXPECT_EQ(r.CPUP95, std::vector<double>{900});
  EXPECT_EQ(r.CPUPeak, 900);
  EXPECT_EQ(r.MemPeak, 300);
  EXPECT_EQ(r.MemP95, std::vector<double>{300});
  EXPECT_EQ(r.CPUReq, 750);
  EXPECT_EQ(r.MemReq, 402653184);
  EXPECT_EQ(r.Replicas, 2);
  EXPECT_EQ(r.First, 60'000'000'000);
  EXPECT_EQ(r.Last, 240'000'000'000);
}

TEST(PromWorkloads, GroupedAsTheSamplerGroupsAndBatchedByNamespace) {
  auto mk = [](const char* ns, const char* name, const char* phase, const char* kind,
               const char* owner) {
    kube::Pod p;
    p.meta.namespace_ = ns;
    p.meta.name = name;
    p.phase = phase;
    if (*kind) {
      kube::OwnerReference r;
      r.kind = kind;
      r.name = owner;
      r.controller = true;
      p.meta.ownerReferences.push_back(r);
    }
    return p;
  };
  const std::vector<kube::Pod> pods = {
      mk("b", "web-5d4f8-aaaaa", "Running", "ReplicaSet", "web-5d4f8"),
      mk("b", "web-7c9f6-bbbbb", "Pending", "ReplicaSet", "web-7c9f6"),
      mk("b", "old-1", "Succeeded", "", ""),
      mk("a", "solo", "Running", "", ""),
      mk("c", "nightly-1-x", "Running", "Job", "nightly-1"),
  };
  kube::Job job;
  job.meta.namespace_ = "c";
  job.meta.name = "nightly-1";
  kube::OwnerReference cron;
  cron.kind = "CronJob";
  cron.name = "nightly";
  cron.controller = true;
  job.meta.ownerReferences.push_back(cron);

  auto ws = workloadsOf(pods, {job});
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].workload, "web");
  EXPECT_EQ(ws[0].ownerKind, "Deployment");
  EXPECT_EQ(ws[0].pods, (std::vector<std::string>{"web-5d4f8-aaaaa", "web-7c9f6-bbbbb"}));
  EXPECT_EQ(ws[1].workload, "solo");
  EXPECT_EQ(ws[1].ownerKind, "Pod");
  EXPECT_EQ(ws[2].workload, "nightly");
  EXPECT_EQ(ws[2].ownerKind, "CronJob");

  // Namespaces together up to the budget; a bigger one is split by workload, its pods named.
  using Batches = std::vector<PromBatch>;
  EXPECT_EQ(
      promBatches(ws, 2),
      (Batches{{"namespace=\"a\"", {1}}, {"namespace=\"b\"", {0}}, {"namespace=\"c\"", {2}}}));
  EXPECT_EQ(promBatches(ws, 3),
            (Batches{{"namespace=~\"a|b\"", {1, 0}}, {"namespace=\"c\"", {2}}}));
  EXPECT_EQ(promBatches(ws, 1000), (Batches{{"namespace=~\"a|b|c\"", {1, 0, 2}}}));
  EXPECT_EQ(promBatches(ws, 1),
            (Batches{{"namespace=\"a\"", {1}},
                     {"namespace=\"b\",pod=~\"web-5d4f8-aaaaa|web-7c9f6-bbbbb\"", {0}},
                     {"namespace=\"c\"", {2}}}));
  EXPECT_TRUE(promBatches({}, 10).empty());
  // About 400,000 samples an answer: 1,000 pods over 6 h at 1 min, 39 over 7 days.
  EXPECT_EQ(podBudget({0, 6 * 3600, 60}), 1000u);
  EXPECT_EQ(podBudget({0, 7 * 24 * 3600, 60}), 39u);
}

// The chart's thinning: at most the bucket count, each bucket's first time, its median
// (nearest rank) and its peak, so a lone spike survives.
TEST(ChartSeries, DownsampleKeepsMedianAndPeakPerBucket) {
  std::vector<core::Point> pts;
  for (int i = 0; i < 1003; ++i) {
    core::Point p;
    p.tsMillis = i * 60000;
    p.cpu = i == 500 ? 9000 : 100 + i % 3;
    p.mem = 7;
    pts.push_back(p);
  }
  auto b = downsample(pts, true, 500);
  ASSERT_EQ(b.size(), 335u);  // 3 points a bucket
  EXPECT_EQ(b[0].tMillis, 0);
  EXPECT_EQ(b[0].median, 101);
  EXPECT_EQ(b[0].peak, 102);
  EXPECT_EQ(b[166].peak, 9000);  // points 498..500
  EXPECT_EQ(b[166].median, 101);  // of 100, 101 and the spike
  EXPECT_EQ(b.back().tMillis, 1002 * 60000);
  EXPECT_EQ(downsample(pts, false, 500)[3].peak, 7);
  EXPECT_EQ(downsample(std::vector<core::Point>(pts.begin(), pts.begin() + 2), true).size(), 2u);
  EXPECT_TRUE(downsample({}, true).empty());
}

}  // namespace
}  // namespace bf::rightsizing
