/*
 * Checks the sampling path from pod lists to the posted body on hand-built objects, with no
 * cluster and no clock. Small builders make pods, owner references, metrics and jobs; buildSamples
 * joins these into one sample per namespace and workload, and byKey indexes the result for lookup.
 * Around that, the tests pin the steps it relies on or feeds: naming a workload from its owner,
 * summing requests, encoding samples as JSON, reading settings and timing the next pass. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/health.h"
#include "rightsizing/sampler.h"

namespace bf::rightsizing {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only text that is a valid quantity.
kube::Quantity q(const char* s) { return *kube::Quantity::parse(s); }

// Each pair in containerRequests becomes one container, as CPU then memory. An empty string leaves
// that request out of the container instead of setting it to zero; a null pointer is not allowed,
// since the first character is read.
kube::Pod pod(const std::string& ns, const std::string& name, const std::string& phase,
              std::vector<kube::OwnerReference> owners = {},
              std::vector<std::pair<const char*, const char*>> containerRequests = {}) {
  kube::Pod p;
  p.meta.namespace_ = ns;
  p.meta.name = name;
  p.phase = phase;
  p.meta.ownerReferences = std::move(owners);
  for (auto [cpu, mem] : containerRequests) {
    kube::Container c;
    if (*cpu) c.requests.items.push_back({"cpu", q(cpu)});
    if (*mem) c.requests.items.push_back({"memory", q(mem)});
    p.containers.push_back(c);
  }
  return p;
}

// References are controllers unless ctl is false, which the tests use to check how plain
// references are ranked.
kube::OwnerReference owner(const std::string& kind, const std::string& name, bool ctl = true) {
  kube::OwnerReference r;
  r.kind = kind;
  r.name = name;
  r.controller = ctl;
  return r;
}

kube::PodMetrics use(const std::string& ns, const std::string& name, const char* cpu,
                     const char* mem) {
  kube::PodMetrics m;
  m.meta.namespace_ = ns;
  m.meta.name = name;
  kube::ContainerMetrics c;
  c.usage.items = {{"cpu", q(cpu)}, {"memory", q(mem)}};
  m.containers.push_back(c);
  return m;
}

kube::Job job(const std::string& ns, const std::string& name,
              std::vector<kube::OwnerReference> owners) {
  kube::Job j;
  j.meta.namespace_ = ns;
  j.meta.name = name;
  j.meta.ownerReferences = std::move(owners);
  return j;
}

// Samples sharing a key would collapse into the last one, so the size of the map is the number of
// distinct workloads. The order of the samples is lost here and has to be checked on the vector.
std::map<std::string, UsageSample> byKey(const std::vector<UsageSample>& v) {
  std::map<std::string, UsageSample> m;
  for (const auto& s : v) m[s.Namespace + "|" + s.Workload] = s;
  return m;
}

// A ReplicaSet name loses its last dash and what follows, so my-web-api-7c9f6d5b8 gives
// my-web-api. It stays whole without a dash or when the only dash comes first, as cutting -lead
// would leave nothing. Other kinds keep the owner's name, and an empty kind or name falls back to
// the pod's.
TEST(GoWorkloadName, Cases) {
  struct Case {
    const char *kind, *name, *pod, *want;
  };
  const Case cases[] = {
      {"", "", "solo", "solo"},
      {"ReplicaSet", "", "solo", "solo"},
      {"", "web", "solo", "solo"},
      {"ReplicaSet", "web-5d4f8c7b9", "web-5d4f8c7b9-abcde", "web"},
      {"ReplicaSet", "my-web-api-7c9f6d5b8", "x", "my-web-api"},
      {"ReplicaSet", "nohash", "x", "nohash"},
      {"ReplicaSet", "-lead", "x", "-lead"},
      {"StatefulSet", "db-0x", "db-0x-0", "db-0x"},
      {"Job", "nightly-2891", "p", "nightly-2891"},
      {"replicaset", "web-5d4", "p", "web-5d4"},  // kinds compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goWorkloadName(c.kind, c.name, c.pod), c.want) << c.kind << " " << c.name;
  }
}

TEST(PodRequests, SumsRegularContainersWithCeiling) {
  kube::Pod p = pod("a", "p", "Running", {}, {{"250m", "128Mi"}, {"500m", "256Mi"}, {"", ""}});
  kube::Container init;
  init.requests.items = {{"cpu", q("4")}};
  p.initContainers.push_back(init);
  core::ResourceSums r = core::podRequests(p);
  EXPECT_EQ(r.cpu, 750);
  EXPECT_EQ(r.mem, 402653184);
  p = pod("a", "p", "Running", {}, {{"1500u", "0.5"}});  // fractions go up to the next unit
  r = core::podRequests(p);
  EXPECT_EQ(r.cpu, 2);
  EXPECT_EQ(r.mem, 1);
}

TEST(BuildSamples, GroupsCountsAndAverages) {
  // Running and Pending pods count towards a workload. The three owned by gone are Succeeded,
  // Failed and Unknown, and must leave no sample behind.
  const std::vector<kube::Pod> pods = {
      pod("shop", "web-5d4f8c7b9-abcde", "Running", {owner("ReplicaSet", "web-5d4f8c7b9")},
          {{"100m", "64Mi"}}),
      pod("shop", "web-7c9f6d5b8-xyz12", "Running", {owner("ReplicaSet", "web-7c9f6d5b8")},
          {{"900m", "1Gi"}}),  // a later pod's requests are not taken
      pod("shop", "nightly-28911-q", "Running", {owner("Job", "nightly-28911")}),
      pod("shop", "adhoc-x", "Pending", {owner("Job", "adhoc")}),
      pod("shop", "solo", "Running", {}, {{"250m", "128Mi"}, {"500m", "256Mi"}}),
      pod("shop", "api-1", "Running", {owner("ReplicaSet", "api-1a")}),
      pod("shop", "api-2", "Pending", {owner("ReplicaSet", "api-1a")}),
      pod("shop", "done", "Succeeded", {owner("StatefulSet", "gone")}),
      pod("shop", "failed", "Failed", {owner("StatefulSet", "gone")}),
      pod("shop", "odd", "Unknown", {owner("StatefulSet", "gone")}),
      // No controller mark: the first reference names the workload.
      pod("other", "db-0", "Running", {owner("StatefulSet", "db", false), owner("X", "y", false)}),
      // The controller wins over an earlier plain reference.
      pod("other", "ds-1", "Running", {owner("Thing", "t", false), owner("DaemonSet", "ds")}),
      // The same workload name in another namespace is another workload.
      pod("other", "web-1", "Running", {owner("ReplicaSet", "web-77")}),
  };
  const std::vector<kube::PodMetrics> metrics = {
      use("shop", "web-5d4f8c7b9-abcde", "100m", "100Mi"),
      use("shop", "web-7c9f6d5b8-xyz12", "251m", "101Mi"),
      use("shop", "api-1", "300m", "1"),
      use("shop", "solo", "1m", "10"),
      use("shop", "solo", "7m", "20"),  // a later item for the same pod replaces the earlier
  };
  // A pod owned by a Job is credited to the Job's own controller, looked up by namespace and name.
  // Only the first entry qualifies: the second has no controller mark, and the third shares the
  // name but sits in another namespace.
  const std::vector<kube::Job> jobs = {
      job("shop", "nightly-28911", {owner("CronJob", "nightly")}),
      job("shop", "adhoc", {owner("CronJob", "not-a-controller", false)}),
      job("elsewhere", "nightly-28911", {owner("CronJob", "wrong-namespace")}),
  };
  auto samples = buildSamples(pods, metrics, jobs);
  auto m = byKey(samples);
  // Five workloads in shop (web, nightly, adhoc, solo, api) and three in other (db, ds, web). This
  // check has to precede the lookups below, because indexing a missing key adds an empty sample
  // and changes the size.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(samples.front().Workload, "web");  // first seen first

  const UsageSample& web = m["shop|web"];
  EXPECT_EQ(web.OwnerKind, "Deployment");
  EXPECT_EQ(web.Replicas, 2);
  EXPECT_EQ(web.CPUPerPod, 175);  // (100 + 251) / 2, remainder dropped
  // 100Mi and 101Mi average to 100.5Mi, which is 105381888 bytes.
  EXPECT_EQ(web.MemPerPod, 105381888);
  EXPECT_EQ(web.CPURequest, 100);
  EXPECT_EQ(web.MemRequest, 64 << 20);

  EXPECT_EQ(m["shop|nightly"].OwnerKind, "CronJob");
  EXPECT_EQ(m["shop|adhoc"].OwnerKind, "Job");
  EXPECT_EQ(m["shop|solo"].OwnerKind, "Pod");
  // 7 is the later item alone; adding both would give 8 and averaging them 4.
  EXPECT_EQ(m["shop|solo"].CPUPerPod, 7);
  EXPECT_EQ(m["shop|solo"].CPURequest, 750);
  EXPECT_EQ(m["shop|solo"].MemRequest, 402653184);

  const UsageSample& api = m["shop|api"];  // one Running with 300m, one Pending without metrics
  // The Pending pod has no usage but still counts in the divisor: 300 / 2 is 150, and 1 byte / 2
  // drops to 0.
  EXPECT_EQ(api.Replicas, 2);
  EXPECT_EQ(api.CPUPerPod, 150);
  EXPECT_EQ(api.MemPerPod, 0);

  // Uses count because indexing would create the very entry whose absence is being checked.
  EXPECT_EQ(m.count("shop|gone"), 0u);
  EXPECT_EQ(m["other|db"].OwnerKind, "StatefulSet");
  EXPECT_EQ(m["other|ds"].OwnerKind, "DaemonSet");
  EXPECT_EQ(m["other|web"].Replicas, 1);
}

TEST(BuildSamples, NothingActiveGivesNoSamples) {
  EXPECT_TRUE(buildSamples({pod("a", "p", "Succeeded")}, {}, {}).empty());
  EXPECT_TRUE(buildSamples({}, {}, {}).empty());
}

// The whole string is compared, so key names, their order and the lack of spaces are all fixed.
// The sample is filled by position, so reordering the fields of UsageSample would break this test.
// With no samples the array is still written, empty.
TEST(EncodeSamples, WireForm) {
  UsageSample s{"shop", "web", "Deployment", 2, 175, 1048576, 100, 67108864};
  EXPECT_EQ(encodeSamples({s}),
            "{\"samples\":[{\"ns\":\"shop\",\"workload\":\"web\",\"ownerKind\":\"Deployment\","
            "\"replicas\":2,\"cpuPerPod\":175,\"memPerPod\":1048576,\"cpuReq\":100,"
            "\"memReq\":67108864}]}");
  EXPECT_EQ(encodeSamples({}), "{\"samples\":[]}");
}

TEST(ReadSettings, ParsesOrKeepsDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::nanoseconds interval, window;
    std::string server, token;
  };
  // Unset, zero, negative or unparsable durations give the defaults of 30s and 6h, each setting on
  // its own: a bad interval does not spoil a good window. The server loses all its trailing
  // slashes, while the token keeps its spaces and slash exactly.
  const Case cases[] = {
      {{}, 30s, 6h, "", ""},
      {{{"SAMPLE_INTERVAL", "10s"}, {"RIGHTSIZE_MIN_WINDOW", "1h30m"}}, 10s, 90min, "", ""},
      {{{"SAMPLE_INTERVAL", "0s"}, {"RIGHTSIZE_MIN_WINDOW", "abc"}}, 30s, 6h, "", ""},
      {{{"SAMPLE_INTERVAL", "-5s"}, {"RIGHTSIZE_MIN_WINDOW", "1.5h"}}, 30s, 90min, "", ""},
      {{{"RIGHTSIZE_MIN_WINDOW", "90m"}}, 30s, 90min, "", ""},
      {{{"BRACKENFOLD_SERVER", "http://h:9/prefix///"}, {"BRACKENFOLD_TOKEN", " t/ "}}, 30s, 6h,
       "http://h:9/prefix", " t/ "},
  };
  for (const auto& c : cases) {
    // Settings are read through a lookup function, so the test never touches the real environment.
    // An unset name comes back as an empty string.
    Settings s = readSettings([&](const char* n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(s.interval, c.interval);
    EXPECT_EQ(s.window, c.window);
    EXPECT_EQ(s.server, c.server);
    EXPECT_EQ(s.token, c.token);
  }
}

// Arguments are the ticker's start, the interval, the pass's start and the present time. The
// expected answer is the first tick strictly after the pass began, or the present time if that
// tick has already gone by. Ticks stay on multiples of the interval from t0, so a late pass does
// not shift the later ones.
TEST(NextPassTime, TickerWithOneWaitingTick) {
  const Clock::time_point t0{};
  const auto I = 10s;
  // A quick first pass waits for the first tick.
  EXPECT_EQ(nextPassTime(t0, I, t0, t0 + 1s), t0 + 10s);
  // A pass that overran: the tick that fell during it runs at once.
  EXPECT_EQ(nextPassTime(t0, I, t0, t0 + 25s), t0 + 25s);
  // That catch-up pass started at 25s: ticks at 20s were dropped, the next is 30s.
  EXPECT_EQ(nextPassTime(t0, I, t0 + 25s, t0 + 26s), t0 + 30s);
  // A pass started on the tick itself waits for the following one.
  EXPECT_EQ(nextPassTime(t0, I, t0 + 30s, t0 + 31s), t0 + 40s);
}

}  // namespace
}  // namespace bf::rightsizing
