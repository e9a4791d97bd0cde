// The handler end to end, in process: requests in, status and bodies out.
#include "core/api.h"

#include <gtest/gtest.h>

#include <chrono>

#include "collector.h"
#include "core/synthetic.h"

namespace bf::kubesim {
namespace {

// BF_SOURCE_DIR is a macro supplied by the build, so the fixtures are found whatever folder the
// test is started from.
const std::string kFixtures = std::string(BF_SOURCE_DIR) + "/tests/fixtures/";

// One request in short form. The defaults let {"GET", target} stand for an authenticated request
// without a body, and an empty auth leaves the Authorization header out altogether.
struct Call {
  std::string method;
  std::string target;
  std::string body = {};
  std::string contentType = {};
  std::string auth = "Bearer t0k";
};

// Every test gets its own server loaded with basic.yaml, so deletions, patches and injected faults
// cannot reach another test.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fx = loadFixture(kFixtures + "basic.yaml");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // half-loaded server.
    ASSERT_TRUE(fx) << fx.error().text;
    ASSERT_TRUE(api.addFixture(std::move(*fx)));
    api.setToken("t0k");
  }

  // Does the work of the HTTP layer: it splits the target into path and query, fills in the
  // headers and calls the handler directly. The query stays percent-encoded, so decoding is left
  // to the handler and is tested with it.
  Collector call(const Call& c) {
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    auto q = c.target.find('?');
    // Without a "?", q is npos and substr returns the whole target.
    r.path = c.target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = c.target.substr(q + 1);
    r.body = c.body;
    // The loopback address matters for the /_sim endpoints, which answer 403 to a remote one.
    r.remoteAddr = "127.0.0.1:40000";
    if (!c.auth.empty()) r.headers.set("Authorization", c.auth);
    if (!c.contentType.empty()) r.headers.set("Content-Type", c.contentType);
    Collector w;
    api.handle(r, w);
    return w;
  }
  Collector get(const std::string& target) { return call({"GET", target}); }

  // Gives "namespace/name" for namespaced objects and the bare name for cluster-wide ones such as
  // nodes, in the order of the response.
  static std::vector<std::string> names(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& i : list["items"].asArray()) {
      std::string ns = i["metadata"]["namespace"].asString();
      out.push_back((ns.empty() ? "" : ns + "/") + i["metadata"]["name"].asString());
    }
    return out;
  }

  // Seed 1 and a fixed clock, 2023-11-14T22:13:20Z, make generated uids and relative timestamps
  // the same on every run.
  ApiServer api{1, 1'700'000'000};
};

TEST_F(Api, UnauthenticatedRequestsGet401Status) {
  // The empty entry sends no header at all. "Bearer t0k0" starts with the right token, so a
  // comparison of only the first characters would let it through.
  for (const char* auth : {"", "Bearer wrong", "Basic dTpw", "Bearer t0k0"}) {
    auto w = call({"GET", "/api/v1/pods", "", "", auth});
    EXPECT_EQ(w.status, 401) << auth;
    // The body is compared byte for byte, including key order and the final newline.
    EXPECT_EQ(w.body,
              "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":{},\"status\":\"Failure\","
              "\"message\":\"Unauthorized\",\"reason\":\"Unauthorized\",\"code\":401}\n");
  }
  // A client certificate the TLS layer verified is enough.
  http::Request r;
  r.method = "GET";
  // Only the path is filled in, not the target, so routing and the 200 below rest on the path
  // alone.
  r.path = "/api/v1/nodes";
  r.peerCommonName = "sim-admin";
  Collector w;
  api.handle(r, w);
  EXPECT_EQ(w.status, 200);
}

