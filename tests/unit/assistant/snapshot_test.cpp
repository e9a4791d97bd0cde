/*
 * Pins the plain-text cluster snapshot, section by section, down to its line breaks. Small
 * builders make pods, container statuses and nodes; the section functions take either a list or an
 * Error and return text in both cases, so a failed API call becomes a line or an empty value in
 * the snapshot and does not abort it. podHealth is tested first because its problem flag, reason
 * and restart count are what the problem-pod lines show. podSnapshot comes last and takes log
 * sections that are already text.
 */
#include "assistant/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/strings.h"

namespace bf::assistant {
namespace {

// The parse result is dereferenced unchecked, so pass only valid quantities.
kube::Quantity q(const char* s) { return *kube::Quantity::parse(s); }

// An empty reason means that state is absent, not present without a reason. exitCode is stored
// only when a terminated reason is given.
kube::ContainerStatus status(bool ready, int restarts, const char* waiting = "",
                             const char* terminated = "", int exitCode = 0) {
  kube::ContainerStatus cs;
  cs.ready = ready;
  cs.restartCount = restarts;
  if (*waiting) {
    cs.waiting.present = true;
    cs.waiting.reason = waiting;
  }
  if (*terminated) {
    cs.terminated.present = true;
    cs.terminated.reason = terminated;
    cs.terminated.exitCode = exitCode;
  }
  return cs;
}

kube::Pod pod(const std::string& ns, const std::string& name, const std::string& phase,
              std::vector<kube::ContainerStatus> statuses = {}) {
  kube::Pod p;
  p.meta.namespace_ = ns;
  p.meta.name = name;
  p.phase = phase;
  p.containerStatuses = std::move(statuses);
  return p;
}

// Both quantities become allocatable capacity, which is the denominator in the usage lines. A node
// that is not ready gets "Unknown" and not "False", so anything but "True" has to read as
// NotReady.
kube::Node node(const std::string& name, bool ready, const char* cpu, const char* mem,
                std::vector<std::pair<std::string, std::string>> labels = {}) {
  kube::Node n;
  n.meta.name = name;
  n.meta.labels = std::move(labels);
  n.allocatable.items = {{"cpu", q(cpu)}, {"memory", q(mem)}};
  // The readiness rule is core/health's (the first Ready condition decides).
  n.conditions = {{"MemoryPressure", "False", "", "", 0},
                  {"Ready", ready ? "True" : "Unknown", "", "", 0}};
  return n;
}

TEST(PodHealth, ProblemRules) {
  struct Case {
    const char* what;
    kube::Pod pod;
    bool problem;
    std::string reason;
    int restarts;
  };
  // A pod in phase Running is a problem when a container is not ready or restarts reach 3; 2
  // restarts with all containers ready is fine. Succeeded overrides both, even with 10 restarts.
  // Restarts are still reported for pods that are not problems.
  const Case cases[] = {
      {"running, one of two ready", pod("a", "p", "Running", {status(true, 0), status(false, 0)}),
       true, "", 0},
      {"succeeded never counts", pod("a", "p", "Succeeded", {status(false, 10)}), false, "", 10},
      {"three restarts", pod("a", "p", "Running", {status(true, 3)}), true, "", 3},
      {"two restarts, healthy", pod("a", "p", "Running", {status(true, 2)}), false, "", 2},
      {"last reason wins: completed with 0 is no reason",
       pod("a", "p", "Running",
           {status(false, 0, "CrashLoopBackOff"), status(false, 0, "", "Completed", 0)}),
       true, "CrashLoopBackOff", 0},
      {"last reason wins: error exit",
       pod("a", "p", "Running",
           {status(false, 0, "CrashLoopBackOff"), status(false, 0, "", "Error", 1)}),
       true, "Error", 0},
      {"unknown phase alone", pod("a", "p", "Unknown"), false, "", 0},
      {"pending", pod("a", "p", "Pending"), true, "", 0},
      {"failed", pod("a", "p", "Failed"), true, "", 0},
  };
  for (const auto& c : cases) {
    auto h = podHealth(c.pod);
    EXPECT_EQ(h.isProblem, c.problem) << c.what;
    EXPECT_EQ(h.reason, c.reason) << c.what;
    EXPECT_EQ(h.restarts, c.restarts) << c.what;
  }
}

TEST(PodSection, CountsNamespacesAndProblems) {
  std::vector<kube::Pod> pods = {
      pod("a", "run", "Running", {status(true, 0)}),
      pod("a", "half", "Running", {status(true, 0), status(false, 0)}),
      pod("b", "odd", "Unknown"),
      pod("b", "done", "Succeeded", {status(false, 10)}),
      pod("c", "crash", "Running", {status(false, 7, "CrashLoopBackOff")}),
      pod("c", "wait", "", {}),
  };
  // Unknown=2 counts both b/odd and c/wait, whose phase is empty, and neither is listed as a
  // problem. Problem pods are ordered by restarts, so c/crash with 7 comes before a/half with 0.
  // With no container reason the line shows the phase, hence "a/half: Running".
  EXPECT_EQ(podSection(pods),
            "\nPods: 6 total (Running=3, Pending=0, Failed=0, Succeeded=1, Unknown=2)\n"
            "Namespaces (by pod count): a=2, b=2, c=2\n"
            "\nProblem pods:\n"
            "- c/crash: CrashLoopBackOff (restarts=7)\n"
            "- a/half: Running (restarts=0)\n");
  EXPECT_EQ(podSection(std::vector<kube::Pod>{}),
            "\nPods: 0 total (Running=0, Pending=0, Failed=0, Succeeded=0, Unknown=0)\n"
            "Namespaces (by pod count): \n\nNo problem pods detected.\n");
  // An error replaces the whole section, counts included.
  EXPECT_EQ(podSection(Error("boom")), "(unable to list pods: boom)\n");
}

TEST(PodSection, NamespaceAndProblemLimits) {
  // Builds one healthy pod per namespace and returns just the "Namespaces" line. Starting at 100
  // keeps the names the same width, so text order and number order agree and ns114 is the
  // fifteenth.
  auto nsLine = [](int namespaces) {
    std::vector<kube::Pod> pods;
    for (int i = 0; i < namespaces; i++) {
      pods.push_back(pod("ns" + std::to_string(100 + i), "p", "Running", {status(true, 0)}));
    }
    std::string s = podSection(pods);
    size_t at = s.find("Namespaces");
    return s.substr(at, s.find('\n', at) - at);
  };
  // Fifteen namespaces fit without a suffix; the sixteenth is the first to be folded into "+1
  // more".
  EXPECT_TRUE(endsWith(nsLine(15), "ns114=1")) << nsLine(15);
  EXPECT_TRUE(endsWith(nsLine(16), "ns114=1, ... (+1 more)")) << nsLine(16);

  std::vector<kube::Pod> pods;
  for (int i = 0; i < 25; i++) {
    pods.push_back(pod("x", "p" + std::to_string(i), "Pending", {status(false, i)}));
  }
  std::string s = podSection(pods);
  // 14 is the length of "Problem pods:\n", so the count below starts at the first pod line.
  const std::string problems = s.substr(s.find("Problem pods:\n") + 14);
  // 20 pod lines plus the "+5 more" line make 21 newlines for 25 pending pods.
  EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 21);
  EXPECT_TRUE(startsWith(problems, "- x/p24: Pending (restarts=24)\n"));
  EXPECT_TRUE(endsWith(problems, "(+5 more problem pods not shown)\n"));
}

TEST(NodeSection, UsageRolesAndFailures) {
  // The role is the part of the label key after the slash; the label's value is empty and plays no
  // part. w-1 has nothing after the slash and is shown as worker.
  std::vector<kube::Node> nodes = {
      node("cp-1", true, "2", "4Gi", {{"node-role.kubernetes.io/control-plane", ""}}),
      node("w-1", false, "2", "4Gi", {{"node-role.kubernetes.io/", ""}}),
  };
  kube::NodeMetrics used;
  used.meta.name = "cp-1";
  used.usage.items = {{"cpu", q("500m")}, {"memory", q("1536Mi")}};
  kube::NodeMetrics stranger;  // not in the node list: never counted
  stranger.meta.name = "gone";
  stranger.usage.items = {{"cpu", q("9")}, {"memory", q("9Gi")}};
  // Capacity sums both nodes, ready or not: 2 + 2 cores are 4000m and 4Gi + 4Gi are 8192Mi.
  // Percentages are rounded, not cut: 1536/8192 is 18.75% and prints as 19%, while 500/4000 is
  // exactly 12.5% and prints as 12%.
  EXPECT_EQ(nodeSection(nodes, std::vector<kube::NodeMetrics>{used, stranger}),
            "Nodes: 2 total (1 Ready, 1 NotReady)\n"
            "Cluster CPU: 500m / 4000m (12% used)\n"
            "Cluster Memory: 1536Mi / 8192Mi (19% used)\n"
            "- cp-1 [control-plane] Ready\n"
            "- w-1 [worker] NotReady\n");
  // No metrics API: usage is zero, without a message.
  EXPECT_EQ(nodeSection(nodes, Error("the server could not find the requested resource")),
            "Nodes: 2 total (1 Ready, 1 NotReady)\n"
            "Cluster CPU: 0m / 4000m (0% used)\n"
            "Cluster Memory: 0Mi / 8192Mi (0% used)\n"
            "- cp-1 [control-plane] Ready\n"
            "- w-1 [worker] NotReady\n");
  // When both calls fail, the node error is the one reported.
  EXPECT_EQ(nodeSection(Error("forbidden"), Error("x")), "(unable to list nodes: forbidden)\n");
  // With no nodes the usage lines are left out, as there is no capacity to divide by.
  EXPECT_EQ(nodeSection(std::vector<kube::Node>{}, std::vector<kube::NodeMetrics>{}),
            "Nodes: 0 total (0 Ready, 0 NotReady)\n");
}

TEST(LogSection, Forms) {
  // Any run of trailing newlines becomes one, and a log of nothing but whitespace counts as no
  // output.
  EXPECT_EQ(logSection(std::string("a\nb\n\n\n")), "a\nb\n");
  EXPECT_EQ(logSection(std::string("")), "(no log output)\n");
  EXPECT_EQ(logSection(std::string("\n  \n\t\n")), "(no log output)\n");
  EXPECT_EQ(logSection(Error("previous terminated container \"c\" in pod \"p\" not found")),
            "(unable to fetch logs: previous terminated container \"c\" in pod \"p\" not "
            "found)\n");
  // Lines and bytes are both capped, so 120 very long lines still cannot exceed 12000 bytes. The
  // flag passed in only adds previous=true.
  EXPECT_EQ(kube::podLogQuery(snapshotLogOptions(false)),
            "tailLines=120&limitBytes=12000&timestamps=true");
  EXPECT_EQ(kube::podLogQuery(snapshotLogOptions(true)),
            "tailLines=120&limitBytes=12000&timestamps=true&previous=true");
}

TEST(PodSnapshot, SectionsFollowRestarts) {
  kube::Pod p = pod("shop", "api", "Running", {status(true, 0), status(false, 0)});
  p.nodeName = "w-1";
  p.podIP = "10.0.0.7";
  p.meta.creationTimestamp = 1000;
  kube::Event e;
  e.type = "Warning";
  e.reason = "BackOff";
  e.message = "  restarting  \n";
  const std::string head =
      "Pod: shop/api\nStatus: Running\nReady: 1/2\nRestarts: 0\nNode: w-1\nIP: 10.0.0.7\nAge: 2h\n";
  // No container has restarted, so the previous log "P\n" is left out although it was passed. The
  // age drops the odd 30 seconds: 7230 s prints as 2h. The event message is trimmed to stay on one
  // line.
  EXPECT_EQ(podSnapshot(p, std::vector<kube::Event>{e}, "L\n", "P\n", 1000 + 2 * 3600 + 30),
            head +
                "\nRecent events:\n- [Warning] BackOff: restarting\n"
                "\nRecent logs (current container, last ~120 lines):\nL\n");
  // One restart in any container is enough to bring in the previous log section.
  p.containerStatuses[1].restartCount = 1;
  std::string s = podSnapshot(p, Error("forbidden"), "L\n", "(unable to fetch logs: gone)\n",
                              1000 + 2 * 3600 + 30);
  EXPECT_NE(s.find("Restarts: 1\n"), std::string::npos);
  // A failed event call reads the same as having no events; the error text is not shown here.
  EXPECT_NE(s.find("\nRecent events:\n(none)\n"), std::string::npos);
  EXPECT_TRUE(endsWith(s,
                       "L\n\nPrevious container logs (before the last restart):\n"
                       "(unable to fetch logs: gone)\n"));
}

}  // namespace
}  // namespace bf::assistant
