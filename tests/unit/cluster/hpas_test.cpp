/*
 * Follows an autoscaler list from API JSON through the decoder to table rows and their encoded
 * form. Small helpers wrap fragments of spec and status into a full list, so each case states only
 * what matters to it. The clock is passed in as a fixed number, which keeps age and last-scale
 * texts constant. Most checks concern absent data: which gaps become a dash, an empty text, -1, 0
 * or null.
 */
#include "cluster/hpas.h"

#include <gtest/gtest.h>

#include "platform/kube/decode.h"

using namespace bf;

namespace {

// The creation time used in the test objects is exactly two days earlier, which gives the age "2d"
// in the expected rows.
const int64_t kNowSec = 1'700'000'000LL;  // 2023-11-14T22:13:20Z
const int64_t kNow = kNowSec * 1'000'000'000LL;

// One autoscaler as the API lists it, with its spec and status parts given.
std::string hpaJSON(const std::string& ns, const std::string& name, const std::string& spec,
                    const std::string& status) {
  // spec and status are bare members without braces or a leading comma. The comma is added only
  // when there is something to follow it, so "" still yields valid JSON.
  return R"({"metadata":{"namespace":")" + ns + R"(","name":")" + name +
         R"(","creationTimestamp":"2023-11-12T22:13:20Z"},"spec":{"scaleTargetRef":{"kind":"Deployment","name":"web","apiVersion":"apps/v1"},"maxReplicas":10)" +
         (spec.empty() ? "" : "," + spec) +
         R"(},"status":{"currentReplicas":2,"desiredReplicas":3)" +
         (status.empty() ? "" : "," + status) + "}}";
}

std::string list(const std::vector<std::string>& items) {
  std::string out =
      R"({"kind":"HorizontalPodAutoscalerList","apiVersion":"autoscaling/v2","items":[)";
  // The comma goes before each item except the first, so an empty list stays "[]".
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// Sends a single object through the real list decoder, then builds its row. It returns a value, so
// it cannot use ASSERT; on a decoding failure it reports that and returns an empty row, which
// keeps the index below from reaching into an empty list.
cluster::HpaRow one(const std::string& spec, const std::string& status) {
  auto objs = kube::decodeHorizontalPodAutoscalerList(list({hpaJSON("ns", "h", spec, status)}));
  EXPECT_TRUE(objs.ok()) << (objs.ok() ? "" : objs.error().text);
  if (!objs.ok() || objs->size() != 1) return {};
  return cluster::buildHPARow((*objs)[0], kNow);
}

}  // namespace

TEST(HPARow, MetricTexts) {
  const std::string cpu80 =
      R"({"type":"Resource","resource":{"name":"cpu","target":{"type":"Utilization","averageUtilization":80}}})";
  const std::string mem500 =
      R"({"type":"Resource","resource":{"name":"memory","target":{"type":"AverageValue","averageValue":"500Mi"}}})";
  // Carries both a percentage and an amount. The rows using it expect "45%", so the percentage
  // wins over "250m".
  const std::string cur45 =
      R"({"type":"Resource","resource":{"name":"cpu","current":{"averageUtilization":45,"averageValue":"250m"}}})";
  const std::string curMem300 =
      R"({"type":"Resource","resource":{"name":"memory","current":{"averageValue":"300Mi"}}})";
  // In the expected values -1 means no percentage. A missing reading shows as "-", but a target
  // that cannot be shown is "". Amounts are normalised, so "0.5" becomes "500m". Metrics of a type
  // other than Resource have only that type, lower-cased, as their name.
  struct Case {
    const char* what;
    std::string specMetric, currentMetrics;
    cluster::HPAMetric want;
  } cases[] = {
      {"cpu utilization", cpu80, cur45, {"cpu", "45%", "80%", 45, 80}},
      {"memory average value", mem500, curMem300, {"memory", "300Mi", "500Mi", -1, -1}},
      {"no current metrics yet", cpu80, "", {"cpu", "-", "80%", -1, 80}},
      {"utilization shown beside a value target",
       R"({"type":"Resource","resource":{"name":"cpu","target":{"type":"AverageValue","averageValue":"0.5"}}})",
       cur45,
       {"cpu", "45%", "500m", 45, -1}},
      {"later status entry replaces earlier",
       cpu80,
       cur45 +
           R"(,{"type":"Resource","resource":{"name":"cpu","current":{"averageUtilization":91}}})",
       {"cpu", "91%", "80%", 91, 80}},
      {"zero current value is no reading",
       mem500,
       R"({"type":"Resource","resource":{"name":"memory","current":{"averageValue":"0"}}})",
       {"memory", "-", "500Mi", -1, -1}},
      {"target without utilization or value",
       R"({"type":"Resource","resource":{"name":"cpu","target":{"type":"Value","value":"2"}}})",
       cur45,
       {"cpu", "45%", "", 45, -1}},
      {"pods metric",
       R"({"type":"Pods","pods":{"metric":{"name":"rps"},"target":{"type":"AverageValue","averageValue":"10"}}})",
       "",
       {"pods", "", "", -1, -1}},
      {"container resource metric",
       R"({"type":"ContainerResource","containerResource":{"name":"cpu","container":"app","target":{"type":"Utilization","averageUtilization":60}}})",
       "",
       {"containerresource", "", "", -1, -1}},
  };
  for (const auto& c : cases) {
    // With no current metrics the member is left out altogether instead of being sent as an empty
    // array.
    const auto row =
        one(R"("metrics":[)" + c.specMetric + "]",
            c.currentMetrics.empty() ? "" : R"("currentMetrics":[)" + c.currentMetrics + "]");
    // The list is optional, so its presence is asserted before it is dereferenced; without metrics
    // in the spec there is no list at all.
    ASSERT_TRUE(row.metrics.has_value()) << c.what;
    ASSERT_EQ(row.metrics->size(), 1u) << c.what;
    const auto& m = (*row.metrics)[0];
    EXPECT_EQ(m.name, c.want.name) << c.what;
    EXPECT_EQ(m.current, c.want.current) << c.what;
    EXPECT_EQ(m.target, c.want.target) << c.what;
    EXPECT_EQ(m.currentPct, c.want.currentPct) << c.what;
    EXPECT_EQ(m.targetPct, c.want.targetPct) << c.what;
  }
}

