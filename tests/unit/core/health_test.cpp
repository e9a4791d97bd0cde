/*
 * Checks the rules that reduce Kubernetes nodes and pods to a role, a readiness flag, a health
 * kind and container counts. Small builders make the objects, and each table row names an input
 * with its expected result, so a new rule usually needs just another row. The order of the checks
 * matters as much as the checks themselves, and several rows match two rules to pin down which one
 * wins.
 */
#include "core/health.h"

#include <gtest/gtest.h>

using namespace bf;

namespace {

// The node starts out ready, so a test about other conditions has to clear them first.
kube::Node node(const std::string& name,
                std::vector<std::pair<std::string, std::string>> labels = {}) {
  kube::Node n;
  n.meta.name = name;
  n.meta.labels = std::move(labels);
  kube::Condition ready;
  ready.type = "Ready";
  ready.status = "True";
  n.conditions = {ready};
  return n;
}

kube::ContainerStatus status(bool ready, int32_t restarts) {
  kube::ContainerStatus cs;
  cs.ready = ready;
  cs.restartCount = restarts;
  return cs;
}

}  // namespace

// One rule for every view (the Nodes table, the stats, the assistant's snapshot).
TEST(NodeHealth, Role) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> labels;
    std::string want;
  } cases[] = {
      {"control plane",
       {{"kubernetes.io/os", "linux"}, {"node-role.kubernetes.io/control-plane", ""}},
       "control-plane"},
      {"no role label", {{"kubernetes.io/os", "linux"}}, "worker"},
      {"bare prefix does not count", {{"node-role.kubernetes.io/", "x"}}, "worker"},
      {"value ignored", {{"node-role.kubernetes.io/infra", "false"}}, "infra"},
      {"prefix must lead the key", {{"x.node-role.kubernetes.io/gpu", ""}}, "worker"},
  };
  // The role is what follows the prefix in the label's key, so an empty remainder gives no role
  // and the node falls back to "worker".
  for (const auto& c : cases) EXPECT_EQ(core::nodeRole(node("n", c.labels)), c.want) << c.what;
}

TEST(NodeHealth, ReadinessIsTheFirstReadyCondition) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> conditions;  // type, status
    bool want;
  } cases[] = {
      {"ready", {{"MemoryPressure", "False"}, {"Ready", "True"}}, true},
      {"unknown", {{"Ready", "Unknown"}}, false},
      {"false", {{"Ready", "False"}}, false},
      {"no ready condition", {{"DiskPressure", "False"}}, false},
      {"first Ready condition decides", {{"Ready", "False"}, {"Ready", "True"}}, false},
  };
  for (const auto& c : cases) {
    auto n = node("n");
    n.conditions.clear();
    // This status hides the helper function of the same name inside the loop.
    for (const auto& [type, status] : c.conditions) {
      kube::Condition k;
      k.type = type;
      k.status = status;
      n.conditions.push_back(k);
    }
    EXPECT_EQ(core::nodeReady(n), c.want) << c.what;
  }
}

TEST(PodHealth, KindFromPhaseMessageAndReadiness) {
  struct Case {
    const char* phase;
    const char* message;
    bool ready;
    const char* want;
  } cases[] = {
      {"Succeeded", "Completed", true, "done"},
      {"Pending", "ErrImagePull", false, "pending"},  // pending wins over the words
      {"Failed", "", false, "error"},
      {"Running", "CrashLoopBackOff: back-off 5m0s", false, "error"},
      {"Running", "FailedMount: secret missing", false, "error"},
      {"Running", "OK", true, "ok"},
      {"Running", "Running", false, "warn"},
      {"Unknown", "Unknown", false, "warn"},
  };
  // Phase is weighed before message: ErrImagePull in a Pending pod stays "pending", while error
  // words in a Running pod give "error". A Running pod that is not ready and has no such words is
  // only "warn".
  for (const auto& c : cases) {
    EXPECT_EQ(core::healthKindName(core::podHealthKind(c.phase, c.message, c.ready)), c.want)
        << c.phase << " " << c.message;
  }
}

TEST(PodHealth, CountsWrapInsteadOfOverflowing) {
  kube::Pod p;
  p.phase = "Running";
  // The restart sum passes the int32_t limit: 2147483647 + 1 must come out as -2147483648. Plain
  // signed addition would be undefined behaviour here, so the sum needs wrapping arithmetic.
  p.containerStatuses = {status(true, INT32_MAX), status(false, 1)};
  const auto c = core::podCounts(p);
  EXPECT_EQ(c.ready, 1);
  EXPECT_EQ(c.total, 2);
  EXPECT_EQ(c.restarts, INT32_MIN);
}
