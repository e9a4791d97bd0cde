// Pod reads and actions, the namespace cleanse, owner lookup and the resource patch, on
// the real binary against kubesim with the real kubectl.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "stand-ins/recorder.h"
#include "support/harness.h"

using namespace bft;

namespace {

// Pods of their own namespaces, so these tests never depend on the shared fixture.
std::string podopsFixture() {
  // The raw string stops inside an open YAML block: its last line is the key of the chatty log,
  // ending in "|". Whatever is appended first must therefore be that log's text, indented deeper
  // than the key's two spaces. Adding another object or log key there would leave chatty without a
  // log.
  std::string y = R"(objects:
- kind: Deployment
  apiVersion: apps/v1
  metadata: {name: chatty, namespace: podops}
  spec:
    replicas: 1
    selector: {matchLabels: {app: chatty}}
    template:
      metadata: {labels: {app: chatty}}
      spec:
        containers:
        - name: app
          image: registry.local/chatty:1
          resources: {requests: {cpu: 100m, memory: 64Mi}, limits: {memory: 128Mi}}
- kind: ReplicaSet
  apiVersion: apps/v1
  metadata:
    name: chatty-6b7c8d9f
    namespace: podops
    ownerReferences:
    - {apiVersion: apps/v1, kind: Deployment, name: chatty, controller: true}
  spec:
    replicas: 1
    selector: {matchLabels: {app: chatty}}
    template:
      metadata: {labels: {app: chatty}}
      spec:
        containers: [{name: app, image: "registry.local/chatty:1"}]
- kind: Pod
  metadata:
    name: chatty-6b7c8d9f-a1b2c
    namespace: podops
    creationTimestamp: -2h
    labels: {app: chatty}
    ownerReferences:
    - {apiVersion: apps/v1, kind: ReplicaSet, name: chatty-6b7c8d9f, controller: true}
  spec:
    nodeName: worker-1
    containers:
    - name: app
      image: registry.local/chatty:1
      resources: {requests: {cpu: 100m, memory: 64Mi}, limits: {memory: 128Mi}}
  status:
    phase: Running
    containerStatuses:
    - {name: app, ready: true, restartCount: 0, image: "registry.local/chatty:1", imageID: "", state: {running: {startedAt: -2h}}}
- kind: Pod
  metadata: {name: pair, namespace: podops}
  spec:
    containers:
    - {name: a, image: "busybox:1.36"}
    - {name: b, image: "busybox:1.36"}
  status:
    phase: Running
    containerStatuses:
    - {name: a, ready: true, restartCount: 0, image: "busybox:1.36", imageID: "", state: {running: {startedAt: -1h}}}
    - {name: b, ready: true, restartCount: 0, image: "busybox:1.36", imageID: "", state: {running: {startedAt: -1h}}}
- kind: Pod
  metadata: {name: crashy, namespace: podops}
  spec:
    containers:
    - {name: main, image: "busybox:1.36"}
    - {name: helper, image: "busybox:1.36"}
  status:
    phase: Running
    containerStatuses:
    - {name: main, ready: false, restartCount: 3, image: "busybox:1.36", imageID: "", state: {waiting: {reason: CrashLoopBackOff}}}
    - {name: helper, ready: true, restartCount: 3, image: "busybox:1.36", imageID: "", state: {running: {startedAt: -1h}}}
- kind: Event
  metadata: {name: crashy.1, namespace: podops}
  involvedObject: {kind: Pod, name: crashy, namespace: podops}
  type: Warning
  reason: BackOff
  message: Back-off restarting failed container main
  lastTimestamp: -5m
- kind: Event
  metadata: {name: crashy.2, namespace: podops}
  involvedObject: {kind: Pod, name: crashy, namespace: podops}
  type: Normal
  reason: Pulled
  message: Container image already present
  lastTimestamp: -4m
- kind: Event
  metadata: {name: crashy.3, namespace: podops}
  involvedObject: {kind: Pod, name: crashy, namespace: podops}
  type: Warning
  reason: Unhealthy
  message: "Readiness probe failed: <refused>"
  lastTimestamp: -3m
- kind: Pod
  metadata: {name: healthy, namespace: podops}
  spec:
    containers: [{name: web, image: "nginx:1.27"}]
  status:
    phase: Running
    containerStatuses:
    - {name: web, ready: true, restartCount: 0, image: "nginx:1.27", imageID: "", state: {running: {startedAt: -1h}}}
- kind: ReplicaSet
  apiVersion: apps/v1
  metadata: {name: hand-made, namespace: podops}
  spec:
    replicas: 1
    selector: {matchLabels: {app: hand}}
    template:
      metadata: {labels: {app: hand}}
      spec:
        containers: [{name: redis, image: "redis:7"}]
- kind: Pod
  metadata:
    name: hand-made-x1
    namespace: podops
    ownerReferences:
    - {apiVersion: apps/v1, kind: ReplicaSet, name: hand-made, controller: true}
  spec:
    containers: [{name: redis, image: "redis:7", resources: {requests: {memory: 1Gi}}}]
  status: {phase: Running}
- kind: Pod
  metadata:
    name: db-0
    namespace: podops
    ownerReferences:
    - {apiVersion: apps/v1, kind: StatefulSet, name: db, controller: true}
  spec:
    containers: [{name: postgres, image: "postgres:16", resources: {limits: {cpu: "2"}}}]
  status: {phase: Running}
- kind: CronJob
  apiVersion: batch/v1
  metadata: {name: warmer, namespace: podops}
  spec:
    schedule: "*/15 * * * *"
    jobTemplate:
      spec:
        template:
          spec:
            restartPolicy: Never
            containers: [{name: warm, image: "busybox:1.36"}]
- kind: Job
  apiVersion: batch/v1
  metadata:
    name: warmer-28935015
    namespace: podops
    ownerReferences:
    - {apiVersion: batch/v1, kind: CronJob, name: warmer, controller: true}
  spec:
    template:
      spec:
        restartPolicy: Never
        containers: [{name: warm, image: "busybox:1.36"}]
- kind: Pod
  metadata:
    name: warmer-28935015-q9x7z
    namespace: podops
    ownerReferences:
    - {apiVersion: batch/v1, kind: Job, name: warmer-28935015, controller: true}
  spec:
    containers: [{name: warm, image: "busybox:1.36"}]
  status: {phase: Succeeded}
- kind: Pod
  metadata: {name: solo, namespace: podops}
  spec:
    containers: [{name: solo, image: "busybox:1.36"}]
  status: {phase: Running}
- kind: Pod
  metadata: {name: victim, namespace: podops}
  spec:
    containers: [{name: v, image: "busybox:1.36"}]
  status: {phase: Running}
- kind: Pod
  metadata: {name: s1, namespace: scratch}
  spec: {containers: [{name: c, image: "busybox:1.36"}]}
  status: {phase: Running}
- kind: Pod
  metadata: {name: s2, namespace: scratch}
  spec: {containers: [{name: c, image: "busybox:1.36"}]}
  status: {phase: Failed}
logs:
  "podops/chatty-6b7c8d9f-a1b2c/app": |
)";
  for (int i = 1; i <= 300; ++i) y += "    line " + std::to_string(i) + "\n";
  // A key back at two spaces ends the block before it. The two containers of pair have different
  // text, so a test can tell whose log came back.
  y += "  \"podops/pair/a\": |\n    from a\n";
  y += "  \"podops/pair/b\": |\n    from b\n";
  y += "  \"podops/healthy/web\": |\n    ready to serve\n";
  // This log does exist, so when Diagnosis expects crashy's logs to be unavailable, the cause is
  // the container name that was not given and not an absent log.
  y += "  \"podops/crashy/main\": |\n    boom\n";
  return y;
}