TEST_F(Api, Discovery) {
  auto w = get("/api");
  EXPECT_EQ(w.json()["kind"].asString(), "APIVersions");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  auto groups = get("/apis").json();
  std::vector<std::string> gvs;
  for (const auto& g : groups["groups"].asArray()) {
    gvs.push_back(g["preferredVersion"]["groupVersion"].asString());
  }
  // The order is part of the check. The core "v1" group is absent because it is listed under /api,
  // not /apis.
  EXPECT_EQ(gvs, (std::vector<std::string>{"apps/v1", "batch/v1", "autoscaling/v2",
                                           "rbac.authorization.k8s.io/v1",
                                           "metrics.k8s.io/v1beta1"}));
  auto core = get("/api/v1").json();
  // The checks on the pods entry sit inside the loop, so without this flag they would pass
  // silently if the entry were missing.
  bool pods = false;
  for (const auto& r : core["resources"].asArray()) {
    if (r["name"].asString() != "pods") continue;
    pods = true;
    EXPECT_EQ(r["shortNames"].dump(), R"(["po"])");
    EXPECT_TRUE(r["namespaced"].asBool());
  }
  EXPECT_TRUE(pods);
  auto apps = get("/apis/apps/v1").json();
  EXPECT_EQ(apps["groupVersion"].asString(), "apps/v1");
  EXPECT_EQ(get("/apis/nope/v1").status, 404);
  EXPECT_EQ(get("/version").json()["minor"].asString(), "32");
}

// Selectors are sent percent-encoded, as a client would send them; %3D is "=".
TEST_F(Api, ListsAndSelectors) {
  struct Case {
    const char* target;
    std::vector<std::string> names;
  };
  // An empty value, as in "spec.nodeName=", finds pods not yet placed on a node. A label key on
  // its own asks whether the label exists, and commas join conditions that must all hold. An
  // unknown namespace gives an empty list with status 200, not 404.
  for (const Case& c : std::initializer_list<Case>{
           {"/api/v1/namespaces/batch/pods",
            {"batch/import-once-h7g6f", "batch/report-28930000-7xk2p"}},
           {"/api/v1/namespaces/shop/pods?labelSelector=app%3Dapi",
            {"shop/api-7d9f8b6c5-q8w2n", "shop/api-7d9f8b6c5-x2x4k"}},
           {"/api/v1/pods?fieldSelector=spec.nodeName%3D", {"shop/cache-5c6d7f8b9-pend1"}},
           {"/api/v1/pods?fieldSelector=spec.nodeName%3Dworker-2",
            {"default/gateway-7f6d5c4b3-m9k2p"}},
           {"/api/v1/namespaces/default/events?fieldSelector=involvedObject.name%3Dflaky-task,"
            "involvedObject.kind%3DPod,type%3DWarning",
            {"default/flaky-task.17f0a1", "default/flaky-task.17f0a2"}},
           {"/api/v1/namespaces/default/pods?fieldSelector=status.phase!%3DRunning",
            {"default/flaky-task", "default/legacy-ui-6c5b4a3d2-kk7ll"}},
           {"/api/v1/nodes?labelSelector=node-role.kubernetes.io/control-plane", {"cp-1"}},
           {"/apis/batch/v1/namespaces/batch/cronjobs", {"batch/report"}},
           {"/apis/metrics.k8s.io/v1beta1/nodes", {"cp-1", "worker-1"}},
           {"/apis/metrics.k8s.io/v1beta1/namespaces/kube-system/pods",
            {"kube-system/coredns-5d78c9869d-abcde", "kube-system/node-exporter-4kq9s"}},
           {"/api/v1/namespaces/nowhere/pods", {}},
       }) {
    auto w = get(c.target);
    ASSERT_EQ(w.status, 200) << c.target << " " << w.body;
    EXPECT_EQ(names(w.json()), c.names) << c.target;
  }
  auto all = get("/api/v1/pods").json();
  EXPECT_EQ(all["kind"].asString(), "PodList");
  EXPECT_FALSE(all["metadata"]["resourceVersion"].asString().empty());
  auto nsList = names(get("/api/v1/namespaces").json());
  // Namespaces are cluster-wide objects, so their names appear without a prefix.
  EXPECT_EQ(nsList, (std::vector<std::string>{"batch", "default", "kube-system", "shop"}));
  // The decoded selector is "app in (", whose set never closes. It is rejected instead of being
  // treated as matching nothing.
  EXPECT_EQ(get("/api/v1/pods?labelSelector=app%20in%20(").status, 400);
}

