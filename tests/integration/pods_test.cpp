// /api/pods end to end: the real binary against kubesim's basic cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/json/value.h"
#include "support/harness.h"

using namespace bft;
using bf::json::Value;

namespace {

// Looks a row up by namespace and name. The pointer leads into rows, so it is valid only while the
// caller keeps that value. A missing row is reported as a test failure, and the caller still gets
// a pointer to an empty value, so the checks after it can run without a null dereference.
const Value* row(const Value& rows, const std::string& ns, const std::string& name) {
  for (const auto& r : rows.asArray()) {
    if (r["namespace"].asString() == ns && r["name"].asString() == name) return &r;
  }
  ADD_FAILURE() << "no row " << ns << "/" << name;
  // Static, because its address is returned and must outlive the call.
  static Value none;
  return &none;
}

class PodsTest : public BasicClusterTest {};

}  // namespace

// One listing serves all the checks. After order and layout, each named row stands for a different
// way the message, readiness, usage or owner is worked out.
TEST_F(PodsTest, FullRowsSortedWithReasons) {
  auto r = app_->get("/api/pods");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  ASSERT_EQ(r.body.back(), '\n');
  auto rows = parsed(r);
  // Fatal, and needed for the order check below, which an empty list would pass.
  ASSERT_GE(rows.asArray().size(), 10u);
  // Sorted by namespace, then name, byte order.
  std::vector<std::string> keys;
  for (const auto& x : rows.asArray()) {
    keys.push_back(x["namespace"].asString() + "/" + x["name"].asString());
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // A healthy pod: the whole row, member order included.
  const std::string healthy = R"({"namespace":"shop","name":"api-7d9f8b6c5-x2x4k","ready":"1/1",)"
      R"("status":"Running","restarts":0,"cpuUsage":"120m","memUsage":"150Mi","rawCpu":120,)"
      R"("rawMem":157286400,"nodeName":"worker-1","podIP":"10.244.1.15","isReady":true,)"
      R"("message":"OK","age":"1d","containers":["api"],"cpuRequest":100,"cpuLimit":500,)"
      R"("memRequest":134217728,"memLimit":268435456,"ownerKind":"ReplicaSet",)"
      R"("ownerName":"api-7d9f8b6c5","health":"ok"})";
  // Searched for in the raw text, because member order would not show after parsing. The raw
  // figures match the shown ones: 150Mi is 150 * 1048576 = 157286400 bytes.
  EXPECT_NE(r.body.find(healthy), std::string::npos) << r.body;

  auto crash = row(rows, "shop", "api-7d9f8b6c5-q8w2n");
  std::string msg = (*crash)["message"].asString();
  EXPECT_EQ(msg.rfind("CrashLoopBackOff: back-off 5m0s restarting", 0), 0u) << msg;
  // The cut applies to the text after the reason: 18 characters of "CrashLoopBackOff: " plus 140,
  // so 158 in total. The closing "..." counts towards the 140, which leaves 137 characters of the
  // original.
  EXPECT_EQ(msg.size(), std::string("CrashLoopBackOff: ").size() + 140);
  EXPECT_EQ(msg.substr(msg.size() - 3), "...");
  EXPECT_EQ((*crash)["restarts"].asInt(), 12);
  // A dash stands for usage that is not known, as distinct from a measured zero.
  EXPECT_EQ((*crash)["cpuUsage"].asString(), "-");

  // A pod without an owner reports an empty ownerKind.
  EXPECT_EQ((*row(rows, "shop", "migrate-db"))["message"].asString(), "Error (137)");
  EXPECT_EQ((*row(rows, "shop", "migrate-db"))["ownerKind"].asString(), "");
  auto pend = row(rows, "shop", "cache-5c6d7f8b9-pend1");
  EXPECT_EQ((*pend)["message"].asString().rfind("Unschedulable: ", 0), 0u);
  // A pod that was never scheduled shows 0/0. Its isReady must still be false, so equal counts
  // alone do not make a pod ready.
  EXPECT_EQ((*pend)["ready"].asString(), "0/0");
  EXPECT_FALSE((*pend)["isReady"].asBool());
  auto gw = row(rows, "default", "gateway-7f6d5c4b3-m9k2p");
  // With one of two containers ready the message falls back to the phase; "OK" is kept for healthy
  // pods.
  EXPECT_EQ((*gw)["message"].asString(), "Running");
  EXPECT_EQ((*gw)["ready"].asString(), "1/2");
  EXPECT_EQ((*gw)["cpuUsage"].asString(), "27m");  // 25m + 1500u, ceiling
  EXPECT_EQ((*row(rows, "default", "legacy-ui-6c5b4a3d2-kk7ll"))["message"].asString().rfind(
                "ImagePullBackOff", 0),
            0u);
  auto co = row(rows, "shop", "checkout-5f4d3c2b1-zx9qv");
  // Memory is rounded down for display: 1572864 bytes are 1.5Mi and show as 1Mi. CPU, in the
  // gateway row above, is rounded up. The raw field keeps the exact number.
  EXPECT_EQ((*co)["memUsage"].asString(), "1Mi");
  EXPECT_EQ((*co)["rawMem"].asInt(), 1572864);
  auto rep = row(rows, "batch", "report-28930000-7xk2p");
  // A finished pod counts as ready. Its owner is given as the CronJob behind the Job.
  EXPECT_EQ((*rep)["message"].asString(), "Completed");
  EXPECT_TRUE((*rep)["isReady"].asBool());
  EXPECT_EQ((*rep)["ownerKind"].asString(), "CronJob");
  EXPECT_EQ((*rep)["ownerName"].asString(), "report");
  // The latest Warning event explains a Failed pod without container reasons.
  EXPECT_EQ((*row(rows, "default", "flaky-task"))["message"].asString(),
            "BackOff: Back-off restarting failed container task in pod flaky-task_default");
}

// Usage, Jobs and events only enrich the rows. With all three lists failing the answer must still
// be 200, with plainer values in the fields that depend on them.
TEST_F(PodsTest, BestEffortListsFailQuietly) {
  sim_->fault("/apis/metrics.k8s.io/v1beta1/pods", 503);
  sim_->fault("/apis/batch/v1/jobs", 500);
  sim_->fault("/api/v1/events", 500);
  auto r = app_->get("/api/pods");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = parsed(r);
  for (const auto& x : rows.asArray()) {
    EXPECT_EQ(x["cpuUsage"].asString(), "-");
    EXPECT_EQ(x["memUsage"].asString(), "-");
    EXPECT_EQ(x["rawCpu"].asInt(), 0);
  }
  auto rep = row(rows, "batch", "report-28930000-7xk2p");
  // Without the Jobs list the step from Job to CronJob cannot be made, so the pod's direct owner
  // is shown, compared with CronJob "report" in the test above.
  EXPECT_EQ((*rep)["ownerKind"].asString(), "Job");
  EXPECT_EQ((*rep)["ownerName"].asString(), "report-28930000");
  // With no events to explain the failure, the message is just the phase.
  EXPECT_EQ((*row(rows, "default", "flaky-task"))["message"].asString(), "Failed");
}

// The pod list itself cannot be done without, so its failure ends the request and the API's
// message is passed on unchanged.
TEST_F(PodsTest, PodListingFailureIs500) {
  sim_->fault("/api/v1/pods", 500, 0, "GET", "etcd is on fire");
  auto r = app_->get("/api/pods");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"etcd is on fire\"}\n");
}