// Must match the pod name in the YAML above. It is a plain char array, so a path has to start from
// a std::string before this can be joined on with +. PatchApplied replaces the pod, after which
// the name no longer resolves.
const char kChatty[] = "chatty-6b7c8d9f-a1b2c";

// One simulator and one app serve the whole suite, so what a test changes stays changed for the
// tests after it. DeletePod removes victim, NamespaceCleanse empties scratch, and PatchApplied
// rolls chatty to a new pod. The tests that read the pod kChatty therefore stand before
// PatchApplied, relying on googletest running tests in the order they are defined unless told to
// shuffle. A new test that changes things should bring its own object.
class PodOps : public ::testing::Test {
 protected:
  // Each step feeds the next: the fixture directory must exist before its file can be handed to
  // the simulator, and the app needs the kubeconfig of the running simulator. googletest calls
  // this once, before the suite's first test.
  static void SetUpTestSuite() {
    fixtureDir_ = std::make_unique<TempDir>();
    // The podops objects are loaded on top of the basic cluster, which supplies the namespace shop
    // that NamespaceCleanse uses as its bystander. The vector type is spelled out because
    // make_unique cannot deduce a braced list.
    sim_ = std::make_unique<Sim>(
        "basic.yaml", std::vector<std::string>{"--fixture",
                                               fixtureDir_->write("podops.yaml", podopsFixture())});
    // kubectl looks for its default config and keeps its cache under HOME, so an empty directory
    // keeps the developer's own files out of the run.
    home_ = std::make_unique<TempDir>();
    App::Options o;
    // An operator's own KUBECONFIG must not lead kubectl to another cluster.
    o.env = {{"HOME", home_->path()}, {"KUBECONFIG", "/nonexistent/other-cluster.yaml"}};
    app_ = std::make_unique<App>(sim_->kubeconfig(), o);
  }
  static void TearDownTestSuite() {
    // Taken down in reverse: the app goes while the simulator it talks to is still there, and the
    // directory holding the fixture goes last.
    app_.reset();
    home_.reset();
    sim_.reset();
    fixtureDir_.reset();
  }
  // googletest makes a new fixture object for each test, so shared state has to be static.
  // Declaring the members inline defines them here, with no separate definition needed.
  static inline std::unique_ptr<TempDir> fixtureDir_;
  static inline std::unique_ptr<TempDir> home_;
  static inline std::unique_ptr<Sim> sim_;
  static inline std::unique_ptr<App> app_;
};

