/*
 * Checks the steps from a pod's owner references to a kubectl command that changes the resources
 * of its controller. resolveTopOwner climbs from the pod's owner to the one above it,
 * encodeOwnerAnswer writes that owner and its containers as JSON, and parsePatchRoute reads the
 * target from a path. decodePatchRequest checks the types in a body, and patchArgs then checks the
 * values and builds the arguments. Reads go through functions passed in by the test, so no cluster
 * is needed.
 */
#include "pods/owner.h"

#include <gtest/gtest.h>

#include "core/kubectl.h"
#include "platform/kube/decode.h"

namespace bf::pods {
namespace {

kube::OwnerReference ref(const std::string& kind, const std::string& name, bool ctl = true) {
  kube::OwnerReference r;
  r.kind = kind;
  r.name = name;
  r.controller = ctl;
  return r;
}

TEST(ResolveTopOwner, Chains) {
  // Shared by both readers and set back to 0 before each case, so that a case can also fix how
  // many lookups it may cost.
  int reads = 0;
  std::map<std::string, Result<std::vector<kube::OwnerReference>>> replicaSets = {
      {"web-5d9", std::vector<kube::OwnerReference>{ref("Deployment", "web")}},
      {"hand-made", std::vector<kube::OwnerReference>{}},
      {"gone", Error("replicasets.apps \"gone\" not found")},
  };
  auto read = [&](const std::string& name) -> Result<std::vector<kube::OwnerReference>> {
    ++reads;
    // at() throws for a name that is not in the map, so a lookup of an unexpected owner fails the
    // test.
    return replicaSets.at(name);
  };
  std::map<std::string, Result<std::vector<kube::OwnerReference>>> jobs = {
      {"cache-warmer-28935015", std::vector<kube::OwnerReference>{ref("CronJob", "cache-warmer")}},
      {"one-off", std::vector<kube::OwnerReference>{}},
      {"gone", Error("jobs.batch \"gone\" not found")},
  };
  auto readJob = [&](const std::string& name) -> Result<std::vector<kube::OwnerReference>> {
    ++reads;
    return jobs.at(name);
  };
  struct Case {
    std::string name;
    std::vector<kube::OwnerReference> refs;
    std::string kind, owner;
    int reads;
  };
  // A ReplicaSet or Job costs one read. If that read shows an owner, the owner is the answer. If
  // it shows none or fails, the ReplicaSet or Job itself is the answer, so a read error does not
  // reach the caller. For web-5d9 the read finds Deployment web; for gone it fails and ReplicaSet
  // gone stays. Other kinds need no read, and references after the first are ignored.
  const Case cases[] = {
      {"deployment chain", {ref("ReplicaSet", "web-5d9")}, "Deployment", "web", 1},
      {"bare replicaset", {ref("ReplicaSet", "hand-made")}, "ReplicaSet", "hand-made", 1},
      {"unreadable replicaset", {ref("ReplicaSet", "gone")}, "ReplicaSet", "gone", 1},
      {"statefulset needs no read", {ref("StatefulSet", "db")}, "StatefulSet", "db", 0},
      {"a cronjob's run climbs to the cronjob",
       {ref("Job", "cache-warmer-28935015")},
       "CronJob",
       "cache-warmer",
       1},
      {"a job made by hand stays the job", {ref("Job", "one-off")}, "Job", "one-off", 1},
      {"an unreadable job stays the job", {ref("Job", "gone")}, "Job", "gone", 1},
      {"first reference wins, controller or not",
       {ref("DaemonSet", "agent", false), ref("ReplicaSet", "web-5d9")},
       "DaemonSet",
       "agent",
       0},
  };
  for (const auto& c : cases) {
    reads = 0;
    auto got = resolveTopOwner(c.refs, read, readJob);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(got->name, c.owner) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name;
  }
  // Without a Job reader (callers that only climb ReplicaSets) a Job is its own owner.
  auto bare = resolveTopOwner({ref("Job", "cache-warmer-28935015")}, read);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->kind, "Job");
  // An empty reference list is the one input here that makes the lookup fail.
  auto none = resolveTopOwner({}, read, readJob);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "pod has no owner (standalone) - cannot patch a controller");
}

