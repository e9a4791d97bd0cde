#include <gtest/gtest.h>

#include "rightsizing/report.h"

namespace bf::rightsizing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr int64_t kMi = 1024 * 1024;

// A judged row: enough samples, a full window, memory unremarkable (60 % of request).
RightsizeRow row(int64_t cpuReq, int64_t cpuP95, int64_t cpuPeak) {
  RightsizeRow r;
  r.Namespace = "shop";
  r.Samples = 10;
  r.CPURequest = cpuReq;
  r.CPUP95 = cpuP95;
  r.CPUPeak = cpuPeak;
  r.MemRequest = 1000 * kMi;
  r.MemP95 = 600 * kMi;
  r.MemPeak = 700 * kMi;
  return r;
}

TEST(RightsizeVerdict, Rules) {
  struct Case {
    std::string name;
    RightsizeRow row;
    nanoseconds span;
    std::string verdict, cls;
    int64_t suggestCpu, suggestMem;
  };
  auto with = [](RightsizeRow r, auto&& f) {
    f(r);
    return r;
  };
  const nanoseconds full = hours(6);
  const Case cases[] = {
      {"two samples learn", with(row(1000, 500, 600), [](auto& r) { r.Samples = 2; }), full,
       "LEARNING", "verdict-none", 0, 0},
      {"5h23m learns", row(1000, 500, 600), hours(5) + minutes(23), "LEARNING", "verdict-none", 0, 0},
      {"3 samples over 5h24m are judged",
       with(row(1000, 500, 600), [](auto& r) { r.Samples = 3; }), hours(5) + minutes(24), "OK",
       "verdict-ok", 0, 0},
      {"p95 950 of 1000", row(1000, 950, 990), full, "UPSIZE CPU", "verdict-up", 0, 0},
      {"peak at 100 %", row(1000, 900, 1000), full, "UPSIZE CPU", "verdict-up", 0, 0},
      {"p95 900 peak 999", row(1000, 900, 999), full, "OK", "verdict-ok", 0, 0},
      {"no requests", with(row(0, 50, 60), [](auto& r) { r.MemRequest = 0; }), full, "NO REQ",
       "verdict-none", 0, 0},
      {"cpu request 0: memory judged alone",
       with(row(0, 5000, 9000), [](auto& r) { r.MemP95 = 100 * kMi; r.MemPeak = 200 * kMi; }),
       full, "DOWNSIZE MEM", "verdict-down", 0, 240 * kMi},
      {"cpu request 0, memory fine", row(0, 5000, 9000), full, "OK", "verdict-ok", 0, 0},
      {"memory upsize", with(row(1000, 500, 600), [](auto& r) { r.MemPeak = 1000 * kMi; }), full,
       "UPSIZE MEM", "verdict-up", 0, 0},
      {"cpu upsize hides memory upsize",
       with(row(1000, 950, 990), [](auto& r) { r.MemP95 = 950 * kMi; }), full, "UPSIZE CPU",
       "verdict-up", 0, 0},
      {"p95 399 peak 500", row(1000, 399, 500), full, "DOWNSIZE CPU", "verdict-down", 600, 0},
      {"p95 300 peak 900: no suggestion", row(1000, 300, 900), full, "DOWNSIZE CPU",
       "verdict-down", 0, 0},
      {"both low", with(RightsizeRow{}, [](auto& r) {
         r.Namespace = "shop";
         r.Samples = 10;
         r.CPURequest = 500;
         r.CPUP95 = 50;
         r.CPUPeak = 100;
         r.MemRequest = 536870912;
         r.MemP95 = 104857600;
         r.MemPeak = 209715200;
       }),
       full, "DOWNSIZE", "verdict-down", 120, 251658240},
      {"kube-system never downsized",
       with(row(1000, 100, 150), [](auto& r) { r.Namespace = "kube-system"; }), full, "OK",
       "verdict-ok", 0, 0},
      {"kube-system upsized", with(row(1000, 950, 990), [](auto& r) { r.Namespace = "kube-system"; }),
       full, "UPSIZE CPU", "verdict-up", 0, 0},
      {"peak 0: no suggestion", row(1000, 0, 0), full, "DOWNSIZE CPU", "verdict-down", 0, 0},
      {"huge peak plus 20 % does not wrap", row(INT64_MAX, 10, 8'500'000'000'000'000'000), full,
       "DOWNSIZE CPU", "verdict-down", 0, 0},
  };
  for (const auto& c : cases) {
    Verdict v = rightsizeVerdict(c.span, c.row, hours(6));
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.cls, c.cls) << c.name;
    EXPECT_EQ("verdict-" + v.kind, c.cls) << c.name;  // the page colours by the kind
    EXPECT_EQ(v.suggestCpu, c.suggestCpu) << c.name;
    EXPECT_EQ(v.suggestMem, c.suggestMem) << c.name;
  }
}