// The expected body is rebuilt line by line and compared whole, so a wrong start, a wrong end or a
// lost final newline all fail.
TEST_F(PodOps, LogsTailRules) {
  const std::string base = std::string("/api/pod/podops/") + kChatty + "/logs";
  // The first expected line and the number of lines. The log has 300 lines, so first is 300 -
  // count + 1: a tail of 50 starts at 251.
  struct Case {
    std::string query;
    int first, count;
  };
  // No tail, a word, zero and a negative number all fall back to 200 lines, hence 300 - 200 + 1 =
  // 101 as the first. They are not refused with a 400. A tail beyond the log's length returns all
  // 300 lines.
  const Case cases[] = {
      {"", 101, 200},        {"?tail=50", 251, 50},  {"?tail=abc", 101, 200},
      {"?tail=0", 101, 200}, {"?tail=-5", 101, 200}, {"?tail=1000", 1, 300},
  };
  for (const auto& c : cases) {
    auto r = app_->get(base + c.query);
    // Fatal, because after a failure the body is an error object and comparing it with log lines
    // would only add noise.
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    std::string want;
    for (int i = c.first; i < c.first + c.count; ++i) want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(r.body, want) << c.query;
  }
  // Sent as it arrives: no length known up front.
  auto r = app_->get(base);
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");

  // An action wins over the method, and extra pieces are ignored.
  auto d = app_->del(base + "/extra?tail=1");
  // The body decides this case: a delete would answer {"status":"deleted"}, as in DeletePod, while
  // here one log line comes back. With tail=1 that is the last of the 300.
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "line 300\n");
}