TEST_F(Api, GetFillsDefaultsAndResolvesOwners) {
  auto pod = get("/api/v1/namespaces/shop/pods/api-7d9f8b6c5-x2x4k").json();
  EXPECT_EQ(pod["apiVersion"].asString(), "v1");
  EXPECT_EQ(pod["metadata"]["creationTimestamp"].asString(), "2023-11-13T21:13:20Z");  // now - 25h
  auto rs = get("/apis/apps/v1/namespaces/shop/replicasets/api-7d9f8b6c5").json();
  EXPECT_FALSE(rs["metadata"]["uid"].asString().empty());
  // The pod's owner reference must carry the uid the ReplicaSet really has, or clients that follow
  // owners by uid would find no match.
  EXPECT_EQ(pod["metadata"]["ownerReferences"].asArray()[0]["uid"].asString(),
            rs["metadata"]["uid"].asString());
  // The same seed gives the same uid.
  ApiServer other(1, 0);
  // The two servers have different clocks, so the uid depends on the seed and the text but not on
  // the time.
  EXPECT_EQ(other.makeUid("x"), api.makeUid("x"));
  EXPECT_NE(ApiServer(2, 0).makeUid("x"), api.makeUid("x"));

  auto missing = get("/api/v1/namespaces/shop/pods/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["message"].asString(), "pods \"x\" not found");
  EXPECT_EQ(missing.json()["reason"].asString(), "NotFound");
  // Outside the core group the resource name is followed by its group: "deployments.apps", but
  // plain "pods".
  EXPECT_EQ(get("/apis/apps/v1/namespaces/shop/deployments/x").json()["message"].asString(),
            "deployments.apps \"x\" not found");
}

// A pod with one container may leave the container out of the request; one with several must name
// it, and the error lists the choices.
TEST_F(Api, Logs) {
  struct Case {
    const char* target;
    int status;
    const char* body;  // text, or the Status message
  };
  const std::string base = "/api/v1/namespaces/shop/pods/";
  // The case with follow=true must also return, because the call runs in process and would
  // otherwise block the test.
  for (const Case& c : std::initializer_list<Case>{
           {"api-7d9f8b6c5-q8w2n/log?tailLines=1", 200,
            "2025-01-01T10:00:05Z FATAL giving up after 3 attempts\n"},
           {"api-7d9f8b6c5-q8w2n/log?container=api&tailLines=2&follow=true", 200,
            "2025-01-01T10:00:05Z ERROR dial tcp 10.244.1.30:5432: connect: connection refused\n"
            "2025-01-01T10:00:05Z FATAL giving up after 3 attempts\n"},
           {"checkout-5f4d3c2b1-zx9qv/log?container=sidecar", 200, "proxy listening on :15001\n"},
           {"checkout-5f4d3c2b1-zx9qv/log", 400,
            "a container name must be specified for pod checkout-5f4d3c2b1-zx9qv, choose one of: "
            "[app sidecar]"},
           {"checkout-5f4d3c2b1-zx9qv/log?container=nope", 400,
            "container nope is not valid for pod checkout-5f4d3c2b1-zx9qv"},
           {"gone/log", 404, "pods \"gone\" not found"},
       }) {
    auto w = get(base + c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    // Success sends the log as plain text, while a failure sends a JSON Status, so the expected
    // text is found in different places.
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body) << c.target;
    } else {
      EXPECT_EQ(w.json()["message"].asString(), c.body) << c.target;
    }
  }
  // Pods without fixture logs still have a few lines.
  auto gen = get(base + "db-0/log");
  EXPECT_EQ(gen.status, 200);
  EXPECT_NE(gen.body.find("postgres"), std::string::npos);
}

// The steps build on each other: db-0 is deleted first and therefore is also missing from the list
// checked near the end.
TEST_F(Api, DeleteRemovesObjects) {
  auto del = call({"DELETE", "/api/v1/namespaces/shop/pods/db-0"});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json()["metadata"]["name"].asString(), "db-0");
  EXPECT_EQ(get("/api/v1/namespaces/shop/pods/db-0").status, 404);
  // Deleting again gives 404, so a repeated delete is not treated as a success.
  EXPECT_EQ(call({"DELETE", "/api/v1/namespaces/shop/pods/db-0"}).status, 404);

  auto dry = call({"DELETE", "/api/v1/namespaces/batch/pods?dryRun=All"});
  // A dry run answers with the two pods it would delete, and the following list shows that both
  // are still there.
  EXPECT_EQ(names(dry.json()).size(), 2u);
  EXPECT_EQ(names(get("/api/v1/namespaces/batch/pods").json()).size(), 2u);

  auto coll = call({"DELETE", "/api/v1/namespaces/shop/pods?labelSelector=app%3Dapi"});
  EXPECT_EQ(coll.status, 200);
  EXPECT_EQ(coll.json()["kind"].asString(), "PodList");
  // The response lists what was removed, which is how a caller learns what the selector matched.
  EXPECT_EQ(names(coll.json()).size(), 2u);
  EXPECT_EQ(names(get("/api/v1/namespaces/shop/pods").json()),
            (std::vector<std::string>{"shop/cache-5c6d7f8b9-pend1", "shop/checkout-5f4d3c2b1-zx9qv",
                                      "shop/migrate-db"}));
  // Every namespace at once is not a collection the server deletes.
  EXPECT_EQ(call({"DELETE", "/api/v1/pods"}).status, 405);
  // The default namespace still has its three pods, so the refused request had no partial effect.
  EXPECT_EQ(names(get("/api/v1/namespaces/default/pods").json()).size(), 3u);
}