TEST(HPARow, FullRowAndNulls) {
  // The last scaling was at 21:13:00, one hour and 20 seconds before the fixed clock, and the text
  // keeps only the largest unit: "1h".
  const auto row = one(
      R"("minReplicas":2,"metrics":[{"type":"Resource","resource":{"name":"cpu","target":{"type":"Utilization","averageUtilization":80}}}])",
      R"("lastScaleTime":"2023-11-14T21:13:00Z","currentMetrics":[{"type":"Resource","resource":{"name":"cpu","current":{"averageUtilization":45}}}],"conditions":[{"type":"AbleToScale","status":"True","lastTransitionTime":"2023-11-14T21:00:00Z","reason":"ReadyForNewScale","message":"recommended size matches <current> size"}])");
  json::Writer w;
  row.write(w);
  EXPECT_EQ(
      w.str(),
      R"({"namespace":"ns","name":"h","refKind":"Deployment","refName":"web","minReplicas":2,)"
      R"("maxReplicas":10,"currentReplicas":2,"desiredReplicas":3,)"
      R"("metrics":[{"name":"cpu","current":"45%","target":"80%","currentPct":45,"targetPct":80}],)"
      R"("conditions":[{"type":"AbleToScale","status":"True","reason":"ReadyForNewScale",)"
      R"("message":"recommended size matches \u003ccurrent\u003e size"}],"age":"2d","lastScale":"1h"})");

  // Absent minReplicas, no metrics, no conditions, never scaled.
  const auto bare = one("", "");
  json::Writer bw;
  bare.write(bw);
  // An absent minReplicas is written as 0, while absent metrics and conditions are null and not
  // []. A missing scale time gives an empty text.
  EXPECT_EQ(
      bw.str(),
      R"({"namespace":"ns","name":"h","refKind":"Deployment","refName":"web","minReplicas":0,)"
      R"("maxReplicas":10,"currentReplicas":2,"desiredReplicas":3,"metrics":null,)"
      R"("conditions":null,"age":"2d","lastScale":""})");
}

TEST(HPARows, SortedByNamespaceThenName) {
  // The input is in reverse order and has the name "a" in two namespaces, so sorting by name alone
  // could not guarantee the expected result.
  auto objs = kube::decodeHorizontalPodAutoscalerList(
      list({hpaJSON("x", "b", "", ""), hpaJSON("x", "a", "", ""), hpaJSON("w", "a", "", "")}));
  ASSERT_TRUE(objs.ok());
  const auto rows = cluster::buildHPARows(*objs, kNow);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].namespace_ + "/" + rows[0].name, "w/a");
  EXPECT_EQ(rows[1].namespace_ + "/" + rows[1].name, "x/a");
  EXPECT_EQ(rows[2].namespace_ + "/" + rows[2].name, "x/b");

  auto empty = kube::decodeHorizontalPodAutoscalerList(R"({"kind":"HorizontalPodAutoscalerList","items":[]})");
  ASSERT_TRUE(empty.ok());
  // No rows encode as an empty array, in contrast to the null used for absent lists inside a row.
  EXPECT_EQ(cluster::encodeHPAs(cluster::buildHPARows(*empty, kNow)), "[]");
  EXPECT_FALSE(kube::decodeHorizontalPodAutoscalerList("not json").ok());
}

TEST(HPARows, ListPathByNamespace) {
  struct Case {
    // Only the exact upper-case "ALL" is turned into the empty name. Lower-case "all" passes
    // through as the name of a namespace.
    std::string ns, want;
  } cases[] = {
      // "" lists every namespace (the list paths are checked with the API client).
      {"", ""},
      {"ALL", ""},
      {"all", "all"},
      {"team-a", "team-a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster::hpaNamespace(c.ns), c.want) << c.ns;
}
