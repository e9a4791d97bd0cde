#include "traffic/jtl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace bf::traffic {
namespace {

const char* kHeader =
    "timeStamp,elapsed,label,responseCode,responseMessage,threadName,dataType,success,"
    "failureMessage,bytes\n";

std::string row(int64_t ts, int64_t elapsed, bool ok) {
  return std::to_string(ts) + "," + std::to_string(elapsed) + ",HTTP Request,200,OK,t 1-1,text," +
         (ok ? "true" : "false") + ",,12\n";
}

TEST(Jtl, TenSamples) {
  std::string text = kHeader;
  for (int i = 1; i <= 10; ++i) text += row(1700000000000 + i * 10, i, i != 3);
  auto r = parseJTLBytes(text);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->samples, 10);
  EXPECT_EQ(r->errors, 1);
  EXPECT_EQ(r->errorPct, 10);
  EXPECT_EQ(r->avgMs, 5.5);
  EXPECT_EQ(r->minMs, 1);
  EXPECT_EQ(r->maxMs, 10);
  EXPECT_EQ(r->p50Ms, 5);
  EXPECT_EQ(r->p90Ms, 9);
  EXPECT_EQ(r->p95Ms, 10);
  EXPECT_EQ(r->p99Ms, 10);
  EXPECT_EQ(r->stdDev, 2.9);  // population deviation of 1..10
  // From the first start (…010) to the last end (…100 + 10): 0.1 s.
  EXPECT_EQ(r->durationS, 0.1);
  EXPECT_EQ(r->throughput, 100);
  ASSERT_EQ(r->series.size(), 1u);
  EXPECT_EQ(r->series[0].count, 10);
  EXPECT_EQ(r->series[0].errors, 1);
  EXPECT_EQ(r->peakRps, 10);
  EXPECT_EQ(r->peakAvgMs, 5.5);
}

TEST(Jtl, HistogramBounds) {
  std::string text = kHeader;
  for (int64_t e : {50, 100, 250, 999, 1000, 2500}) text += row(1000, e, true);
  auto r = parseJTLBytes(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->histogram.size(), 6u);
  const char* labels[] = {"<100ms", "100-250", "250-500", "500-1s", "1-2s", ">2s"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r->histogram[i].label, labels[i]);
    EXPECT_EQ(r->histogram[i].count, 1) << labels[i];
    EXPECT_EQ(r->histogram[i].pct, 16.7) << labels[i];
  }
}

TEST(Jtl, SingleSamples) {
  auto r = parseJTLBytes(std::string(kHeader) + row(5000, 400, true));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->p50Ms, 400);
  EXPECT_EQ(r->p99Ms, 400);
  EXPECT_EQ(r->minMs, 400);
  EXPECT_EQ(r->durationS, 0.4);
  EXPECT_EQ(r->throughput, 2.5);
  r = parseJTLBytes(std::string(kHeader) + row(5000, 0, true));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->durationS, 1);  // a span of 0 counts as one second
  EXPECT_EQ(r->throughput, 1);
}

TEST(Jtl, SeriesSkipsEmptySeconds) {
  std::string text = kHeader;
  text += row(10000, 20, true);
  text += row(10200, 40, false);
  text += row(12700, 30, true);
  auto r = parseJTLBytes(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->series.size(), 2u);
  EXPECT_EQ(r->series[0].t, 0);
  EXPECT_EQ(r->series[0].count, 2);
  EXPECT_EQ(r->series[0].avgMs, 30);
  EXPECT_EQ(r->series[0].errors, 1);
  EXPECT_EQ(r->series[1].t, 2);
  EXPECT_EQ(r->peakAvgMs, 30);
  json::Writer w;
  r->toJson(w);
  EXPECT_NE(w.str().find(R"("series":[{"t":0,"count":2,"avgMs":30,"errors":1},{"t":2,)"),
            std::string::npos);
}

TEST(Jtl, Errors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", kNoResults},
      {"\n\n", kNoResults},
      {"\"timeStamp,elapsed,success\n", kNoResults},  // the header never closes its quote
      {kHeader, kNoSamples},
      // JMeter's XML form: its first line does not even read as CSV (a bare quote).
      {"<?xml version=\"1.0\"?>\n<testResults version=\"1.2\">\n", kNoResults},
      {"time,latency,ok\n1,2,true\n", kBadFormat},
      {"timeStamp,elapsed\n1,2\n", kBadFormat},
  };
  for (const auto& [text, want] : cases) {
    auto r = parseJTLBytes(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text, want) << text;
  }
}

TEST(Jtl, CsvQuirks) {
  // Columns found by name (a later duplicate wins), quoted fields with commas, quotes
  // and line breaks, CRLF, a success flag in any case; short rows, rows with a bare
  // quote and unparsable numbers are handled as the rules say.
  std::string text =
      "label,elapsed,timeStamp,success,elapsed\r\n"
      "\"a, \"\"quoted\"\"\nlabel\",x,1000,TRUE,10\r\n"
      "b,x,1000,True\r\n"                // too short for the later "elapsed"
      "c\"d,x,1000,true,99\n"            // bare quote: skipped
      "e,x,\"2000\",false,20\n"          // quoted numbers are numbers
      "f,x,abc,true,30\n"                // unparsable start counts as 0
      "\n"
      "g,x,3000,true,40";                // no final line break
  auto r = parseJTLBytes(text);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->samples, 4);
  EXPECT_EQ(r->errors, 1);
  EXPECT_EQ(r->minMs, 10);
  EXPECT_EQ(r->maxMs, 40);
  EXPECT_EQ(r->series.front().t, 0);  // the 0 stamp is the earliest start
  EXPECT_EQ(r->durationS, 3.0);       // 0 .. 3000 + 40
}

TEST(Jtl, HostileNumbersStayDefined) {
  std::string text = kHeader;
  text += row(INT64_MAX, INT64_MAX, true);
  text += row(INT64_MIN, INT64_MIN, false);
  text += row(-5, -7, true);
  auto r = parseJTLBytes(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->samples, 3);
  EXPECT_EQ(r->minMs, INT64_MIN);
  EXPECT_EQ(r->histogram[0].count + r->histogram[5].count, 3);
}

TEST(Jtl, FromFile) {
  auto r = parseJTL("/nonexistent/results.jtl");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "open /nonexistent/results.jtl: no such file or directory");
  std::string path = ::testing::TempDir() + "jtl_from_file.jtl";
  {
    std::ofstream f(path);
    f << kHeader;
    // Enough rows to cross the reader's chunk size.
    for (int i = 0; i < 5000; ++i) f << row(1000 + i, i % 300, i % 10 != 0);
  }
  r = parseJTL(path);
  std::remove(path.c_str());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->samples, 5000);
  EXPECT_EQ(r->errors, 500);
}

}  // namespace
}  // namespace bf::traffic