// Runs the same patch first as a dry run and then for real, so the preview can be compared with
// the stored result.
TEST_F(Api, PatchWorkloads) {
  const std::string path = "/apis/apps/v1/namespaces/shop/deployments/api";
  // A strategic merge matches containers by name, so naming only "api" and its cpu values leaves
  // its other fields alone. The $setElementOrder entry is an instruction about list order and not
  // a field to store.
  const std::string patch =
      R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"api"}],
    "containers":[{"name":"api","resources":{"requests":{"cpu":"250m"},"limits":{"cpu":"1"}}}]}}}})";
  const std::string smp = "application/strategic-merge-patch+json";
  auto before = get(path).json();

  auto dry = call({"PATCH", path + "?dryRun=All&fieldManager=kubectl-set", patch, smp});
  ASSERT_EQ(dry.status, 200) << dry.body;
  // Only cpu was in the patch; the memory values come from the stored object. Replacing the list
  // instead of merging it would lose them.
  EXPECT_EQ(
      dry.json()["spec"]["template"]["spec"]["containers"].asArray()[0]["resources"].dump(),
      R"({"limits":{"cpu":"1","memory":"256Mi"},"requests":{"cpu":"250m","memory":"128Mi"}})");
  // The full body includes the resourceVersion, so equality also shows that a dry run does not
  // count as a change.
  EXPECT_EQ(get(path).body, before.dump() + "\n");

  auto applied = call({"PATCH", path + "?fieldManager=kubectl-set", patch, smp});
  ASSERT_EQ(applied.status, 200);
  auto after = get(path).json();
  EXPECT_EQ(after["spec"].dump(), dry.json()["spec"].dump());
  // A changed spec raises the generation by exactly one and gives a new resourceVersion, while the
  // uid stays because it is still the same object.
  EXPECT_EQ(after["metadata"]["generation"].asInt(), before["metadata"]["generation"].asInt() + 1);
  EXPECT_NE(after["metadata"]["resourceVersion"].asString(),
            before["metadata"]["resourceVersion"].asString());
  EXPECT_EQ(after["metadata"]["uid"].asString(), before["metadata"]["uid"].asString());

  auto merge = call({"PATCH", "/apis/apps/v1/namespaces/shop/statefulsets/db",
                     R"({"metadata":{"labels":{"patched":"yes"},"name":"renamed"}})",
                     "application/merge-patch+json"});
  ASSERT_EQ(merge.status, 200);
  // The patch also tries to rename the object. The name is kept and the rest of the patch is
  // applied.
  EXPECT_EQ(merge.json()["metadata"]["name"].asString(), "db");
  // Finding the object through the new label shows that selectors work on the patched data.
  EXPECT_EQ(names(get("/apis/apps/v1/statefulsets?labelSelector=patched%3Dyes").json()),
            (std::vector<std::string>{"shop/db"}));

  // Three separate refusals: a patch format the server does not support, a body that is not JSON,
  // and an object that does not exist.
  EXPECT_EQ(call({"PATCH", path, patch, "application/json-patch+json"}).status, 415);
  EXPECT_EQ(call({"PATCH", path, "{not json", smp}).status, 400);
  EXPECT_EQ(call({"PATCH", "/apis/apps/v1/namespaces/shop/daemonsets/x", patch, smp}).status, 404);
}

