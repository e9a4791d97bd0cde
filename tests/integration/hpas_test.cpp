// /api/hpas end to end against kubesim's basic cluster.
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace bft;

namespace {

// Compares whole response bodies of the autoscaler list, so field order, null against empty values
// and the final newline all count. One test runs a table of ns values that must give either the
// full list or an empty array; the other makes the cluster's API fail and expects an error body
// instead of a list.
class HpasTest : public BasicClusterTest {};

// Both autoscalers live in shop, so one body serves the unfiltered query and ns=shop alike. Memory
// at 300Mi of 500Mi carries -1 for both percentages, while cpu at 45% of 80% carries 45 and 80.
// The x delimiter is needed because the text "(percentage of request)" ends in the characters that
// would close a plain raw string.
const char kShop[] =
    R"([{"namespace":"shop","name":"api","refKind":"Deployment","refName":"api",)"
    R"("minReplicas":2,"maxReplicas":10,"currentReplicas":2,"desiredReplicas":2,"metrics":[)"
    R"({"name":"cpu","current":"45%","target":"80%","currentPct":45,"targetPct":80},)"
    R"({"name":"memory","current":"300Mi","target":"500Mi","currentPct":-1,"targetPct":-1}],)"
    R"("conditions":[{"type":"AbleToScale","status":"True","reason":"ReadyForNewScale",)"
    R"("message":"recommended size matches current size"},)"
    R"({"type":"ScalingActive","status":"True","reason":"ValidMetricFound","message":"the HPA )"
    R"(was able to successfully calculate a replica count from cpu resource utilization )"
    R"x((percentage of request)"}],"age":"1d","lastScale":"3h"},)x"
    R"({"namespace":"shop","name":"checkout","refKind":"Deployment","refName":"checkout",)"
    R"("minReplicas":0,"maxReplicas":4,"currentReplicas":1,"desiredReplicas":1,)"
    R"("metrics":[{"name":"pods","current":"","target":"","currentPct":-1,"targetPct":-1}],)"
    R"("conditions":null,"age":"10m","lastScale":""}])"
    "\n";

}  // namespace

TEST_F(HpasTest, NamespaceChoice) {
  struct Case {
    const char* query;
    std::string want;
  } cases[] = {
      {"", kShop},
      {"?ns=", kShop},
      {"?ns=ALL", kShop},
      {"?ns=shop", kShop},
      {"?ns=all", "[]\n"},  // a namespace named "all"
      {"?ns=default", "[]\n"},
  };
  for (const auto& c : cases) {
    auto r = app_->get(std::string("/api/hpas") + c.query);
    EXPECT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.query;
    EXPECT_EQ(r.body, c.want) << c.query;
  }
}

TEST_F(HpasTest, AutoscalingApiAbsentIs500) {
  sim_->fault("/apis/autoscaling/v2/horizontalpodautoscalers", 404, 0, "GET",
              "the server could not find the requested resource");
  auto r = app_->get("/api/hpas");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"the server could not find the requested resource\"}\n");
}