// A pod with two containers needs ?container= to say which log is meant. Without it the request
// fails and the answer passes on a message that lists the choices; no container is picked by
// default.
TEST_F(PodOps, LogsContainers) {
  auto a = app_->get("/api/pod/podops/pair/logs?container=b");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "from b\n");
  auto both = app_->get("/api/pod/podops/pair/logs");
  // The status can still be 500 because the failure is known before any log text has been sent.
  // The content type changes with it, from plain text to the JSON error object.
  EXPECT_EQ(both.status, 500);
  EXPECT_EQ(both.header("content-type"), "application/json");
  EXPECT_EQ(errorOf(both), "a container name must be specified for pod pair, choose one of: [a b]");
  auto missing = app_->get("/api/pod/podops/nope/logs");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(errorOf(missing), "pods \"nope\" not found");
}

// The manifest is checked by fragments and not as a whole, so the test does not depend on how
// kubectl orders or formats the rest of the YAML.
TEST_F(PodOps, Manifest) {
  BFT_REQUIRE_TOOL("kubectl");
  auto r = app_->get(std::string("/api/pod/podops/") + kChatty + "/yaml");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("kind: Pod"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(std::string("name: ") + kChatty), std::string::npos);
  EXPECT_NE(r.body.find("namespace: podops"), std::string::npos);

  // The prefix "Error from server (NotFound):" is kubectl's own wording. The log and delete
  // requests report the same condition without it, which shows that this action runs kubectl and
  // passes on its error output.
  auto missing = app_->get("/api/pod/podops/nope/yaml");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(errorOf(missing), "Error from server (NotFound): pods \"nope\" not found");
}

// Compares the whole report, since its headings, indents and blank lines are part of what is
// promised. One pod has nothing wrong, one has several problems at once, and one does not exist.
TEST_F(PodOps, Diagnosis) {
  auto healthy = app_->get("/api/pod/podops/healthy/diagnose");
  ASSERT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(healthy.header("content-type"), "text/plain; charset=utf-8");
  // Sections with nothing to report keep their heading and get a filler line, so the layout is the
  // same for every pod. The log text follows its heading without an indent.
  EXPECT_EQ(healthy.body,
            "[EVENTS]\n  No critical events.\n\n[ANALYSIS]\n  No issues detected.\n\n[LOGS]\n"
            "ready to serve\n");

  // Restarts 3 + 3, one of two ready, two Warning events among a Normal one, and a
  // log that needs a container name.
  auto crashy = app_->get("/api/pod/podops/crashy/diagnose");
  ASSERT_EQ(crashy.status, 200);
  // The Normal event lies between the two Warnings in time and must be left out, while the
  // Warnings keep their order. "<refused>" has to arrive unescaped because the report is plain
  // text. The log failure that makes /logs answer 500 is written into the [LOGS] section here, and
  // the status stays 200.
  EXPECT_EQ(crashy.body,
            "[EVENTS]\n  * BackOff: Back-off restarting failed container main\n"
            "  * Unhealthy: Readiness probe failed: <refused>\n\n"
            "[ANALYSIS]\n  [!] High restarts - app likely crashing on init.\n"
            "  [!] Running but not Ready - readiness probe failing or app still starting.\n\n"
            "[LOGS]\n  (logs unavailable: a container name must be specified for pod crashy, "
            "choose one of: [main helper])\n");

  // Only the log read may fail softly. Without the pod itself there is nothing to diagnose, so the
  // request fails as a whole.
  auto missing = app_->get("/api/pod/podops/nope/diagnose");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(errorOf(missing), "pods \"nope\" not found");
}