// Near the floor of 10m CPU and 16 MiB: a tiny peak suggests the floor, never less, and
// no suggestion where the floor would not lower the request.
TEST(RightsizeVerdict, SuggestionsNeverGoBelowTheFloor) {
  struct Case {
    int64_t req, peak, want;
  };
  const Case cpu[] = {
      {1000, 1, 10}, {1000, 8, 10}, {1000, 9, 10}, {1000, 10, 12},
      {100, 1, 10},  {11, 1, 10},   {10, 1, 0},    {8, 1, 0},
  };
  for (const auto& c : cpu) {
    RightsizeRow r = row(c.req, 0, c.peak);
    Verdict v = rightsizeVerdict(hours(6), r, hours(6));
    EXPECT_EQ(v.verdict, "DOWNSIZE CPU") << c.req << "/" << c.peak;
    EXPECT_EQ(v.suggestCpu, c.want) << "cpu request " << c.req << ", peak " << c.peak;
  }
  const Case mem[] = {
      {1000 * kMi, 1, 16 * kMi},
      {1000 * kMi, 13 * kMi, 16 * kMi},
      {1000 * kMi, 14 * kMi, 14 * kMi + 14 * kMi / 5},
      {16 * kMi + 1, 1, 16 * kMi},
      {16 * kMi, 1, 0},
      {kMi, 1, 0},
  };
  for (const auto& c : mem) {
    RightsizeRow r = row(1000, 500, 600);
    r.MemRequest = c.req;
    r.MemP95 = 0;
    r.MemPeak = c.peak;
    Verdict v = rightsizeVerdict(hours(6), r, hours(6));
    EXPECT_EQ(v.verdict, "DOWNSIZE MEM") << c.req << "/" << c.peak;
    EXPECT_EQ(v.suggestMem, c.want) << "memory request " << c.req << ", peak " << c.peak;
  }
}

TEST(RightsizeVerdict, LearningCutIsNinetyPercentOfTheWindowInNanoseconds) {
  RightsizeRow r = row(1000, 500, 600);
  // 90 % of 1h is 54m exactly; one nanosecond short still learns.
  EXPECT_EQ(rightsizeVerdict(minutes(54) - nanoseconds(1), r, hours(1)).verdict, "LEARNING");
  EXPECT_EQ(rightsizeVerdict(minutes(54), r, hours(1)).verdict, "OK");
  // 0.9 × 1ns is cut to 0: any span is long enough.
  EXPECT_EQ(rightsizeVerdict(nanoseconds(0), r, nanoseconds(1)).verdict, "OK");
}

TEST(ReportRow, CopiesCutsAndJudges) {
  AggRow a;
  a.NS = "shop";
  a.Workload = "web";
  a.OwnerKind = "Deployment";
  a.Replicas = 3;
  a.CPUP95 = {412.7};
  a.MemP95 = {};
  a.CPUPeak = 500;
  a.CPUReq = 1000;
  a.MemPeak = 10;
  a.MemReq = 0;
  a.Samples = 720;
  a.First = 1'000'000'000'000'000'000;
  a.Last = a.First + nanoseconds(hours(6) + std::chrono::seconds(59)).count();
  RightsizeRow r = reportRow(a, hours(6));
  EXPECT_EQ(r.CPUP95, 412);
  EXPECT_EQ(r.MemP95, 0);
  EXPECT_EQ(r.WindowMins, 360);
  EXPECT_EQ(r.Verdict, "OK");  // 41 % of the CPU request, memory has no request

  a.CPUP95 = {-3.9};
  a.First = -9'000'000'000'000'000'000;
  a.Last = 9'000'000'000'000'000'000;  // the difference saturates instead of wrapping
  r = reportRow(a, hours(6));
  EXPECT_EQ(r.CPUP95, -3);
  EXPECT_GT(r.WindowMins, 0);
}

