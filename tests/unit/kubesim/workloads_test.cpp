/*
 * Checks that a resource request above its limit is reported with the exact message, and that
 * valid objects give no problem. Each case is a JSON body to which the loop adds kind and
 * metadata. The kind is then looked up with findKind, and its entry goes to resourceLimitProblem
 * together with the object.
 */
#include "core/workloads.h"

#include <gtest/gtest.h>

namespace bf::kubesim {
namespace {

json::Value parse(const std::string& s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

TEST(ResourceLimits, RequestAboveLimitIsRefusedWhereverThePodSpecIs) {
  // Builds one container named app from two JSON objects, its requests and its limits.
  auto res = [](const char* req, const char* lim) {
    return std::string(R"({"name":"app","resources":{"requests":)") + req + R"(,"limits":)" + lim + "}}";
  };
  struct Case {
    std::string kind, body, want;
  };
  // Values are compared as quantities and quoted as written: 1167Mi exceeds 1Gi (1024Mi), and 600m
  // exceeds 0.5 (500m). The path in the message follows the kind, and the index counts containers
  // from 0, so the CronJob's second container is containers[1].
  const Case cases[] = {
      {"Deployment",
       R"({"spec":{"template":{"spec":{"containers":[)" + res(R"({"memory":"1167Mi"})", R"({"memory":"1Gi"})") +
           "]}}}}",
       R"(Deployment.apps "x" is invalid: spec.template.spec.containers[0].resources.requests: )"
       R"(Invalid value: "1167Mi": must be less than or equal to memory limit of 1Gi)"},
      {"CronJob",
       R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":{"containers":[{"name":"a"},)" +
           res(R"({"cpu":"1.5"})", R"({"cpu":"1"})") + "]}}}}}}",
       R"(CronJob.batch "x" is invalid: spec.jobTemplate.spec.template.spec.containers[1].resources.requests: )"
       R"(Invalid value: "1.5": must be less than or equal to cpu limit of 1)"},
      {"Pod", R"({"spec":{"initContainers":[)" + res(R"({"cpu":"600m"})", R"({"cpu":"0.5"})") + "]}}",
       R"(Pod "x" is invalid: spec.initContainers[0].resources.requests: Invalid value: "600m": )"
       R"(must be less than or equal to cpu limit of 0.5)"},
      // Equal values, other units, one side missing, a kind without pods: all fine.
      {"Deployment",
       R"({"spec":{"template":{"spec":{"containers":[)" + res(R"({"cpu":"1","memory":"1024Mi"})", R"({"cpu":"1000m","memory":"1Gi"})") +
           "]}}}}",
       ""},
      {"StatefulSet",
       R"({"spec":{"template":{"spec":{"containers":[)" + res(R"({"memory":"2Gi"})", R"({"cpu":"1"})") + "]}}}}",
       ""},
      {"ConfigMap", R"({"data":{"a":"b"}})", ""},
  };
  for (const auto& c : cases) {
    json::Value obj = parse(c.body);
    obj.mutableObject()["kind"] = c.kind;
    obj.mutableObject()["metadata"] = parse(R"({"name":"x"})");
    const ResourceInfo* r = findKind("", c.kind);
    ASSERT_NE(r, nullptr) << c.kind;
    // No problem is an empty optional, which value_or turns into the empty want of the valid
    // cases.
    EXPECT_EQ(resourceLimitProblem(*r, obj).value_or(""), c.want) << c.kind;
  }
}

}  // namespace
}  // namespace bf::kubesim