// Covers how a path is split, which check comes first and which names are refused. Both status and
// message are compared, because several cases share a status and differ only in the reason.
TEST_F(PodOps, GrammarAndDispatch) {
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // A DELETE with an unknown action must end in 404 and not fall back to deleting the pod. A path
  // without a name and a path ending in "/" are told apart: the first has too few parts, the
  // second has an empty name. "%25" decodes to "%", so the name checked is "a%b". A pod called
  // "-o" is refused because kubectl would read it as an option.
  const Case cases[] = {
      {"GET", "/api/pod/podops/solo", 404, "unknown action"},
      {"POST", "/api/pod/podops/solo/restart", 404, "unknown action"},
      {"DELETE", "/api/pod/podops/solo/restart", 404, "unknown action"},
      {"GET", "/api/pod/podops", 400, "expected /api/pod/{ns}/{name}[/action]"},
      {"DELETE", "/api/pod/podops/", 400, "resource name may not be empty"},
      {"GET", "/api/pod/podops/a%25b/logs", 400,
       "invalid resource name \"a%b\": [may not contain '%']"},
      {"GET", "/api/pod/podops/a%25b/owner", 400,
       "invalid resource name \"a%b\": [may not contain '%']"},
      {"GET", "/api/pod/podops/-o/yaml", 400, "invalid pod name \"-o\": must not begin with \"-\""},
  };
  for (const auto& c : cases) {
    auto r = app_->request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(errorOf(r), c.error) << c.method << " " << c.path;
  }
  // The empty name above did not turn into a delete of the whole collection.
  EXPECT_EQ(sim_->api("GET", "/api/v1/namespaces/podops/pods/solo").status, 200);
}

// Uses victim, a pod no other test here needs, because the deletion lasts for the rest of the
// suite. The read beforehand makes the later 404 meaningful: the pod was there and the request
// removed it.
TEST_F(PodOps, DeletePod) {
  ASSERT_EQ(sim_->api("GET", "/api/v1/namespaces/podops/pods/victim").status, 200);
  auto r = app_->del("/api/pod/podops/victim");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(sim_->api("GET", "/api/v1/namespaces/podops/pods/victim").status, 404);
  // Deleting twice is not treated as success. The second call reports the API's "not found" with
  // status 500, not 404.
  auto again = app_->del("/api/pod/podops/victim");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(errorOf(again), "pods \"victim\" not found");
}

// The refusals run first and the pods are counted after them, so the count of 2 also proves that
// no refused request deleted anything.
TEST_F(PodOps, NamespaceCleanse) {
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The action is checked before the method: GET on the unknown "purge" gives 404, and only the
  // known "cleanse" gets as far as the 405 for a wrong method. A path without an action is a 400,
  // so a bare DELETE on a namespace does nothing.
  const Case refusals[] = {
      {"GET", "/api/namespace/scratch/cleanse", 405, "DELETE required"},
      {"DELETE", "/api/namespace/scratch/purge", 404, "unknown action"},
      {"GET", "/api/namespace/scratch/purge", 404, "unknown action"},
      {"DELETE", "/api/namespace/scratch", 400, "expected /api/namespace/{ns}/cleanse"},
  };
  for (const auto& c : refusals) {
    auto r = app_->request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(errorOf(r), c.error) << c.method << " " << c.path;
  }
  // Counts in the simulator and not through the app, so the result shows the state of the cluster
  // itself.
  auto countPods = [&](const std::string& ns) {
    auto r = sim_->api("GET", "/api/v1/namespaces/" + ns + "/pods");
    return parsed(r)["items"].asArray().size();
  };
  // One of the two pods is Running and the other Failed, so a cleanse that went by phase would
  // leave one behind.
  ASSERT_EQ(countPods("scratch"), 2u);
  // Taken before the cleanse and compared afterwards, so the test needs no fixed number for a
  // namespace that another fixture file defines.
  size_t shopBefore = countPods("shop");
  auto r = app_->del("/api/namespace/scratch/cleanse");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"namespace\":\"scratch\",\"status\":\"all pods deleted\"}\n");
  EXPECT_EQ(countPods("scratch"), 0u);
  EXPECT_EQ(countPods("shop"), shopBefore) << "other namespaces are untouched";
}

