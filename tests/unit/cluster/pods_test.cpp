/*
 * Covers the pod table from single cells to the full JSON answer. Small helpers make pods and
 * container states, build turns a pod into a row at a fixed time, and the tests check message,
 * readiness, resource sums, usage and owner. Events are then laid over finished rows, which are
 * sorted and encoded. The last test runs this row path and the direct path from cached facts on
 * the same input and demands identical text.
 */
#include "cluster/pods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/base/duration.h"

using namespace bf;
using cluster::PodRow;

namespace {

// Dereferences the parse result unchecked, so a malformed literal here breaks the test itself and
// is not reported as a failed expectation.
kube::Quantity q(const char* s) { return *kube::Quantity::parse(s); }

// Nanoseconds, as the row builder expects. Creation times are in seconds, hence the division in
// the helper below.
const int64_t kNow = 1'700'000'000LL * 1'000'000'000LL;

kube::Pod pod(const std::string& ns, const std::string& name, const std::string& phase) {
  kube::Pod p;
  p.meta.namespace_ = ns;
  p.meta.name = name;
  p.meta.creationTimestamp = kNow / 1'000'000'000LL - 3600 * 30;  // 30h old
  p.phase = phase;
  return p;
}

// The present flag is what marks the running state as the current one. Readiness is separate, so a
// container can be running and not ready.
kube::ContainerStatus running(const std::string& name, bool ready, int restarts = 0) {
  kube::ContainerStatus cs;
  cs.name = name;
  cs.ready = ready;
  cs.restartCount = restarts;
  cs.running.present = true;
  return cs;
}

kube::ContainerStatus waiting(const std::string& name, const std::string& reason,
                              const std::string& msg = {}) {
  kube::ContainerStatus cs;
  cs.name = name;
  // The members are present, reason, message and exit code. The code is 0 here because a waiting
  // container has not exited.
  cs.waiting = {true, reason, msg, 0};
  return cs;
}

kube::ContainerStatus terminated(const std::string& name, const std::string& reason, int code) {
  kube::ContainerStatus cs;
  cs.name = name;
  cs.terminated = {true, reason, "", code};
  return cs;
}

// With the default arguments there is no Job listing and no metrics, so a Job owner stays a Job
// and the usage cells read as a dash.
PodRow build(const kube::Pod& p, const cluster::JobOwners& owners = {},
             const cluster::UsageByPod& usage = {}) {
  return cluster::buildPodRow(p, owners, usage, kNow);
}

}  // namespace