// The simulator holds its answer back for 20 seconds, so the app has to give up by itself. The
// bound of 19 seconds lies just under that delay: an app that merely waited for the reply would
// fail it.
TEST_F(PodsTest, PodListingTimeoutIs500) {
  sim_->fault("/api/v1/pods", 0, 20000);
  // A steady clock, so that a change of the system time cannot distort the measurement.
  auto t0 = std::chrono::steady_clock::now();
  auto r = app_->get("/api/pods");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("context deadline exceeded"), std::string::npos) << r.body;
  EXPECT_LT(took, 19s);
}

// Reaches the same simulator in three ways: with a client certificate, with a token from an exec
// plugin, and with no credentials at all.
TEST(PodsAuth, ClientCertAndExecPlugin) {
  Sim sim("basic.yaml");
  TempDir dir;
  std::string kc = readFile(sim.kubeconfig());
  // The certificate user.
  std::string certKc = kc;
  // Only the current context is switched; cluster and users stay as the simulator wrote them. The
  // ASSERT matters because replace() throws when given npos as its position.
  auto cc = certKc.find("current-context: sim");
  ASSERT_NE(cc, std::string::npos);
  certKc.replace(cc, std::string("current-context: sim").size(), "current-context: sim-cert");
  {
    App app(dir.write("cert.yaml", certKc, 0600));
    EXPECT_EQ(app.get("/api/pods").status, 200);
  }
  // An exec credential plugin that hands out the token and counts its runs.
  std::string plugin = dir.write("plugin.sh",
                                 "#!/bin/sh\necho run >> " + dir.file("runs") +
                                     "\ncat <<EOF\n{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                                     "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" +
                                     sim.token() + "\"}}\nEOF\n",
                                 0755);
  // The user has nothing but the exec entry, so a successful request proves the plugin's token was
  // used. Kubernetes requires interactiveMode for the v1 form of this API.
  std::string execKc = dir.write(
      "exec.yaml",
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + sim.url() +
          "\n    insecure-skip-tls-verify: true\nusers:\n- name: u\n  user:\n    exec:\n"
          "      apiVersion: client.authentication.k8s.io/v1\n      command: " +
          plugin + "\n      interactiveMode: Never\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
          "current-context: x\n",
      0600);
  App app(execKc);
  EXPECT_EQ(app.get("/api/pods").status, 200);
  // The second request is what tests the cache: a plugin run per request would leave two lines in
  // the runs file.
  EXPECT_EQ(app.get("/api/pods").status, 200);
  // Cached: no expiry given, so one run serves every request.
  EXPECT_EQ(readFile(dir.file("runs")), "run\n");
  // A user without credentials is refused with the API's own message.
  std::string anon = dir.write(
      "anon.yaml",
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + sim.url() +
          "\n    insecure-skip-tls-verify: true\nusers:\n- name: u\n  user: {}\ncontexts:\n"
          "- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n",
      0600);
  // Missing credentials do not stop the app from starting. The refusal shows on the first request,
  // as status 500 and not 401.
  App anonApp(anon);
  auto r = anonApp.get("/api/pods");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Unauthorized\"}\n");
}
