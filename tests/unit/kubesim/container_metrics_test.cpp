/*
 * Puts one PodMetrics object into an ApiServer, renders its store as Prometheus text and compares
 * the answer character for character. The two helpers build the object, and the test picks
 * quantities whose products can be checked by hand. Line order, label escaping, number format and
 * timestamps are therefore all part of what is pinned here.
 */
#include "core/container_metrics.h"

#include <gtest/gtest.h>

#include "core/api.h"

namespace bf::kubesim {
namespace {

// The container array is taken by value and moved into the object, so a caller can pass a braced
// list.
json::Value podMetrics(const char* ns, const char* name, json::Array containers) {
  return json::Object{{"kind", "PodMetrics"},
                      {"apiVersion", "metrics.k8s.io/v1beta1"},
                      {"metadata", json::Object{{"name", name}, {"namespace", ns}}},
                      {"containers", json::Value(std::move(containers))}};
}

// Both amounts are Kubernetes quantity strings: "250m" is 0.25 of a core, "128Mi" is 134217728
// bytes.
json::Value container(const char* name, const char* cpu, const char* mem) {
  return json::Object{{"name", name}, {"usage", json::Object{{"cpu", cpu}, {"memory", mem}}}};
}

// Counters grow at the container's use since start-up; the pod's own total comes under an
// empty container name; label values are escaped.
TEST(ContainerMetrics, CountersGrowAtTheUseAndThePodTotalHasNoContainer) {
  ApiServer api(1, 1'700'000'000);
  auto added = api.addObjects({podMetrics("shop", "web-1", {container("app", "250m", "128Mi"),
                                                            container("side\"car", "1500u", "1Ki")})});
  ASSERT_TRUE(added) << added.error().text;
  // The start is in seconds and the current time in milliseconds, so 100 s have passed: 0.25 core
  // gives 25. The 0.2 for 1500u matches 2 whole millicores over 100 s; the exact product would be
  // 0.15. Memory ignores elapsed time, and the pod total is 134217728 + 1024.
  const std::string text = containerMetricsText(api.store(), 1'700'000'000, 1'700'000'100'000);
  EXPECT_EQ(text,
            "# HELP container_cpu_usage_seconds_total Cumulative cpu time consumed in seconds.\n"
            "# TYPE container_cpu_usage_seconds_total counter\n"
            "container_cpu_usage_seconds_total{namespace=\"shop\",pod=\"web-1\",container=\"app\"} 25 1700000100000\n"
            "container_cpu_usage_seconds_total{namespace=\"shop\",pod=\"web-1\",container=\"side\\\"car\"} 0.2 1700000100000\n"
            "container_cpu_usage_seconds_total{namespace=\"shop\",pod=\"web-1\",container=\"\"} 25.2 1700000100000\n"
            "# HELP container_memory_working_set_bytes Current working set in bytes.\n"
            "# TYPE container_memory_working_set_bytes gauge\n"
            "container_memory_working_set_bytes{namespace=\"shop\",pod=\"web-1\",container=\"app\"} 134217728 1700000100000\n"
            "container_memory_working_set_bytes{namespace=\"shop\",pod=\"web-1\",container=\"side\\\"car\"} 1024 1700000100000\n"
            "container_memory_working_set_bytes{namespace=\"shop\",pod=\"web-1\",container=\"\"} 134218752 1700000100000\n");
}

}  // namespace
}  // namespace bf::kubesim
