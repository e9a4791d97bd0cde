// /api/jobs end to end: the real binary against kubesim's basic cluster.
#include <gtest/gtest.h>

#include "platform/base/duration.h"
#include "platform/json/value.h"
#include "support/harness.h"

using namespace bft;

namespace {

// Checks the job list against one exact body, then its error path and its indifference to the
// request method. Ages and durations are written out as fixed text, while creation times are read
// back from the simulator and spliced into the expected JSON. The failure test injects a fault,
// checks the error, and removes the fault before asking again.
class JobsTest : public BasicClusterTest {
 protected:

  // The creation stamp kubesim gave a Job, as Unix seconds.
  static std::string created(const std::string& name) {
    const auto v = parsed(sim_->api("GET", "/apis/batch/v1/namespaces/batch/jobs/" + name));
    auto ns = bf::parseRFC3339Nanos(v["metadata"]["creationTimestamp"].asString());
    EXPECT_TRUE(ns.ok());
    // Integer division drops any fraction: 1700000000900000000 ns becomes 1700000000.
    return std::to_string(*ns / 1'000'000'000);
  }

};

}  // namespace

TEST_F(JobsTest, FullAnswer) {
  auto r = app_->get("/api/jobs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Completions reads as succeeded over wanted, so import-once shows 0/1 despite two failures. The
  // suspended job has run nothing and shows "-" as its duration.
  const std::string want =
      R"([{"namespace":"batch","name":"import-once","completions":"0/1","succeeded":0,)"
      R"("failed":2,"active":0,"status":"Failed","duration":"5h","age":"5h","created":)" +
      created("import-once") +
      R"(,"deadline":600,"ownerKind":"","ownerName":"",)"
      R"("message":"BackoffLimitExceeded: Job has reached the specified backoff limit"},)"
      R"({"namespace":"batch","name":"nightly-suspended","completions":"0/3","succeeded":0,)"
      R"("failed":0,"active":0,"status":"Pending","duration":"-","age":"1d","created":)" +
      created("nightly-suspended") +
      R"(,"deadline":0,"ownerKind":"","ownerName":"","message":""},)"
      R"({"namespace":"batch","name":"report-28930000","completions":"1/1","succeeded":1,)"
      R"("failed":0,"active":0,"status":"Complete","duration":"2m","age":"2h","created":)" +
      created("report-28930000") +
      R"(,"deadline":0,"ownerKind":"CronJob","ownerName":"report","message":""}])"
      "\n";
  EXPECT_EQ(r.body, want);
}

TEST_F(JobsTest, ListingFailureIs500AndAnyMethodIsServed) {
  sim_->fault("/apis/batch/v1/jobs", 500, 0, "GET", "etcd is down");
  auto r = app_->get("/api/jobs");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"etcd is down\"}\n");
  // Must come before the POST below, which expects a working listing again.
  sim_->clearFaults();

  // A read-only list answers whatever the method.
  r = app_->post("/api/jobs", "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  // Searching from position 0 only matches at the very start, so this checks a prefix; the full
  // rows are compared in FullAnswer.
  EXPECT_EQ(r.body.rfind("[{\"namespace\":\"batch\"", 0), 0u) << r.body;
}