TEST_F(Api, NodeSummaries) {
  auto cp = get("/api/v1/nodes/cp-1/proxy/stats/summary").json();
  EXPECT_EQ(cp["node"]["nodeName"].asString(), "cp-1");
  EXPECT_EQ(cp["node"]["fs"]["usedBytes"].asInt(), 20000000000);
  EXPECT_EQ(cp["node"]["fs"]["capacityBytes"].asInt(), 100000000000);
  auto dflt = get("/api/v1/nodes/worker-1/proxy/stats/summary").json();
  EXPECT_GT(dflt["node"]["fs"]["capacityBytes"].asInt(), 0);
  // The exact default sizes are left open; what must hold is that used and available add up to the
  // capacity.
  EXPECT_EQ(dflt["node"]["fs"]["usedBytes"].asInt() + dflt["node"]["fs"]["availableBytes"].asInt(),
            dflt["node"]["fs"]["capacityBytes"].asInt());
  // worker-2 is a known node whose summary fails, hence 500, while a node that does not exist
  // gives 404. Clients have to cope with both.
  EXPECT_EQ(get("/api/v1/nodes/worker-2/proxy/stats/summary").status, 500);
  EXPECT_EQ(get("/api/v1/nodes/ghost/proxy/stats/summary").status, 404);
}

