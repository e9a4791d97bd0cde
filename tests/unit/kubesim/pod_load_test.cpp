#include "core/pod_load.h"

#include <gtest/gtest.h>

#include "core/api.h"
#include "core/container_metrics.h"
#include "platform/base/duration.h"
#include "platform/kube/quantity.h"

namespace bf::kubesim {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;  // ms

json::Value metrics(const char* name, const char* cpu) {
  return json::Object{
      {"kind", "PodMetrics"},
      {"apiVersion", "metrics.k8s.io/v1beta1"},
      {"metadata", json::Object{{"name", name}, {"namespace", "shop"}}},
      {"containers",
       json::Array{
           json::Object{{"name", "app"}, {"usage", json::Object{{"cpu", cpu}, {"memory", "1Mi"}}}},
           json::Object{{"name", "side"},
                        {"usage", json::Object{{"cpu", "5m"}, {"memory", "1Mi"}}}}}}};
}

// A steady rate settles at rate x cost, and the CPU falls back once the requests stop;
// other pods stay idle.
TEST(PodLoad, RisesWithTheRequestRateAndFallsBackAfter) {
  PodLoad load;
  EXPECT_FALSE(load.any());
  EXPECT_EQ(load.extraMilli("shop", "web", kT0), 0);
  // 200 requests a second for a minute, in 10-ms steps.
  int64_t t = kT0;
  for (int i = 0; i < 6000; i++, t += 10) load.served("shop", "web", t, 2);
  const int64_t busy = load.extraMilli("shop", "web", t);
  EXPECT_NEAR(busy, 200 * PodLoad::kCpuSecondsPerRequest * 1000, 10);  // 800m
  EXPECT_EQ(load.extraMilli("shop", "other", t), 0);
  EXPECT_EQ(load.extraMilli("default", "web", t), 0);
  EXPECT_DOUBLE_EQ(load.extraSeconds("shop", "web"), 12000 * PodLoad::kCpuSecondsPerRequest);
  // Going quiet: lower after a few seconds, back to idle in about half a minute.
  const int64_t later = load.extraMilli("shop", "web", t + 5000);
  EXPECT_LT(later, busy / 2);
  EXPECT_GT(later, 0);
  EXPECT_LE(load.extraMilli("shop", "web", t + 35'000), 1);
}

TEST(PodLoad, ExtraCpuGoesToTheFirstContainer) {
  auto v = withExtraCpu(metrics("web", "250m"), 800);
  EXPECT_EQ(v["containers"].asArray()[0]["usage"]["cpu"].asString(), "1050m");
  EXPECT_EQ(v["containers"].asArray()[1]["usage"]["cpu"].asString(), "5m");
  EXPECT_EQ(v["containers"].asArray()[0]["usage"]["memory"].asString(), "1Mi");
  EXPECT_EQ(
      withExtraCpu(metrics("web", "1"), 5)["containers"].asArray()[0]["usage"]["cpu"].asString(),
      "1005m");
  EXPECT_EQ(withExtraCpu(metrics("web", "250m"), 0).dump(), metrics("web", "250m").dump());
  json::Value empty = json::Object{{"kind", "PodMetrics"}, {"containers", json::Array{}}};
  EXPECT_EQ(withExtraCpu(empty, 100).dump(), empty.dump());
}

// What the API serves: the metrics API's usage and the container counters both carry the
// load of the pod that served the requests, and only its.
TEST(PodLoad, MetricsAndCountersCarryTheLoad) {
  ApiServer api(1, kT0 / 1000);
  ASSERT_TRUE(api.addObjects({metrics("web", "100m"), metrics("db", "100m")}));
  const ResourceInfo* res = findResource("metrics.k8s.io", "v1beta1", "pods");
  ASSERT_NE(res, nullptr);
  auto cpuOf = [&](const std::vector<EntryPtr>& items, const std::string& name) {
    for (const auto& e : items) {
      if (e->name == name) return e->parse()["containers"].asArray()[0]["usage"]["cpu"].asString();
    }
    return std::string("missing");
  };
  auto idle = api.withLoad(*res, api.store().list(*res, "shop"));
  EXPECT_EQ(cpuOf(idle, "web"), "100m");

  const int64_t now = nowUnixNanos() / 1'000'000;
  api.load().served("shop", "web", now, 500);
  auto busy = api.withLoad(*res, api.store().list(*res, "shop"));
  auto q = kube::Quantity::parse(cpuOf(busy, "web"));
  ASSERT_TRUE(q.ok()) << cpuOf(busy, "web");
  EXPECT_GT(q->milliValue(), 300);  // 500 requests over the last moment: ~400m above idle
  EXPECT_EQ(cpuOf(busy, "db"), "100m");
  // The store keeps the idle object.
  EXPECT_EQ(cpuOf(api.store().list(*res, "shop"), "web"), "100m");

  const std::string text = containerMetricsText(api.store(), kT0 / 1000, kT0, &api.load());
  EXPECT_NE(text.find("{namespace=\"shop\",pod=\"web\",container=\"app\"} 2 "), std::string::npos)
      << text;
  EXPECT_NE(text.find("{namespace=\"shop\",pod=\"web\",container=\"side\"} 0 "), std::string::npos)
      << text;
  EXPECT_NE(text.find("{namespace=\"shop\",pod=\"web\",container=\"\"} 2 "), std::string::npos)
      << text;
  EXPECT_NE(text.find("{namespace=\"shop\",pod=\"db\",container=\"\"} 0 "), std::string::npos)
      << text;
}

}  // namespace
}  // namespace bf::kubesim
