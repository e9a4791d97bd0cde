/*
 * Builds Job objects in memory, turns them into table rows with buildJobRow or buildJobRows, and
 * compares cells and encoded JSON with literal text. The helpers fill in a creation time measured
 * back from a fixed clock, and the tests then set the status fields they are about. Rows go from
 * the builder through sorting to encodeJobs, so the last test covers the whole path that the first
 * two check cell by cell.
 */
#include "cluster/jobs.h"

#include <gtest/gtest.h>

using namespace bf;

namespace {

// Object timestamps are in seconds while the row builders take the current time in nanoseconds, so
// both forms are derived from one number. Mixing them up would shift ages by a factor of a
// billion.
const int64_t kNowSec = 1'700'000'000LL;
const int64_t kNow = kNowSec * 1'000'000'000LL;

kube::Condition cond(const std::string& type, const std::string& status,
                     const std::string& reason = {}, const std::string& message = {}) {
  kube::Condition c;
  c.type = type;
  c.status = status;
  c.reason = reason;
  c.message = message;
  return c;
}

kube::Job job(const std::string& ns, const std::string& name) {
  kube::Job j;
  j.meta.namespace_ = ns;
  j.meta.name = name;
  j.meta.creationTimestamp = kNowSec - 2 * 3600 - 60;  // 2h1m old
  return j;
}

}  // namespace

// The status comes from the first true finishing condition. Suspended conditions and conditions
// with status False are skipped, and without a match the counters decide: 3 of 3 succeeded gives
// Complete, active pods give Running, and nothing run yet gives Pending. The message joins reason
// and first line of text with a colon, or is the reason alone when there is no text.
TEST(JobRow, OutcomeWordAndMessage) {
  struct Case {
    const char* what;
    // Left unset in the first case, where one success must still read 1/1.
    std::optional<int32_t> completions;
    int32_t succeeded, failed, active;
    std::vector<kube::Condition> conditions;
    std::string wantCompletions, wantStatus, wantMessage;
  } cases[] = {
      {"completions unset, one succeeded",
       std::nullopt,
       1,
       0,
       0,
       {cond("Complete", "True")},
       "1/1",
       "Complete",
       ""},
      {"backoff limit",
       1,
       0,
       6,
       0,
       {cond("Failed", "True", "BackoffLimitExceeded",
             "Job has reached the specified backoff limit\nmore")},
       "0/1",
       "Failed",
       "BackoffLimitExceeded: Job has reached the specified backoff limit"},
      {"suspended, never ran",
       1,
       0,
       0,
       0,
       {cond("Suspended", "True", "JobSuspended")},
       "0/1",
       "Pending",
       ""},
      {"all done, no condition yet", 3, 3, 0, 0, {}, "3/3", "Complete", ""},
      {"suspended condition passed over",
       1,
       1,
       0,
       0,
       {cond("Suspended", "True", "JobSuspended"), cond("Complete", "True", "Done")},
       "1/1",
       "Complete",
       "Done"},
      {"false condition passed over",
       2,
       1,
       0,
       1,
       {cond("Failed", "False", "Nope"), cond("Complete", "False")},
       "1/2",
       "Running",
       ""},
      {"running", 5, 2, 1, 3, {}, "2/5", "Running", ""},
      {"first true finishing condition wins",
       1,
       0,
       1,
       0,
       {cond("Failed", "True", "DeadlineExceeded"), cond("Complete", "True")},
       "0/1",
       "Failed",
       "DeadlineExceeded"},
  };
  for (const auto& c : cases) {
    auto j = job("ns", "j");
    j.completions = c.completions;
    j.status.succeeded = c.succeeded;
    j.status.failed = c.failed;
    j.status.active = c.active;
    j.status.conditions = c.conditions;
    const auto row = cluster::buildJobRow(j, kNow);
    EXPECT_EQ(row.completions, c.wantCompletions) << c.what;
    EXPECT_EQ(row.status, c.wantStatus) << c.what;
    EXPECT_EQ(row.message, c.wantMessage) << c.what;
  }
}

TEST(JobRow, DurationDeadlineOwnerAndAge) {
  struct Case {
    const char* what;
    // Larger means earlier: start 600 and completion 510 make a run of 90 seconds, which is shown
    // as 1m because the remainder is dropped.
    int64_t start, completion;  // seconds before now; -1: absent
    std::string want;
  } cases[] = {
      {"not started", -1, -1, "-"},
      {"finished in 90s: whole minutes", 600, 510, "1m"},
      {"finished in 45s", 600, 555, "45s"},
      {"no completion time: measured to now", 3 * 3600 + 10, -1, "3h"},
  };
  for (const auto& c : cases) {
    auto j = job("ns", "j");
    // Both guards leave the field at its default for -1, which is how the not started and still
    // running cases arise.
    if (c.start >= 0) j.status.startTime = kNowSec - c.start;
    if (c.completion >= 0) j.status.completionTime = kNowSec - c.completion;
    EXPECT_EQ(cluster::buildJobRow(j, kNow).duration, c.want) << c.what;
  }

  auto j = job("ns", "nightly-123");
  j.activeDeadlineSeconds = 600;
  // The last member marks the controlling owner. The first reference has it false and must be
  // passed over, although it comes first.
  j.meta.ownerReferences = {{"Other", "x", "v1", false}, {"CronJob", "nightly", "batch/v1", true}};
  const auto row = cluster::buildJobRow(j, kNow);
  EXPECT_EQ(row.deadline, 600);
  EXPECT_EQ(row.ownerKind, "CronJob");
  EXPECT_EQ(row.ownerName, "nightly");
  EXPECT_EQ(row.age, "2h");
  EXPECT_EQ(row.created, kNowSec - 2 * 3600 - 60);

  // A job with no deadline or owner gives 0 and empty strings, so the encoded row keeps the same
  // members.
  const auto bare = cluster::buildJobRow(job("ns", "plain"), kNow);
  EXPECT_EQ(bare.deadline, 0);
  EXPECT_EQ(bare.ownerKind, "");
  EXPECT_EQ(bare.ownerName, "");
}

TEST(JobRows, SortedAndEncodedInMemberOrder) {
  // Input order is deliberately unsorted: namespace decides first, so w/z precedes x/a although z
  // is the later name.
  std::vector<kube::Job> jobs = {job("x", "b"), job("x", "a"), job("w", "z")};
  jobs[0].status.startTime = kNowSec - 30;
  jobs[0].status.completionTime = kNowSec - 20;
  jobs[0].status.succeeded = 1;
  jobs[0].status.conditions = {cond("Complete", "True")};
  const auto rows = cluster::buildJobRows(jobs, kNow);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].namespace_ + "/" + rows[0].name, "w/z");
  EXPECT_EQ(rows[1].namespace_ + "/" + rows[1].name, "x/a");
  EXPECT_EQ(rows[2].namespace_ + "/" + rows[2].name, "x/b");

  // After sorting, rows[2] is the job that was given a status above: 30 - 20 gives the 10s
  // duration, and 1700000000 - 7260 gives the created value.
  const auto out = cluster::encodeJobs({rows[2]});
  EXPECT_EQ(out,
            "[{\"namespace\":\"x\",\"name\":\"b\",\"completions\":\"1/1\",\"succeeded\":1,"
            "\"failed\":0,\"active\":0,\"status\":\"Complete\",\"duration\":\"10s\","
            "\"age\":\"2h\",\"created\":1699992740,\"deadline\":0,\"ownerKind\":\"\","
            "\"ownerName\":\"\",\"message\":\"\"}]");
  EXPECT_EQ(cluster::encodeJobs({}), "[]");
}