// A waiting or terminated container with a reason sets the message, and a later one replaces it.
// Running containers and waiting ones without a reason leave it alone, so order matters just among
// those that yield something. Without a candidate the phase decides: Running becomes OK when the
// ready count equals the total, Succeeded becomes Completed, and other phases are shown as they
// are.
TEST(PodRow, ReasonFromContainerStates) {
  // The text is 242 characters long, well past the limit. It is cut to 137 characters plus three
  // dots, 140 in all, and the reason in front is not counted. The second line is dropped before
  // the cut.
  std::string longMsg = "back-off 5m0s restarting failed container " + std::string(200, 'z');
  struct Case {
    const char* what;
    std::vector<kube::ContainerStatus> statuses;
    std::string phase, want;
  } cases[] = {
      {"crashloop with message", {waiting("a", "CrashLoopBackOff", longMsg + "\nsecond")},
       "Running", "CrashLoopBackOff: " + longMsg.substr(0, 137) + "..."},
      {"killed", {terminated("a", "Error", 137)}, "Running", "Error (137)"},
      {"completed exit 0", {terminated("a", "Completed", 0)}, "Succeeded", "Completed"},
      {"failing then healthy", {waiting("a", "ImagePullBackOff"), running("b", true)},
       "Pending", "ImagePullBackOff"},
      {"healthy then failing", {running("a", true), waiting("b", "ImagePullBackOff")},
       "Pending", "ImagePullBackOff"},
      {"last yielding container wins", {waiting("a", "ErrImagePull"), waiting("b", "CreateContainerConfigError")},
       "Pending", "CreateContainerConfigError"},
      {"waiting without reason keeps candidate", {terminated("a", "OOMKilled", 137), waiting("b", "")},
       "Running", "OOMKilled (137)"},
      {"one of two ready", {running("a", true), running("b", false)}, "Running", "Running"},
      {"all ready", {running("a", true), running("b", true)}, "Running", "OK"},
      {"succeeded without reasons", {}, "Succeeded", "Completed"},
      {"failed without reasons", {}, "Failed", "Failed"},
      {"no phase", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto p = pod("ns", "p", c.phase);
    p.containerStatuses = c.statuses;
    // The non-zero exit code is part of the expected text, as in Error (137), while exit code 0
    // adds nothing to Completed.
    EXPECT_EQ(build(p).message, c.want) << c.what;
  }
}

// The cell's message is cut to one short line; the row also carries the whole text for
// the tooltip, and only when the cut lost something.
TEST(PodRow, WholeMessageForTheTooltip) {
  std::string longMsg = "back-off 5m0s restarting failed container " + std::string(200, 'z');
  auto crash = pod("ns", "p", "Running");
  // Outer blanks and the final newline are to be trimmed, but the newline between the two lines
  // must survive, since the tooltip can show several lines.
  crash.containerStatuses = {waiting("a", "CrashLoopBackOff", "  " + longMsg + "\nsecond\n")};
  EXPECT_EQ(build(crash).messageFull, "CrashLoopBackOff: " + longMsg + "\nsecond");
  auto huge = pod("ns", "p", "Running");
  huge.containerStatuses = {waiting("a", "CrashLoopBackOff", std::string(10000, 'y'))};
  // The full text has its own limit of 4096 characters for the message, again without counting the
  // reason, and is cut with no dots.
  EXPECT_EQ(build(huge).messageFull, "CrashLoopBackOff: " + std::string(4096, 'y'));
  auto shortOne = pod("ns", "p", "Running");
  shortOne.containerStatuses = {waiting("a", "CrashLoopBackOff", "back-off 10s")};
  // Nothing was lost from the short message, so an empty string avoids sending the same text
  // twice.
  EXPECT_EQ(build(shortOne).messageFull, "");
  EXPECT_EQ(build(pod("ns", "p", "Running")).messageFull, "");
}

TEST(PodRow, UnschedulablePendingPod) {
  auto p = pod("ns", "p", "Pending");
  // This condition is also False but is not about scheduling, so it must not supply the message
  // even though it stands first.
  p.conditions.push_back({"Initialized", "False", "Other", "", 0});
  // With no container statuses, this condition is the source of the message. The cell keeps the
  // first line and messageFull keeps both, because the line cut lost something.
  p.conditions.push_back({"PodScheduled", "False", "Unschedulable",
                          "0/3 nodes are available: 3 Insufficient cpu.\nmore detail", 0});
  auto row = build(p);
  EXPECT_EQ(row.message, "Unschedulable: 0/3 nodes are available: 3 Insufficient cpu.");
  EXPECT_EQ(row.messageFull,
            "Unschedulable: 0/3 nodes are available: 3 Insufficient cpu.\nmore detail");
  EXPECT_EQ(row.ready, "0/0");
  EXPECT_FALSE(row.isReady);
  // A Running pod with no statuses counts 0 == 0 as "OK" but is not ready.
  auto r2 = build(pod("ns", "q", "Running"));
  EXPECT_EQ(r2.message, "OK");
  // Readiness needs more than equal counts, otherwise a pod whose containers have not been
  // reported yet would look healthy.
  EXPECT_FALSE(r2.isReady);
}

TEST(PodRow, ReadinessRestartsAndSums) {
  auto p = pod("ns", "web-1", "Running");
  p.nodeName = "node-a";
  p.podIP = "10.0.0.7";
  kube::Container a, b, init;
  a.name = "app";
  // This container sets limits and the sidecar sets none, so the limit sums equal these values
  // alone: one core is 1000 millicores and 1.5Mi is 1572864 bytes.
  a.requests.items = {{"cpu", q("250m")}, {"memory", q("128Mi")}};
  a.limits.items = {{"cpu", q("1")}, {"memory", q("1.5Mi")}};
  b.name = "sidecar";
  b.requests.items = {{"cpu", q("250u")}};
  init.name = "init";
  // Large on purpose. If init containers entered the sum, the CPU request would be 5251 instead of
  // 251.
  init.requests.items = {{"cpu", q("5")}};
  p.containers = {a, b};
  p.initContainers = {init};
  // One of two is ready, giving 1/2, while the restart counts add up across both, 2 + 3 = 5.
  p.containerStatuses = {running("app", true, 2), running("sidecar", false, 3)};
  auto row = build(p);
  EXPECT_EQ(row.ready, "1/2");
  EXPECT_FALSE(row.isReady);
  EXPECT_EQ(row.restarts, 5);
  // The init container is absent from the list too, and the order is that of the pod.
  EXPECT_EQ(row.containers, (std::vector<std::string>{"app", "sidecar"}));
  EXPECT_EQ(row.cpuRequest, 251);  // 250u rounds up to one millicore
  EXPECT_EQ(row.memRequest, 134217728);
  EXPECT_EQ(row.cpuLimit, 1000);
  EXPECT_EQ(row.memLimit, 1572864);
  EXPECT_EQ(row.age, "1d");
  // Created ahead of our clock (skew): the youngest age, never a negative one.
  for (int64_t ahead : {1LL, 596LL, 3LL * 86400}) {
    auto skewed = p;
    skewed.meta.creationTimestamp = kNow / 1'000'000'000LL + ahead;
    EXPECT_EQ(build(skewed).age, "0s") << ahead;
  }
  // A dash says that no measurement exists, which a plain 0 could not. The raw numbers stay 0 so
  // they remain numeric.
  EXPECT_EQ(row.cpuUsage, "-");
  EXPECT_EQ(row.memUsage, "-");
  EXPECT_EQ(row.rawCpu, 0);
  EXPECT_EQ(row.ownerKind, "");
}

TEST(PodRow, UsageFromMetrics) {
  kube::PodMetrics m;
  // Metrics are matched to a pod by namespace and name, so these two must equal those of the pod
  // built below.
  m.meta.namespace_ = "ns";
  m.meta.name = "p";
  m.containers = {{"a", {{{"cpu", q("1500u")}, {"memory", q("1Mi")}}}},
                  {"b", {{{"cpu", q("3m")}, {"memory", q("512Ki")}}}}};
  auto usage = cluster::podUsage({m});
  auto row = build(pod("ns", "p", "Running"), {}, usage);
  EXPECT_EQ(row.rawCpu, 5);  // 1.5m + 3m = 4.5m, ceiling 5
  EXPECT_EQ(row.cpuUsage, "5m");
  // 1 MiB plus 512 KiB is 1048576 + 524288 bytes. The raw value keeps the exact sum, while the
  // text cell beneath shows whole units.
  EXPECT_EQ(row.rawMem, 1572864);
  EXPECT_EQ(row.memUsage, "1Mi");  // 1.5 MiB truncates
}

// Ownership is followed one step further than the pod's own reference: the pod names a Job, the
// map from jobOwners knows that Job's controller, and the row shows the CronJob. The lookup
// depends on the Job listing having been read.
TEST(PodRow, OwnerThroughJobToCronJob) {
  auto p = pod("batch", "report-123-xyz", "Succeeded");
  p.meta.ownerReferences = {{"Job", "report-123", "batch/v1", true}};
  kube::Job j;
  j.meta.namespace_ = "batch";
  j.meta.name = "report-123";
  j.meta.ownerReferences = {{"CronJob", "report", "batch/v1", true}};
  auto owners = cluster::jobOwners({j});
  auto row = build(p, owners);
  EXPECT_EQ(row.ownerKind, "CronJob");
  EXPECT_EQ(row.ownerName, "report");
  // A Succeeded pod counts as ready although it has no container statuses, unlike a Running pod in
  // the same position.
  EXPECT_TRUE(row.isReady);
  // Without the Job listing the pod keeps its Job.
  row = build(p);
  EXPECT_EQ(row.ownerKind, "Job");
  EXPECT_EQ(row.ownerName, "report-123");
  // A non-controller reference is not an owner; a ReplicaSet stays a ReplicaSet.
  auto q2 = pod("ns", "x", "Running");
  q2.meta.ownerReferences = {{"Node", "n1", "v1", false}, {"ReplicaSet", "web-5d8f", "apps/v1", true}};
  row = build(q2, owners);
  EXPECT_EQ(row.ownerKind, "ReplicaSet");
  EXPECT_EQ(row.ownerName, "web-5d8f");
}

// Rows are built first and events applied afterwards, so an event can replace a message already
// chosen. Failed and Pending rows take the latest matching event, while a healthy Running row
// keeps its own.
TEST(PodRow, EventOverlay) {
  auto failed = pod("ns", "f", "Failed");
  auto pending = pod("ns", "p", "Pending");
  auto ok = pod("ns", "ok", "Running");
  // The positions matter: the expectations at the end address these rows by index, and the overlay
  // changes them in place without reordering.
  std::vector<PodRow> rows = {build(failed), build(pending), build(ok), build(pod("ns", "u", "Unknown"))};
  auto ev = [](const std::string& name, const std::string& reason, const std::string& msg,
               int64_t ts, const std::string& kind = "Pod") {
    // Both timestamp forms are filled from the same second, so they cannot disagree about which
    // event is newer.
    kube::Event e;
    e.involvedObject.kind = kind;
    e.involvedObject.namespace_ = "ns";
    e.involvedObject.name = name;
    e.reason = reason;
    e.message = msg;
    e.lastTimestamp = ts;
    e.lastTimestampNanos = ts * 1'000'000'000LL;
    e.type = "Warning";
    return e;
  };
  std::vector<kube::Event> events = {
      ev("f", "Evicted", "old", 100),
      ev("f", "OOMKilling", "Memory cgroup out of memory\nmore", 200),
      ev("f", "Later-same-stamp", "ignored", 200),
      ev("p", "FailedScheduling", "", 50),
      ev("ok", "BackOff", "should not apply", 300),
      ev("u", "NodeLost", "x", 10, "Node"),
  };
  // For f, stamp 200 beats 100, and of the two events at 200 the one seen first is kept. The event
  // for p has no message, so its reason stands alone without a colon. The event for u concerns a
  // Node and does not match the pod of that name.
  cluster::applyEventOverlay(rows, events);
  EXPECT_EQ(rows[0].message, "OOMKilling: Memory cgroup out of memory");
  EXPECT_EQ(rows[1].message, "FailedScheduling");
  EXPECT_EQ(rows[2].message, "OK");
  EXPECT_EQ(rows[3].message, "Unknown");
}

TEST(PodRow, SortAndEncode) {
  std::vector<PodRow> rows = {build(pod("b", "a", "Running")), build(pod("a", "b", "Running")),
                              build(pod("a", "B", "Running"))};
  cluster::sortPodRows(rows);
  // Names compare by byte value, so capital B comes before b. Both are in namespace a and precede
  // the pod in namespace b whatever its name.
  EXPECT_EQ(rows[0].name, "B");
  EXPECT_EQ(rows[1].name, "b");
  EXPECT_EQ(rows[2].namespace_, "b");
  auto p = pod("n<s>", "p&q", "Running");
  std::string json = cluster::encodePodRows({build(p)});
  // The full text pins member order as well as values. Here message is OK but health is warn,
  // because the pod has no ready container.
  EXPECT_EQ(json,
            "[{\"namespace\":\"n\\u003cs\\u003e\",\"name\":\"p\\u0026q\",\"ready\":\"0/0\","
            "\"status\":\"Running\",\"restarts\":0,\"cpuUsage\":\"-\",\"memUsage\":\"-\","
            "\"rawCpu\":0,\"rawMem\":0,\"nodeName\":\"\",\"podIP\":\"\",\"isReady\":false,"
            "\"message\":\"OK\",\"age\":\"1d\",\"containers\":[],\"cpuRequest\":0,"
            "\"cpuLimit\":0,\"memRequest\":0,\"memLimit\":0,\"ownerKind\":\"\","
            "\"ownerName\":\"\",\"messageFull\":\"\",\"health\":\"warn\"}]");
  EXPECT_EQ(cluster::encodePodRows({}), "[]");
}

// The live cache writes its answer straight from the pods' facts; it must say what
// building, overlaying, sorting and encoding the rows says.
TEST(PodAnswer, FromFactsMatchesTheRows) {
  auto crash = pod("apps", "web-1", "Running");
  crash.nodeName = "node-a";
  crash.podIP = "10.0.0.7";
  kube::Container app, side;
  app.name = "app";
  app.requests.items = {{"cpu", q("250m")}, {"memory", q("128Mi")}};
  side.name = "log<shipper>";
  crash.containers = {app, side};
  // The waiting message has a line break and is over the length limit, so both the shortened cell
  // and messageFull are filled. The second container needs escaping in its name.
  crash.containerStatuses = {
      waiting("app", "CrashLoopBackOff", "back-off 5m0s\nrestarting " + std::string(300, 'x')),
      running("log<shipper>", true, 4)};
  crash.meta.ownerReferences = {{"ReplicaSet", "web-5d8f", "apps/v1", true}};
  auto job = pod("batch", "report-1-abc", "Succeeded");
  job.meta.ownerReferences = {{"Job", "report-1", "batch/v1", true}};
  auto failed = pod("batch", "evicted", "Failed");  // overlaid by its latest event
  auto unknown = pod("batch", "lost", "Unknown");   // no event: keeps its phase
  auto pending = pod("apps", "queued", "Pending");  // event without a reason: kept
  std::vector<kube::Pod> pods = {crash, job, failed, unknown, pending};

  kube::Job j;
  j.meta.namespace_ = "batch";
  j.meta.name = "report-1";
  j.meta.ownerReferences = {{"CronJob", "report", "batch/v1", true}};
  const auto owners = cluster::jobOwners({j});
  kube::PodMetrics m;
  m.meta.namespace_ = "apps";
  m.meta.name = "web-1";
  m.containers = {{"app", {{{"cpu", q("1500u")}, {"memory", q("3Mi")}}}}};
  const auto usage = cluster::podUsage({m});
  // The timestamp is given in nanoseconds and the seconds member keeps its default, so in this
  // test the order of events is told by the nanosecond value.
  auto event = [](const std::string& name, const std::string& reason, const std::string& msg,
                  int64_t ts) {
    kube::Event e;
    e.involvedObject = {"Pod", "batch", name};
    e.reason = reason;
    e.message = msg;
    e.lastTimestampNanos = ts;
    return e;
  };
  std::vector<kube::Event> events = {event("evicted", "Evicted", "low on memory\nmore", 2),
                                     event("evicted", "Older", "x", 1),
                                     event("queued", "", "no reason", 3)};
  // The helper puts events in namespace batch, but the queued pod lives in apps. Without this line
  // the event would miss its pod and the case of an event without a reason would go untested.
  events[2].involvedObject.namespace_ = "apps";

  // These steps define the expected answer. The overlay has to run before encoding, and sorting
  // makes the result independent of the order in which the pods were listed.
  std::vector<PodRow> rows;
  for (const auto& p : pods) rows.push_back(cluster::buildPodRow(p, owners, usage, kNow));
  cluster::applyEventOverlay(rows, events);
  cluster::sortPodRows(rows);
  const std::string want = cluster::encodePodRows(rows);

  // The cache holds the facts in namespace, name order.
  std::vector<std::shared_ptr<const core::PodFacts>> facts;
  for (const auto& p : pods)
    facts.push_back(std::make_shared<const core::PodFacts>(core::podFacts(p)));
  // Comparing the pair makes namespace decide first and name break ties, the same order that
  // sortPodRows gives the rows.
  std::sort(facts.begin(), facts.end(), [](const auto& a, const auto& b) {
    return std::pair(a->namespace_(), a->name()) < std::pair(b->namespace_(), b->name());
  });
  int eventReads = 0;
  // Passed as a function so that the answer can fetch events on demand. The counter is captured by
  // reference and shows how often that happened.
  auto liveEvents = [&] {
    eventReads++;
    cluster::LiveEvents out;
    for (const auto& e : events) out.push_back(std::make_shared<const kube::Event>(e));
    return out;
  };
  // A plain string comparison, so a difference in escaping, member order or rounding between the
  // two paths fails as well.
  EXPECT_EQ(cluster::encodePodAnswer(facts, owners, usage, liveEvents, kNow), want);
  // Several pods here can take an overlay, yet the events are fetched once for the whole answer
  // and not per pod.
  EXPECT_EQ(eventReads, 1);
  // Equality alone would hold if both paths missed the same thing, so two results are checked by
  // content: the owner reached through the Job and the overlaid message.
  EXPECT_NE(want.find("\"ownerKind\":\"CronJob\""), std::string::npos);
  EXPECT_NE(want.find("\"message\":\"Evicted: low on memory\""), std::string::npos);

  // Only rows that may be overlaid make it read the events.
  facts = {std::make_shared<const core::PodFacts>(core::podFacts(crash))};
  EXPECT_EQ(cluster::encodePodAnswer(facts, owners, usage, liveEvents, kNow, 10),
            cluster::encodePodRows({cluster::buildPodRow(crash, owners, usage, kNow)}));
  // Still 1 from the earlier call: the single Running pod gave no cause to fetch the events again.
  EXPECT_EQ(eventReads, 1);
  EXPECT_EQ(cluster::encodePodAnswer({}, owners, usage, liveEvents, kNow), "[]");
}