TEST(ReportEncoding, FieldOrderAndNotReady) {
  EXPECT_EQ(encodeNotReady(360),
            "{\"ready\":false,\"reason\":\"Usage history unavailable - sign in to your Brackenfold "
            "account to enable rightsizing.\",\"windowMins\":360,\"rows\":[]}");
  EXPECT_EQ(encodeReport(90, {}), "{\"ready\":true,\"windowMins\":90,\"rows\":[]}");
  RightsizeRow r;
  r.Namespace = "a";
  r.Workload = "w";
  r.OwnerKind = "Job";
  r.Verdict = "OK";
  r.VerdictCls = "verdict-ok";
  r.VerdictKind = "ok";
  EXPECT_EQ(encodeReport(1, {r}),
            "{\"ready\":true,\"windowMins\":1,\"rows\":[{\"namespace\":\"a\",\"workload\":\"w\","
            "\"ownerKind\":\"Job\",\"replicas\":0,\"cpuRequest\":0,\"cpuP95\":0,\"cpuPeak\":0,"
            "\"memRequest\":0,\"memP95\":0,\"memPeak\":0,\"samples\":0,\"windowMins\":0,"
            "\"verdict\":\"OK\",\"verdictCls\":\"verdict-ok\",\"suggestCpu\":0,\"suggestMem\":0,"
            "\"verdictKind\":\"ok\"}]}");
}

TEST(DecodeAggregate, AcceptsTheServiceAnswer) {
  auto rows = decodeAggregate(
      R"({"rows":[{"ns":"shop","workload":"web","cpuP95":[412.7],"memP95":[],"cpuPeak":500,)"
      R"("memPeak":7,"cpuReq":1000,"memReq":8,"replicas":2,"ownerKind":"Deployment","samples":4,)"
      R"("first":"2026-01-01T00:00:00Z","last":"2026-01-01T06:00:30.5+00:00","extra":true}, null]})");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  const AggRow& r = rows->front();
  EXPECT_EQ(r.NS, "shop");
  EXPECT_EQ(r.CPUP95, std::vector<double>{412.7});
  EXPECT_EQ(r.CPUPeak, 500);
  EXPECT_EQ(r.Samples, 4);
  EXPECT_EQ(r.Last - r.First, nanoseconds(hours(6) + std::chrono::milliseconds(30500)).count());
  EXPECT_EQ(rows->back().Workload, "");

  for (const char* empty : {"{}", "{\"rows\":null}", "null", "{\"rows\":[]}"}) {
    auto none = decodeAggregate(empty);
    ASSERT_TRUE(none.ok()) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

TEST(DecodeAggregate, RefusesWhatCannotBeRead) {
  const char* bad[] = {
      R"({"rows":[{"cpuPeak":1.5}]})",          // a fraction in an integer member
      R"({"rows":[{"samples":3e2}]})",          // an exponent form is no whole number either
      R"({"rows":[{"replicas":"2"}]})",         // a text for a number
      R"({"rows":[{"cpuP95":["1"]}]})",         // a text in the percentile list
      R"({"rows":[{"first":"yesterday"}]})",    // not a time
      R"({"rows":{}})",                         // rows not a list
      R"([])",                                  // not an object
      R"({"rows":[)",                           // cut short
      R"(<html>bad gateway</html>)",
  };
  for (const char* b : bad) EXPECT_FALSE(decodeAggregate(b).ok()) << b;
  auto e = decodeAggregate(R"({"rows":[{"cpuPeak":1.5}]})");
  EXPECT_EQ(e.error().text, "cannot decode \"cpuPeak\": 1.5 is not a whole number");
}

TEST(AggregateUrl, EscapesTheNamespace) {
  EXPECT_EQ(aggregateUrl("http://h:1/base", "", 360),
            "http://h:1/base/api/usage/aggregate?ns=&windowMins=360");
  EXPECT_EQ(aggregateUrl("http://h", "a b&c=d/é", 90),
            "http://h/api/usage/aggregate?ns=a+b%26c%3Dd%2F%C3%A9&windowMins=90");
}

}  // namespace
}  // namespace bf::rightsizing