TEST(OwnerAnswer, Encoding) {
  kube::Container app;
  app.name = "app";
  app.requests.items = {{"cpu", *kube::Quantity::parse("100m")}};
  kube::Container side;
  side.name = "side";
  // Memory is put first and cpu is written as 0.25 on purpose: the answer below has cpu first and
  // in its canonical form 250m.
  side.requests.items = {{"memory", *kube::Quantity::parse("128Mi")},
                         {"cpu", *kube::Quantity::parse("0.25")}};
  side.limits.items = {{"memory", *kube::Quantity::parse("1Gi")},
                       {"ephemeral-storage", *kube::Quantity::parse("1Gi")}};
  // Resources other than cpu and memory are left out, as ephemeral-storage shows, and a container
  // without limits still gets an empty object.
  EXPECT_EQ(
      encodeOwnerAnswer("shop", {"Deployment", "web"}, {app, side}),
      R"({"namespace":"shop","kind":"Deployment","name":"web","containers":[)"
      R"({"name":"app","requests":{"cpu":"100m"},"limits":{}},)"
      R"({"name":"side","requests":{"cpu":"250m","memory":"128Mi"},"limits":{"memory":"1Gi"}}]})");
  // The ReplicaSet the lookup reads on the way up.
  auto rs = kube::decodeReplicaSet(
      R"({"metadata":{"name":"web-5d9","ownerReferences":[{"apiVersion":"apps/v1","kind":"Deployment","name":"web","controller":true}]}})");
  ASSERT_TRUE(rs.ok());
  const auto& refs = rs->meta.ownerReferences;
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].kind, "Deployment");
  EXPECT_EQ(refs[0].name, "web");
  auto noRefs = kube::decodeReplicaSet(R"({"metadata":{"name":"x"}})");
  ASSERT_TRUE(noRefs.ok());
  EXPECT_TRUE(noRefs->meta.ownerReferences.empty());
}

TEST(PatchRoute, Grammar) {
  // A further segment after patch is accepted and has no effect on the three fields.
  auto ok = parsePatchRoute("/api/owner/shop/Deployment/web/patch/extra");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ns, "shop");
  EXPECT_EQ(ok->kind, "Deployment");
  EXPECT_EQ(ok->name, "web");
  // No last segment, a different word, no names at all, and Patch with a capital, since the
  // comparison is case-sensitive.
  for (const char* bad : {"/api/owner/shop/Deployment/web", "/api/owner/shop/Deployment/web/x",
                          "/api/owner/", "/api/owner/shop/Deployment/web/Patch"}) {
    EXPECT_FALSE(parsePatchRoute(bad)) << bad;
  }
}

// For bodies that are expected to decode. Refused bodies are tested with decodePatchRequest
// directly, as this helper would count them as failures.
PatchRequest decode(const std::string& body) {
  auto v = json::parseObject(body);
  EXPECT_TRUE(v.ok()) << body;
  auto r = decodePatchRequest(*v);
  EXPECT_TRUE(r.ok()) << body;
  return r.ok() ? *r : PatchRequest{};
}

