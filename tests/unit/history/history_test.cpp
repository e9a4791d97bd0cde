/*
 * Covers usage history from incoming samples to the rows sent out: JSON is decoded into samples,
 * passes of samples go into an SQLite store, and a window of them comes back as one aggregate per
 * workload. The arithmetic is first checked on points worked by hand; the large store test then
 * uses that same function as the reference for what the database returns. Times are milliseconds
 * since 1970 chosen by the tests, so nothing waits on a clock. Each store test gets its own
 * database file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "history/aggregate.h"
#include "history/seed.h"
#include "history/service.h"
#include "history/store.h"

namespace bf::history {
namespace {

// The rank is p percent of the count, rounded up, and the result is the value at that place in
// sorted order, never an average of two. For {1, 2} at 95 the rank is ceil(1.9) = 2, giving 2. No
// values give 0.
TEST(Percentile, NearestRank) {
  struct Case {
    std::vector<int64_t> values;
    int p;
    int64_t want;
  };
  const Case cases[] = {
      {{}, 95, 0},
      {{7}, 95, 7},
      {{1, 2}, 95, 2},
      {{5, 1, 4, 2, 3}, 95, 5},  // rank ceil(4.75) = 5
      {{5, 1, 4, 2, 3}, 50, 3},  // rank ceil(2.5) = 3
      // 20 values: rank exactly 19, so the single top outlier is left out.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 1000}, 95, 19},
      // 21 values: rank ceil(19.95) = 20.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 1000}, 95, 20},
      {{3, 3, 3, 9}, 95, 9},
  };
  // Each case is copied, which gives the function a vector it may reorder while the table itself
  // stays const.
  for (auto c : cases) {
    EXPECT_EQ(percentileNearestRank(c.values, c.p), c.want) << c.values.size() << " @" << c.p;
  }
}

// A tiny history, computed by hand: five passes a minute apart, requests changed in the
// middle, the newest pass given out of order.
TEST(AggregatePoints, HandComputed) {
  const std::vector<Point> pts = {
      {60'000, 2, 100, 1000, 500, 4096},  //
      {120'000, 2, 300, 3000, 500, 4096},  //
      {300'000, 3, 150, 1500, 250, 2048},  // newest: its requests and replicas win
      {180'000, 2, 200, 2000, 500, 4096},  //
      {240'000, 2, 120, 5000, 500, 4096},  //
  };
  // The newest point is picked by its timestamp, not by its place in the list: 300'000 stands
  // third, yet it supplies the requests and the replica count. Percentiles and peaks are taken
  // over all five points.
  Aggregate a = aggregatePoints("shop", "web", "Deployment", pts);
  EXPECT_EQ(a.samples, 5);
  EXPECT_EQ(a.cpuP95, 300);  // rank ceil(4.75) = 5 of 100,120,150,200,300
  EXPECT_EQ(a.memP95, 5000);
  EXPECT_EQ(a.cpuPeak, 300);
  EXPECT_EQ(a.memPeak, 5000);
  EXPECT_EQ(a.cpuReq, 250);
  EXPECT_EQ(a.memReq, 2048);
  EXPECT_EQ(a.replicas, 3);
  EXPECT_EQ(a.firstMillis, 60'000);
  EXPECT_EQ(a.lastMillis, 300'000);
  // The percentiles are written as arrays of one number while the peaks are plain numbers, and the
  // times turn into UTC text. The full string is compared, so field order counts too.
  EXPECT_EQ(encodeAggregates({a}),
            "{\"rows\":[{\"ns\":\"shop\",\"workload\":\"web\",\"cpuP95\":[300],\"memP95\":[5000],"
            "\"cpuPeak\":300,\"memPeak\":5000,\"cpuReq\":250,\"memReq\":2048,\"replicas\":3,"
            "\"ownerKind\":\"Deployment\",\"samples\":5,\"first\":\"1970-01-01T00:01:00Z\","
            "\"last\":\"1970-01-01T00:05:00Z\"}]}");
}

// Milliseconds appear only when they are not zero. Times before 1970 round down to the second: -1
// is second -1 plus 999 ms, hence 23:59:59.999 of the day before.
TEST(FormatMillis, Fractions) {
  EXPECT_EQ(formatMillis(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatMillis(1'500), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(formatMillis(-1), "1969-12-31T23:59:59.999Z");
}

// Only ns and workload are required. Absent fields take a default, such as an empty ownerKind, and
// unknown ones like "other" are ignored. An empty sample list is accepted.
TEST(DecodeIngest, AcceptsAndRefuses) {
  auto ok = decodeIngest(
      R"({"samples":[{"ns":"a","workload":"w","ownerKind":"Pod","replicas":1,"cpuPerPod":5,)"
      R"("memPerPod":6,"cpuReq":7,"memReq":8,"other":1},{"ns":"a","workload":"x"}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].memReq, 8);
  EXPECT_EQ((*ok)[1].ownerKind, "");
  EXPECT_TRUE(decodeIngest(R"({"samples":[]})").ok());

  // Numbers must be whole and not negative, and a number in quotes is not converted. An empty ns
  // is treated like a missing one.
  const char* bad[] = {
      R"({})",
      R"({"samples":{}})",
      R"([])",
      R"({"samples":[{"workload":"w"}]})",
      R"({"samples":[{"ns":"","workload":"w"}]})",
      R"({"samples":[{"ns":"a","workload":"w","cpuPerPod":1.5}]})",
      R"({"samples":[{"ns":"a","workload":"w","memReq":-1}]})",
      R"({"samples":[{"ns":"a","workload":"w","replicas":"2"}]})",
      R"({"samples":[7]})",
      R"({"samples":[)",
  };
  for (const char* b : bad) EXPECT_FALSE(decodeIngest(b).ok()) << b;
  // One bad sample refuses the whole body even when an earlier one is good. The index in the
  // message counts from zero, so "sample 1" is the second.
  EXPECT_EQ(decodeIngest(R"({"samples":[{"ns":"a","workload":"w"},{"ns":"a","workload":"w","cpuPerPod":1.5}]})")
                .error()
                .text,
            "sample 1: \"cpuPerPod\" must be a whole number");
}

// The flag tells whether the parameter was given at all. Absent, it means the default of 360;
// given but empty, it is an error. Zero is accepted, 1001 is over the maximum of 1000, and the run
// of twenty nines must fail instead of wrapping around.
TEST(WindowMins, Parse) {
  EXPECT_EQ(*parseWindowMins("", false, 360, 1000), 360);
  EXPECT_EQ(*parseWindowMins("90", true, 360, 1000), 90);
  EXPECT_EQ(*parseWindowMins("0", true, 360, 1000), 0);
  for (const char* bad : {"", "-5", "1.5", "abc", "1001", "99999999999999999999"}) {
    EXPECT_FALSE(parseWindowMins(bad, true, 360, 1000).ok()) << bad;
  }
}

// The scheme is case sensitive and the rest must equal the token exactly, trailing space included.
// An empty token matches nothing, so leaving it unset does not let a bare "Bearer " through.
TEST(Bearer, Matches) {
  EXPECT_TRUE(bearerMatches("Bearer s3cret", "s3cret"));
  EXPECT_FALSE(bearerMatches("Bearer s3cre", "s3cret"));
  EXPECT_FALSE(bearerMatches("bearer s3cret", "s3cret"));
  EXPECT_FALSE(bearerMatches("Bearer s3cret ", "s3cret"));
  EXPECT_FALSE(bearerMatches("Bearer ", ""));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-history-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto s = Store::open(dir_ + "/h.db");
    ASSERT_TRUE(s.ok()) << s.error().text;
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store has to go first so that the database is closed before its folder is deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Fixes replicas at 1 and the memory request at 1000, so a test spells out only the values it is
  // about.
  static Sample sample(const std::string& ns, const std::string& w, int64_t cpu, int64_t mem,
                       int64_t cpuReq = 100, const std::string& kind = "Deployment") {
    Sample s;
    s.ns = ns;
    s.workload = w;
    s.ownerKind = kind;
    s.replicas = 1;
    s.cpuPerPod = cpu;
    s.memPerPod = mem;
    s.cpuReq = cpuReq;
    s.memReq = 1000;
    return s;
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, WindowNamespaceAndLatest) {
  // Passes at minutes 0..4; the window from minute 2 holds three of them.
  for (int64_t m = 0; m < 5; ++m) {
    std::vector<Sample> pass = {sample("shop", "web", 10 * (m + 1), 100 * (m + 1), 100 + m),
                                sample("kube-system", "dns", 5, 50)};
    ASSERT_TRUE(store_->ingest(pass, m * 60'000).ok());
  }
  // An empty namespace means all of them, and the start of the window is inclusive. Minutes 2, 3
  // and 4 hold cpu 30, 40 and 50; rank ceil(2.85) = 3 gives a percentile of 50. The request is the
  // newest pass's 100 + 4 = 104.
  auto rows = store_->aggregate("", 2 * 60'000);
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ns, "kube-system");  // sorted by namespace
  const Aggregate& web = (*rows)[1];
  EXPECT_EQ(web.samples, 3);
  EXPECT_EQ(web.cpuP95, 50);
  EXPECT_EQ(web.cpuPeak, 50);
  EXPECT_EQ(web.memP95, 500);
  EXPECT_EQ(web.cpuReq, 104);
  EXPECT_EQ(web.firstMillis, 120'000);
  EXPECT_EQ(web.lastMillis, 240'000);

  auto shop = store_->aggregate("shop", 0);
  ASSERT_TRUE(shop.ok());
  ASSERT_EQ(shop->size(), 1u);
  EXPECT_EQ(shop->front().samples, 5);
  EXPECT_TRUE(store_->aggregate("none", 0)->empty());

  auto gone = store_->prune(3 * 60'000);
  ASSERT_TRUE(gone.ok());
  // Minutes 0, 1 and 2 lie before the cutoff, with two workloads in each: 3 * 2 = 6 samples. The
  // one exactly at minute 3 stays, which leaves two per workload.
  EXPECT_EQ(*gone, 6);
  EXPECT_EQ(store_->aggregate("shop", 0)->front().samples, 2);
}

TEST_F(StoreTest, KindFollowsTheNewestIngestAndReopenKeepsData) {
  ASSERT_TRUE(store_->ingest({sample("a", "w", 1, 1, 100, "Job")}, 1000).ok());
  ASSERT_TRUE(store_->ingest({sample("a", "w", 2, 2, 100, "CronJob")}, 2000).ok());
  // The same workload twice in one pass: the later one stands.
  ASSERT_TRUE(store_->ingest({sample("a", "w", 3, 3), sample("a", "w", 4, 4)}, 3000).ok());
  // Closes the first store before the same file is opened again, so what is read afterwards has
  // come from disk.
  store_.reset();
  auto reopened = Store::open(dir_ + "/h.db");
  ASSERT_TRUE(reopened.ok());
  store_ = std::move(*reopened);
  ASSERT_TRUE(store_->ingest({sample("a", "v", 1, 1)}, 4000).ok());
  auto rows = store_->aggregate("a", 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // Rows are sorted by workload within a namespace, so "v", added after reopening, comes before
  // "w".
  EXPECT_EQ((*rows)[1].workload, "w");
  EXPECT_EQ((*rows)[1].ownerKind, "Deployment");
  // Four samples went in for "w", but two shared a timestamp and count as one. The peak of 4 shows
  // that the later of the pair was kept.
  EXPECT_EQ((*rows)[1].samples, 3);
  EXPECT_EQ((*rows)[1].cpuPeak, 4);
}

TEST_F(StoreTest, BigWindowReadInTwoPartsAgreesWithThePoints) {
  // Enough workloads and hours that the window is read in two halves: every aggregate must
  // equal the one of its points taken whole (peaks, percentiles and the newest request
  // may sit in either half).
  constexpr int kWorkloads = 120, kPasses = 5 * 12;  // five hours at 5-minute passes
  std::vector<std::vector<Point>> points(kWorkloads);
  for (int m = 0; m < kPasses; ++m) {
    std::vector<Sample> pass;
    for (int w = 0; w < kWorkloads; ++w) {
      // The base stays below 500 and each workload gets one spike of 900 on top, at pass w % 60.
      // The spikes therefore fall on every pass, in both halves of the window. A single spike sets
      // the peak but not the percentile, whose rank is 57 of 60.
      const int64_t cpu = (w * 37 + m * 11) % 500 + (m == w % kPasses ? 900 : 0);
      const int64_t mem = 1000 + (w * 13 + m * 7) % 300;
      pass.push_back(
          sample("ns-" + std::to_string(w % 3), "w" + std::to_string(w), cpu, mem, 100 + m));
      points[w].push_back(Point{m * 300'000LL, 1, cpu, mem, 100 + m, 1000});
    }
    ASSERT_TRUE(store_->ingest(pass, m * 300'000LL).ok());
  }
  // The second window starts at pass 7 and leaves 53 passes. Workloads whose spike came earlier,
  // such as w5, must then report a peak without it.
  for (int64_t from : {0LL, 7 * 300'000LL}) {
    auto rows = store_->aggregate("", from);
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    ASSERT_EQ(rows->size(), static_cast<size_t>(kWorkloads));
    for (const Aggregate& got : *rows) {
      // The name is "w" plus the index, so the number after the first letter leads back to the
      // matching points.
      const int w = std::stoi(got.workload.substr(1));
      std::vector<Point> inWindow;
      for (const auto& p : points[w]) {
        if (p.tsMillis >= from) inWindow.push_back(p);
      }
      const Aggregate want = aggregatePoints(got.ns, got.workload, "Deployment", inWindow);
      EXPECT_EQ(std::tie(got.cpuP95, got.memP95, got.cpuPeak, got.memPeak, got.samples,
                         got.firstMillis, got.lastMillis, got.cpuReq, got.replicas),
                std::tie(want.cpuP95, want.memP95, want.cpuPeak, want.memPeak, want.samples,
                         want.firstMillis, want.lastMillis, want.cpuReq, want.replicas))
          << got.workload << " from " << from;
    }
  }
}

// Rows of the workloads table, read from the file as another process would.
int64_t workloadRows(const std::string& path) {
  sqlite3* db = nullptr;
  // Stays -1 if opening or querying fails, which no real count can equal, so a failed read can't
  // pass for an empty table.
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM workloads", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
  }
  // Called even when opening failed, because SQLite may still have allocated a handle. Both this
  // and finalize accept null.
  sqlite3_close_v2(db);
  return n;
}

TEST_F(StoreTest, RetentionRemovesWorkloadsWithoutSamples) {
  // Pods that came and went: each its own workload, seen once, long ago.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store_->ingest({sample("ci", "job-" + std::to_string(i), 1, 1)}, 1000 + i).ok());
  }
  ASSERT_TRUE(store_->ingest({sample("shop", "web", 5, 5), sample("ci", "job-7", 2, 2)}, 9000).ok());
  // The last pass adds only one workload, web, since job-7 already has its row: 200 + 1 = 201.
  ASSERT_EQ(workloadRows(dir_ + "/h.db"), 201);

  auto gone = store_->prune(5000);
  ASSERT_TRUE(gone.ok()) << gone.error().text;
  // This counts samples and not workloads: job-7's old sample is among the 200, although its newer
  // one keeps the workload.
  EXPECT_EQ(*gone, 200);
  // job-7 has a recent sample and stays; web stays; the other 199 are gone.
  EXPECT_EQ(workloadRows(dir_ + "/h.db"), 2);

  // A pruned name that comes back is stored afresh and shows in the aggregates.
  ASSERT_TRUE(store_->ingest({sample("ci", "job-3", 4, 4)}, 9500).ok());
  auto rows = store_->aggregate("ci", 0);
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].workload, "job-3");
  EXPECT_EQ((*rows)[0].samples, 1);
  EXPECT_EQ((*rows)[0].cpuPeak, 4);
  EXPECT_EQ((*rows)[1].workload, "job-7");
  EXPECT_EQ((*rows)[1].samples, 1);

  // Everything expired: the table empties.
  ASSERT_TRUE(store_->prune(100'000).ok());
  EXPECT_EQ(workloadRows(dir_ + "/h.db"), 0);
}

// A profile entry with hours set exists only for that last stretch of the seeded time; one without
// it appears in every pass. Fields left out are allowed, but a missing workload name is refused.
TEST(Seed, ProfileAndPasses) {
  auto p = decodeProfile(
      R"({"workloads":[{"ns":"a","workload":"w","ownerKind":"Deployment","replicas":2,)"
      R"("cpuReq":500,"memReq":1000,"cpu":100,"cpuPeak":180,"mem":400,"memPeak":450},)"
      R"({"ns":"a","workload":"new","cpu":10,"mem":10,"hours":1}]})");
  ASSERT_TRUE(p.ok()) << p.error().text;
  // 3 hours at 30 minutes: 7 passes; "new" only in the last hour (3 passes).
  int64_t total = 0, peakSeen = 0;
  for (int64_t i = 0; i < 7; ++i) {
    // The arguments are the pass index, the number of passes and the step in milliseconds. Three
    // hours in half-hour steps are 6 steps and so 7 passes, and "new" shows up in passes 4, 5 and
    // 6.
    auto s = seedPass(*p, i, 7, 1'800'000);
    total += static_cast<int64_t>(s.size());
    for (const auto& x : s) {
      if (x.workload == "w") {
        EXPECT_EQ(x.cpuReq, 500);
        // Generated usage varies around the profile's cpu of 100 without exceeding its cpuPeak of
        // 180, while the request stays fixed.
        EXPECT_GE(x.cpuPerPod, 90);
        EXPECT_LE(x.cpuPerPod, 180);
        peakSeen = std::max(peakSeen, x.cpuPerPod);
      }
    }
  }
  EXPECT_EQ(total, 7 + 3);
  EXPECT_GE(peakSeen, 100);
  EXPECT_FALSE(decodeProfile(R"({"workloads":[{"ns":"a"}]})").ok());
}

}  // namespace
}  // namespace bf::history