// Follows ownerReferences upwards from a pod until the last controller, which is the object a
// patch should go to. For chatty that is Pod, ReplicaSet, Deployment.
TEST_F(PodOps, OwnerLookup) {
  auto chain = app_->get(std::string("/api/pod/podops/") + kChatty + "/owner");
  ASSERT_EQ(chain.status, 200) << chain.body;
  // Compared as raw text, because this is the place where the order of the members is pinned down:
  // name, requests, limits within a container.
  EXPECT_EQ(
      chain.body,
      R"({"namespace":"podops","kind":"Deployment","name":"chatty","containers":[)"
      R"({"name":"app","requests":{"cpu":"100m","memory":"64Mi"},"limits":{"memory":"128Mi"}}]})"
      "\n");
  // Rows that succeed expect an empty error, and rows that fail expect an empty kind and name, so
  // the same three comparisons serve both.
  struct Case {
    std::string pod;
    int status;
    std::string kind, name, error;
  };
  // hand-made stops at the ReplicaSet, which has no owner of its own. For db-0 the fixture holds
  // no StatefulSet object, so the pod's reference alone has to be enough. The warmer pod goes
  // through its Job to the CronJob. A standalone pod is the caller's mistake, 400, while a failed
  // pod read is 500.
  const Case cases[] = {
      {"hand-made-x1", 200, "ReplicaSet", "hand-made", ""},
      {"db-0", 200, "StatefulSet", "db", ""},
      // Patching one run of a schedule would change nothing that lasts.
      {"warmer-28935015-q9x7z", 200, "CronJob", "warmer", ""},
      {"solo", 400, "", "", "pod has no owner (standalone) - cannot patch a controller"},
      {"nope", 500, "", "", "pods \"nope\" not found"},
  };
  for (const auto& c : cases) {
    auto r = app_->get("/api/pod/podops/" + c.pod + "/owner");
    EXPECT_EQ(r.status, c.status) << c.pod << r.body;
    auto v = parsed(r);
    EXPECT_EQ(v["kind"].asString(), c.kind) << c.pod;
    EXPECT_EQ(v["name"].asString(), c.name) << c.pod;
    EXPECT_EQ(v["error"].asString(), c.error) << c.pod;
  }
  auto db = parsed(app_->get("/api/pod/podops/db-0/owner"));
  // The pod sets only a CPU limit, and requests still appears, as an empty object. dump() on the
  // parsed value lists limits, name, requests, unlike the raw body above, so this line checks
  // content and not the order on the wire.
  EXPECT_EQ(db["containers"].dump(), R"([{"limits":{"cpu":"2"},"name":"postgres","requests":{}}])");
}