TEST(PatchArgs, CommandTexts) {
  PatchRoute shop{"shop", "Deployment", "web"};
  struct Case {
    std::string name, body, command;
  };
  // The kind is written in lower case, cpu comes before memory, and a flag or -c is left out when
  // it has no value. An unknown key such as extra is ignored.
  const Case cases[] = {
      {"full example",
       R"({"container":"app","requests":{"cpu":"250m","memory":"256Mi"},"limits":{"cpu":"500m"}})",
       "kubectl set resources -n shop deployment/web -c app --requests=cpu=250m,memory=256Mi "
       "--limits=cpu=500m"},
      {"only a memory limit", R"({"limits":{"memory":"1Gi"}})",
       "kubectl set resources -n shop deployment/web --limits=memory=1Gi"},
      {"only requests, no container", R"({"requests":{"memory":"64Mi"},"extra":1})",
       "kubectl set resources -n shop deployment/web --requests=memory=64Mi"},
  };
  for (const auto& c : cases) {
    auto args = patchArgs(shop, decode(c.body));
    ASSERT_TRUE(args.ok()) << c.name;
    EXPECT_EQ(core::kubectlCommandText(*args), c.command) << c.name;
  }
  // The arguments are separate strings and do not include the program name, which
  // kubectlCommandText puts in front for display.
  auto onlyLimit = patchArgs(shop, decode(R"({"limits":{"memory":"1Gi"}})"));
  EXPECT_EQ(*onlyLimit, (std::vector<std::string>{"set", "resources", "-n", "shop",
                                                  "deployment/web", "--limits=memory=1Gi"}));

  // Empty strings count as not set, and dryRun alone changes nothing, so all three bodies end in
  // the same error.
  for (const char* empty :
       {R"({})", R"({"dryRun":true})",
        R"({"requests":{"cpu":"","memory":""},"limits":{"cpu":"","memory":""},"dryRun":true})"}) {
    auto args = patchArgs(shop, decode(empty));
    ASSERT_FALSE(args.ok()) << empty;
    EXPECT_EQ(args.error().text, "at least one of requests/limits must be set");
  }
}

// Values become part of a comma-separated flag. If "100m,memory=77Mi" were let through as cpu, it
// would set memory as well, so each value must be a single quantity. A negative one is refused
// too, while 0 is accepted.
TEST(PatchArgs, ValuesMustBeQuantities) {
  PatchRoute shop{"shop", "Deployment", "web"};
  for (const char* ok : {"250m", "1.5", "2", "512Mi", "1Gi", "1e3", "0"}) {
    auto args = patchArgs(shop, decode(std::string(R"({"requests":{"cpu":")") + ok + R"("}})"));
    EXPECT_TRUE(args.ok()) << ok;
  }
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"requests":{"cpu":"100m,memory=77Mi"}})",
       "requests.cpu: \"100m,memory=77Mi\" is not a quantity (like 250m, 1.5, 512Mi or 2Gi)"},
      {R"({"limits":{"memory":"1Gi --dry-run"}})",
       "limits.memory: \"1Gi --dry-run\" is not a quantity (like 250m, 1.5, 512Mi or 2Gi)"},
      {R"({"requests":{"memory":"-1Gi"}})",
       "requests.memory: \"-1Gi\" is not a quantity (like 250m, 1.5, 512Mi or 2Gi)"},
      {R"({"limits":{"cpu":"lots"}})",
       "limits.cpu: \"lots\" is not a quantity (like 250m, 1.5, 512Mi or 2Gi)"},
  };
  for (const auto& c : cases) {
    auto args = patchArgs(shop, decode(c.body));
    ASSERT_FALSE(args.ok()) << c.body;
    // The error names the field by its path, such as requests.cpu, and quotes the value as it was
    // sent.
    EXPECT_EQ(args.error().text, c.error);
  }
}

TEST(PatchBody, WrongTypesAreRefused) {
  EXPECT_TRUE(decode(R"({"dryRun":true})").dryRun);
  // null counts as not set and gives the default false.
  EXPECT_FALSE(decode(R"({"dryRun":null})").dryRun);
  // Values are not converted: the text "true" is no boolean, and a cpu of 1 must be sent as a
  // string.
  for (const char* bad : {R"({"dryRun":"true"})", R"({"requests":"cpu=1"})",
                          R"({"limits":{"cpu":1}})", R"({"container":["app"]})"}) {
    auto v = json::parseObject(bad);
    ASSERT_TRUE(v.ok()) << bad;
    EXPECT_FALSE(decodePatchRequest(*v).ok()) << bad;
  }
}

}  // namespace
}  // namespace bf::pods