TEST_F(Api, AdminFaultsObjectsAndCounts) {
  // Admin calls send no token, since the /_sim endpoints go by the loopback address that call
  // fills in.
  auto admin = [&](const std::string& method, const std::string& path,
                   const std::string& body = {}) {
    return call({method, path, body, "application/json", ""});
  };
  // Clears the counters so that the totals checked further down cover only this test's own
  // requests.
  EXPECT_EQ(admin("DELETE", "/_sim/requests").status, 200);
  ASSERT_EQ(admin("POST", "/_sim/faults",
                  R"({"path":"/api/v1/pods","method":"GET","status":500,"message":"boom"})")
                .status,
            200);
  auto failed = get("/api/v1/pods");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["message"].asString(), "boom");
  EXPECT_EQ(get("/api/v1/namespaces/shop/pods").status, 200);  // exact path only
  // A trailing "*" makes the path a prefix. Leaving out the method still catches a GET, and
  // leaving out the message gives "injected fault".
  EXPECT_EQ(admin("POST", "/_sim/faults", R"({"path":"/apis/*","status":503})").status, 200);
  EXPECT_EQ(get("/apis/apps/v1/deployments").status, 503);
  EXPECT_EQ(get("/apis/apps/v1/deployments").json()["message"].asString(), "injected fault");

  // status 0 only delays.
  EXPECT_EQ(admin("DELETE", "/_sim/faults").status, 200);
  EXPECT_EQ(admin("POST", "/_sim/faults", R"({"path":"/api/v1/nodes","delayMs":150})").status, 200);
  // A steady clock cannot jump when the system time is adjusted, so the measured delay is
  // reliable.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/v1/nodes").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(admin("DELETE", "/_sim/faults").status, 200);
  EXPECT_EQ(get("/api/v1/pods").status, 200);

  // A fault without a path could not be matched to a request, so it is refused, as is a body that
  // is not JSON.
  EXPECT_EQ(admin("POST", "/_sim/faults", R"({"status":500})").status, 400);
  EXPECT_EQ(admin("POST", "/_sim/faults", "nope").status, 400);

  auto counts = admin("GET", "/_sim/requests").json();
  // The two requests are the one that failed with the injected 500 and the one after the faults
  // were cleared, so failed requests count too. The namespaced list has its own path and is not
  // included.
  EXPECT_EQ(counts["/api/v1/pods"].asInt(), 2);
  EXPECT_EQ(counts["/api/v1/nodes"].asInt(), 1);
  EXPECT_FALSE(counts.has("/_sim/faults"));

  // The creation time is relative to the server's clock, and cpu is given as a JSON number on
  // purpose.
  auto added = admin(
      "POST", "/_sim/objects",
      R"({"kind":"Pod","metadata":{"name":"late","namespace":"fresh","creationTimestamp":"-2m"},
                         "spec":{"containers":[{"name":"c","resources":{"requests":{"cpu":1}}}]}})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto pod = get("/api/v1/namespaces/fresh/pods/late").json();
  // Two minutes before the fixed clock of 22:13:20.
  EXPECT_EQ(pod["metadata"]["creationTimestamp"].asString(), "2023-11-14T22:11:20Z");
  // The number 1 is stored as the string "1", the form in which clients expect quantities.
  EXPECT_EQ(pod["spec"]["containers"].asArray()[0]["resources"]["requests"]["cpu"].dump(), "\"1\"");
  EXPECT_EQ(get("/api/v1/namespaces/fresh").status, 200);  // its namespace came with it
  auto bad = admin("POST", "/_sim/objects", R"({"kind":"Gizmo","metadata":{"name":"g"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("unknown kind"), std::string::npos);

  http::Request remote;
  remote.method = "GET";
  remote.path = "/_sim/requests";
  // The address is not loopback, so the request is refused with 403.
  remote.remoteAddr = "10.1.2.3:5555";
  Collector w;
  api.handle(remote, w);
  EXPECT_EQ(w.status, 403);
}

TEST_F(Api, TablesForKubectl) {
  http::Request r;
  r.method = "GET";
  r.path = "/api/v1/namespaces/shop/pods";
  r.headers.set("Authorization", "Bearer t0k");
  // Asks for a Table first and plain JSON as the fallback, the way kubectl does for its column
  // output.
  r.headers.set("Accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json");
  Collector w;
  api.handle(r, w);
  auto t = w.json();
  EXPECT_EQ(t["kind"].asString(), "Table");
  std::map<std::string, std::string> status;
  for (const auto& row : t["rows"].asArray()) {
    // Cell 0 is the pod's name and cell 2 its status.
    status[row["cells"].asArray()[0].asString()] = row["cells"].asArray()[2].asString();
    EXPECT_EQ(row["object"]["kind"].asString(), "Pod");
  }
  // The status column shows the more telling reason, such as CrashLoopBackOff, where there is one,
  // and otherwise the phase.
  EXPECT_EQ(status["api-7d9f8b6c5-q8w2n"], "CrashLoopBackOff");
  EXPECT_EQ(status["migrate-db"], "Error");
  EXPECT_EQ(status["db-0"], "Running");
  EXPECT_EQ(status["cache-5c6d7f8b9-pend1"], "Pending");
}

TEST(Synthetic, DeterministicAndRealistic) {
  // The second number is the count of pods and the third the count of nodes, as the store sizes
  // below confirm.
  auto spec = parseSyntheticSpec("3:200:5");
  ASSERT_TRUE(spec);
  auto a = generateCluster(*spec, 7);
  auto b = generateCluster(*spec, 7);
  ASSERT_EQ(a.size(), b.size());
  // Comparing the serialised text covers the content and the order of the objects.
  for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i].dump(), b[i].dump());
  EXPECT_NE(generateCluster(*spec, 8).front().dump() + generateCluster(*spec, 8).back().dump(),
            a.front().dump() + a.back().dump());

  ApiServer api(7, 1'700'000'000);
  // The objects are moved into the server, so every comparison that uses a has to come before this
  // line.
  auto added = api.addObjects(std::move(a));
  ASSERT_TRUE(added) << added.error().text;
  const ResourceInfo* pods = findResource("", "v1", "pods");
  const ResourceInfo* nodes = findResource("", "v1", "nodes");
  EXPECT_EQ(api.store().size(*pods), 200u);
  EXPECT_EQ(api.store().size(*nodes), 5u);
  std::map<std::string, int> phases;
  size_t bytes = 0;
  // An empty namespace lists the pods of all namespaces.
  for (const auto& e : api.store().list(*pods, "")) {
    phases[e->field("status.phase").value_or("")]++;
    bytes += e->json.size();
  }
  // More than three quarters of the 200 pods run, but at least one is pending or failed, so views
  // of unhealthy pods have something to show.
  EXPECT_GT(phases["Running"], 150);
  EXPECT_GT(phases["Pending"] + phases["Failed"], 0);
  EXPECT_GT(bytes / 200, 3000u);  // several KB of JSON per pod

  // Refused are an empty text, a single number, a zero in the first or last place, letters, and a
  // fourth field.
  for (const char* bad : {"", "5", "0:10", "a:b", "1:2:3:4", "2:10:0"}) {
    EXPECT_FALSE(parseSyntheticSpec(bad)) << bad;
  }
  // The node count may be left out and is then chosen by the parser: 100 nodes for 10000 pods.
  EXPECT_EQ(parseSyntheticSpec("20:10000")->nodes, 100);
}

}  // namespace
}  // namespace bf::kubesim