// Applies a real patch with the real kubectl, then follows the effect through the Deployment, its
// new pod and the owner lookup. The steps build on each other: the refusal further down needs the
// memory limit that the first patch left alone.
TEST_F(PodOps, PatchApplied) {
  BFT_REQUIRE_TOOL("kubectl");
  auto r = app_->post("/api/owner/podops/Deployment/chatty/patch",
                      R"({"container":"app","requests":{"cpu":"250m","memory":"96Mi"},)"
                      R"("limits":{"cpu":"500m"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parsed(r);
  EXPECT_EQ(v["status"].asString(), "applied");
  // The answer shows the command that was run. The kind is lowercased for kubectl, the container
  // becomes -c, and only values present in the body are listed, so --limits has no memory part.
  EXPECT_EQ(v["command"].asString(),
            "kubectl set resources -n podops deployment/chatty -c app "
            "--requests=cpu=250m,memory=96Mi --limits=cpu=500m");
  EXPECT_EQ(v["output"].asString(), "deployment.apps/chatty resource requirements updated");

  // The reply alone would only show that kubectl was content, so the stored object is read back
  // from the simulator.
  auto dep = parsed(sim_->api("GET", "/apis/apps/v1/namespaces/podops/deployments/chatty"));
  const auto& res = dep["spec"]["template"]["spec"]["containers"].asArray().at(0)["resources"];
  EXPECT_EQ(res["requests"]["cpu"].asString(), "250m");
  EXPECT_EQ(res["requests"]["memory"].asString(), "96Mi");
  EXPECT_EQ(res["limits"]["cpu"].asString(), "500m");
  // The body gave no memory limit, so the fixture's 128Mi has to survive next to the new CPU
  // limit. A patch that replaced the whole limits block would lose it.
  EXPECT_EQ(res["limits"]["memory"].asString(), "128Mi") << "untouched values stay";

  // The Deployment rolled: its pod is replaced by one of a new ReplicaSet with the new
  // requests, which the owner lookup follows back to the Deployment.
  auto pods = parsed(sim_->api("GET", "/api/v1/namespaces/podops/pods?labelSelector=app%3Dchatty"));
  // "%3D" in the query is an encoded "=", so the selector is app=chatty. With one replica, exactly
  // one pod means the old one is gone and the new one exists. The check is fatal because at(0)
  // follows.
  ASSERT_EQ(pods["items"].asArray().size(), 1u) << pods.dump();
  const auto& fresh = pods["items"].asArray().at(0);
  std::string freshName = fresh["metadata"]["name"].asString();
  EXPECT_NE(freshName, kChatty);
  EXPECT_EQ(fresh["status"]["phase"].asString(), "Running");
  // The old pod asked for 100m, so 250m shows that this one was made from the patched template.
  EXPECT_EQ(fresh["spec"]["containers"].asArray().at(0)["resources"]["requests"]["cpu"].asString(),
            "250m");
  auto owner = parsed(app_->get("/api/pod/podops/" + freshName + "/owner"));
  EXPECT_EQ(owner["kind"].asString(), "Deployment") << owner.dump();
  EXPECT_EQ(owner["name"].asString(), "chatty");
  EXPECT_EQ(owner["containers"].dump(),
            R"([{"limits":{"cpu":"500m","memory":"128Mi"},"name":"app",)"
            R"("requests":{"cpu":"250m","memory":"96Mi"}}])");

  // A request above its limit is refused by the API server, and the page sees why.
  auto over = app_->post("/api/owner/podops/Deployment/chatty/patch",
                         R"({"container":"app","requests":{"memory":"1Gi"}})");
  // 1Gi is 1024Mi, well over the 128Mi limit still in place. Only a part of the error is matched,
  // since kubectl puts its own words around the server's reason.
  EXPECT_EQ(over.status, 500);
  EXPECT_NE(parsed(over)["error"].asString().find(
                "spec.template.spec.containers[0].resources.requests: Invalid value: \"1Gi\": "
                "must be less than or equal to memory limit of 128Mi"),
            std::string::npos)
      << over.body;

  // No container is named here, so the command has no -c. A failed run still returns its command
  // beside the error, so the user can see what was tried.
  auto fail =
      app_->post("/api/owner/podops/Deployment/ghost/patch", R"({"limits":{"memory":"1Gi"}})");
  EXPECT_EQ(fail.status, 500);
  auto f = parsed(fail);
  EXPECT_EQ(f["command"].asString(),
            "kubectl set resources -n podops deployment/ghost --limits=memory=1Gi");
  EXPECT_NE(f["error"].asString().find("deployments.apps \"ghost\" not found"), std::string::npos)
      << f["error"].asString();
}

// Refusals and dry runs, with a recorder in place of kubectl to see that nothing ran.
TEST(PodOpsRefusals, StartNoProcess) {
  // Has a simulator of its own, so chatty is in its original state whatever the PodOps tests did.
  // The app is declared last and so destroyed first, ahead of the simulator, recorder and home
  // directory it uses.
  TempDir fixtureDir;
  Sim sim("", {"--fixture", fixtureDir.write("podops.yaml", podopsFixture())});
  Recorder rec;
  TempDir home;
  // PATH holds the recorder's directory and nothing else, so a lookup of kubectl can only find the
  // recorder.
  App app(sim.kubeconfig(),
          App::Options{{}, {{"HOME", home.path()}, {"PATH", rec.path()}}, {}, {}});

  // How want is read depends on the row: with status 200 it is the command, empty text means any
  // error starting with "bad body: ", and anything else is the exact error.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the error, or the dry-run command
  };
  // A dry run answers with the command it would have run. Empty strings count as not set, so a
  // body full of them is refused like one without values. The GET row has no body and still gets
  // 405, so the method is checked before the body. "dryRun":"yes" is refused for its type, not
  // taken as true or false. The kind "--kubeconfig=x" would otherwise reach kubectl's command line
  // as an option.
  const Case cases[] = {
      {"POST", "/api/owner/podops/Deployment/chatty/patch",
       R"({"limits":{"memory":"1Gi"},"dryRun":true})", 200,
       "kubectl set resources -n podops deployment/chatty --limits=memory=1Gi"},
      {"POST", "/api/owner/podops/Deployment/chatty/patch", R"({"dryRun":true})", 400,
       "at least one of requests/limits must be set"},
      {"POST", "/api/owner/podops/Deployment/chatty/patch",
       R"({"requests":{"cpu":"","memory":""},"limits":{}})", 400,
       "at least one of requests/limits must be set"},
      {"GET", "/api/owner/podops/Deployment/chatty/patch", "", 405, "POST required"},
      {"POST", "/api/owner/podops/Deployment/chatty", R"({"limits":{"cpu":"1"}})", 400,
       "expected /api/owner/{ns}/{kind}/{name}/patch"},
      {"POST", "/api/owner/podops/Deployment/chatty/patch", "{not json", 400, ""},
      {"POST", "/api/owner/podops/Deployment/chatty/patch", R"({"dryRun":"yes"})", 400, ""},
      {"POST", "/api/owner/podops/--kubeconfig=x/chatty/patch", R"({"limits":{"cpu":"1"}})", 400,
       "invalid kind \"--kubeconfig=x\": must not begin with \"-\""},
      {"GET", "/api/pod/podops/-n/yaml", "", 400,
       "invalid pod name \"-n\": must not begin with \"-\""},
  };
  for (const auto& c : cases) {
    auto r = app.request(c.method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    auto v = parsed(r);
    if (c.status == 200) {
      EXPECT_EQ(v["status"].asString(), "dryrun");
      EXPECT_EQ(v["command"].asString(), c.want);
    } else if (c.want.empty()) {
      // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
      // The text after the prefix is the parser's and is left open.
      EXPECT_EQ(v["error"].asString().rfind("bad body: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(v["error"].asString(), c.want);
    }
  }
  // One check covers all the rows, and it has to come before the request below, which does start a
  // process.
  EXPECT_TRUE(rec.starts().empty());

  // The one case here that does run: the manifest goes through our kubeconfig.
  auto y = app.get("/api/pod/podops/solo/yaml");
  EXPECT_EQ(y.status, 200);
  auto starts = rec.starts();
  ASSERT_EQ(starts.size(), 1u);
  // The whole argument list is pinned, order included. The pod name is passed as a bare argument,
  // which is why names starting with "-" are refused above.
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"get", "pod", "solo", "-n", "podops", "-o", "yaml"}));
  // The variable is expected as the last entry of the process's environment and must name the same
  // file the app was started with.
  EXPECT_EQ(starts[0].env.back(), "KUBECONFIG=" + sim.kubeconfig());
}

}  // namespace
