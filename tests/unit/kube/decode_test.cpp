/*
 * Feeds literal JSON answers to the Kubernetes decoders and checks the plain structs that come
 * out. List decoders return a vector of objects, the item-by-item variants hand each object to a
 * callback, and the single-object decoders read the root itself. Results carry either a value or
 * an error, so a test asserts ok() before it looks inside. The inputs mix full objects with sparse
 * ones to fix what a missing or null field turns into, and the last tests cover error texts and
 * very large lists.
 */
#include "platform/kube/decode.h"

#include <gtest/gtest.h>

namespace bf::kube {
namespace {

TEST(Decode, PodListReadsTheFieldsTheViewsUse) {
  // The first pod puts status before metadata and spec, so decoding must not depend on key order.
  // It also holds near misses: an owner that is not the controller, a lastState beside the state,
  // and an init container with its own status. The second pod has almost nothing set.
  const std::string json = R"({
    "kind": "PodList", "apiVersion": "v1", "metadata": {"resourceVersion": "7"},
    "items": [
      {"status": {"phase": "Running", "podIP": "10.0.0.5",
                  "conditions": [{"type": "Ready", "status": "False", "reason": "ContainersNotReady",
                                  "message": "not ready", "lastTransitionTime": "2024-05-01T10:00:00Z"}],
                  "initContainerStatuses": [{"name": "init", "ready": true, "restartCount": 9}],
                  "containerStatuses": [
                    {"name": "app", "ready": false, "restartCount": 4, "image": "x",
                     "state": {"waiting": {"reason": "CrashLoopBackOff", "message": "back-off 5m0s\nmore"}},
                     "lastState": {"terminated": {"reason": "Error", "exitCode": 1}}},
                    {"name": "side", "ready": true, "restartCount": 0,
                     "state": {"terminated": {"reason": "Error", "message": "oom", "exitCode": 137}}},
                    {"name": "ok", "ready": true, "restartCount": 1, "state": {"running": {"startedAt": "2024-05-01T10:00:00Z"}}}]},
       "metadata": {"name": "web-1", "namespace": "shop", "uid": "u1",
                    "creationTimestamp": "2024-05-01T10:00:00Z",
                    "labels": {"app": "web", "tier": "front"},
                    "ownerReferences": [
                      {"apiVersion": "v1", "kind": "Thing", "name": "t"},
                      {"apiVersion": "apps/v1", "kind": "ReplicaSet", "name": "web-6d4f", "controller": true}]},
       "spec": {"nodeName": "node-a",
                "initContainers": [{"name": "init", "image": "busybox"}],
                "containers": [
                  {"name": "app", "image": "shop/web:1",
                   "resources": {"requests": {"cpu": "250m", "memory": "128Mi"},
                                 "limits": {"cpu": 1, "memory": "1Gi"}},
                   "ports": [{"name": "http", "containerPort": 8080, "protocol": "TCP"}]},
                  {"name": "side", "image": "side:2", "resources": {}}]}},
      {"metadata": {"name": "pending", "namespace": "shop", "creationTimestamp": null},
       "spec": {"containers": [{"name": "c"}]},
       "status": {"phase": "Pending",
                  "conditions": [{"type": "PodScheduled", "status": "False", "reason": "Unschedulable",
                                  "message": "0/3 nodes are available"}]}}
    ]})";
  auto r = decodePodList(json);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  const Pod& p = (*r)[0];
  EXPECT_EQ(p.meta.name, "web-1");
  EXPECT_EQ(p.meta.namespace_, "shop");
  // Timestamps become Unix seconds; this is 2024-05-01 10:00:00 UTC.
  EXPECT_EQ(p.meta.creationTimestamp, 1714557600);
  ASSERT_EQ(p.meta.labels.size(), 2u);
  EXPECT_EQ(p.meta.labels[1], (std::pair<std::string, std::string>("tier", "front")));
  // The owner flagged as controller is the second in the list, so taking the first entry would
  // give "Thing". The result is a pointer, checked for null before it is used.
  ASSERT_NE(p.meta.controllerRef(), nullptr);
  EXPECT_EQ(p.meta.controllerRef()->kind, "ReplicaSet");
  EXPECT_EQ(p.meta.controllerRef()->name, "web-6d4f");
  EXPECT_EQ(p.nodeName, "node-a");
  EXPECT_EQ(p.phase, "Running");
  EXPECT_EQ(p.podIP, "10.0.0.5");
  ASSERT_EQ(p.containers.size(), 2u);
  EXPECT_EQ(p.containers[0].image, "shop/web:1");
  // CPU is compared in thousandths of a core, so "250m" is 250 and a limit of 1 is 1000. Memory is
  // in bytes, where "128Mi" is 128 times 1048576.
  EXPECT_EQ(p.containers[0].requests.get("cpu").milliValue(), 250);
  EXPECT_EQ(p.containers[0].requests.get("memory").value(), 128 * 1048576);
  EXPECT_EQ(p.containers[0].limits.get("cpu").milliValue(), 1000);  // a bare number
  EXPECT_EQ(p.containers[0].limits.get("memory").toString(), "1Gi");
  // An absent resource reads as zero through get(), and has() tells it apart from one that was set
  // to zero.
  EXPECT_FALSE(p.containers[1].requests.has("cpu"));
  EXPECT_TRUE(p.containers[1].requests.get("cpu").isZero());
  ASSERT_EQ(p.containers[0].ports.size(), 1u);
  EXPECT_EQ(p.containers[0].ports[0].containerPort, 8080);
  EXPECT_EQ(p.containers[0].ports[0].name, "http");
  ASSERT_EQ(p.initContainers.size(), 1u);
  ASSERT_EQ(p.conditions.size(), 1u);
  EXPECT_EQ(p.conditions[0].reason, "ContainersNotReady");
  EXPECT_EQ(p.conditions[0].lastTransitionTime, 1714557600);

  ASSERT_EQ(p.containerStatuses.size(), 3u);  // init statuses are not mixed in
  const auto& app = p.containerStatuses[0];
  EXPECT_EQ(app.restartCount, 4);
  EXPECT_FALSE(app.ready);
  // A container's state is kept as separate waiting, running and terminated parts, and the present
  // flag tells which one the server sent.
  EXPECT_TRUE(app.waiting.present);
  EXPECT_EQ(app.waiting.reason, "CrashLoopBackOff");
  EXPECT_EQ(app.waiting.message, "back-off 5m0s\nmore");
  EXPECT_FALSE(app.terminated.present);  // lastState is not the state
  const auto& side = p.containerStatuses[1];
  EXPECT_TRUE(side.terminated.present);
  EXPECT_EQ(side.terminated.reason, "Error");
  // This exit code comes from the current state. The first container also has an exit code, but
  // under lastState, where it must not count.
  EXPECT_EQ(side.terminated.exitCode, 137);
  EXPECT_TRUE(p.containerStatuses[2].running.present);
  EXPECT_FALSE(p.containerStatuses[2].waiting.present);

  const Pod& pending = (*r)[1];
  // A null creationTimestamp gives 0 and is not an error.
  EXPECT_EQ(pending.meta.creationTimestamp, 0);
  // The status of this pod has no containerStatuses key at all, which reads as an empty list.
  EXPECT_TRUE(pending.containerStatuses.empty());
  EXPECT_EQ(pending.conditions[0].message, "0/3 nodes are available");
}

TEST(Decode, JobEventNodeNamespaceAndMetricsLists) {
  // The second job has an empty spec and status, to show what unset fields become.
  auto jobs = decodeJobList(R"({"items": [
    {"metadata": {"name": "backup-28", "namespace": "ops",
                  "ownerReferences": [{"kind": "CronJob", "name": "backup", "controller": true}]},
     "spec": {"completions": 3, "activeDeadlineSeconds": 600, "backoffLimit": 6},
     "status": {"succeeded": 1, "failed": 2, "active": 1, "startTime": "2024-05-01T10:00:00Z",
                "completionTime": "2024-05-01T10:05:30Z",
                "conditions": [{"type": "Failed", "status": "True", "reason": "BackoffLimitExceeded",
                                "message": "Job has reached the specified backoff limit"}]}},
    {"metadata": {"name": "bare", "namespace": "ops"}, "spec": {}, "status": {}}]})");
  ASSERT_TRUE(jobs.ok()) << jobs.error().text;
  ASSERT_EQ(jobs->size(), 2u);
  const Job& j = (*jobs)[0];
  EXPECT_EQ(j.completions, 3);
  EXPECT_EQ(j.activeDeadlineSeconds, 600);
  EXPECT_EQ(j.status.succeeded, 1);
  EXPECT_EQ(j.status.failed, 2);
  EXPECT_EQ(j.status.active, 1);
  // From 10:00:00 to 10:05:30 is 330 seconds.
  EXPECT_EQ(j.status.completionTime - j.status.startTime, 330);
  EXPECT_EQ(j.status.conditions[0].reason, "BackoffLimitExceeded");
  EXPECT_EQ(j.meta.controllerRef()->kind, "CronJob");
  // These two are optional values, so a reader can tell "not set" from zero. A missing start time,
  // in contrast, is plain 0.
  EXPECT_FALSE((*jobs)[1].completions.has_value());
  EXPECT_FALSE((*jobs)[1].activeDeadlineSeconds.has_value());
  EXPECT_EQ((*jobs)[1].status.startTime, 0);

  // Each of the two events has one timestamp set and the other null, so a value copied from one
  // field to the other would show up.
  auto events = decodeEventList(R"({"items": [
    {"metadata": {"name": "web-1.17", "namespace": "shop"},
     "involvedObject": {"kind": "Pod", "namespace": "shop", "name": "web-1"},
     "reason": "BackOff", "message": "Back-off restarting", "type": "Warning", "count": 12,
     "lastTimestamp": "2024-05-01T10:00:01.250Z", "eventTime": null},
    {"metadata": {"name": "e2"}, "involvedObject": {"kind": "Node", "name": "n"},
     "eventTime": "2024-05-01T10:00:02.123456Z", "lastTimestamp": null}]})");
  ASSERT_TRUE(events.ok()) << events.error().text;
  const Event& e = (*events)[0];
  EXPECT_EQ(e.involvedObject.kind, "Pod");
  EXPECT_EQ(e.involvedObject.namespace_, "shop");
  EXPECT_EQ(e.involvedObject.name, "web-1");
  EXPECT_EQ(e.reason, "BackOff");
  EXPECT_EQ(e.type, "Warning");
  EXPECT_EQ(e.count, 12);
  // The fraction is dropped in the seconds field and kept in the nanosecond one: 10:00:01.250 ends
  // in 601 seconds and in 601250000000 nanoseconds.
  EXPECT_EQ(e.lastTimestamp, 1714557601);
  EXPECT_EQ(e.lastTimestampNanos, 1714557601250000000);
  EXPECT_EQ(e.eventTime, 0);
  EXPECT_EQ((*events)[1].lastTimestamp, 0);
  // Microsecond precision is accepted too, and .123456 is cut off to leave whole seconds.
  EXPECT_EQ((*events)[1].eventTime, 1714557602);

  auto nodes = decodeNodeList(R"({"items": [
    {"metadata": {"name": "node-a", "labels": {"node-role.kubernetes.io/control-plane": ""}},
     "spec": {"unschedulable": true},
     "status": {"capacity": {"cpu": "4", "memory": "16Gi", "pods": "110"},
                "allocatable": {"cpu": "3800m", "memory": "15Gi", "ephemeral-storage": "95551679124",
                                "pods": "110"},
                "conditions": [{"type": "Ready", "status": "True"}]}}]})");
  ASSERT_TRUE(nodes.ok()) << nodes.error().text;
  const Node& n = (*nodes)[0];
  EXPECT_TRUE(n.unschedulable);
  EXPECT_EQ(n.allocatable.get("cpu").milliValue(), 3800);
  // A plain byte count with no suffix, too large for 32 bits.
  EXPECT_EQ(n.allocatable.get("ephemeral-storage").value(), 95551679124);
  EXPECT_EQ(n.allocatable.get("pods").value(), 110);
  // The operand is widened before the shift, because 16 shifted left by 30 bits does not fit in an
  // int.
  EXPECT_EQ(n.capacity.get("memory").value(), int64_t{16} << 30);
  EXPECT_EQ(n.conditions[0].status, "True");
  // The label's value is an empty string, and the label must survive that, since its key alone
  // carries the meaning.
  EXPECT_EQ(n.meta.labels[0].first, "node-role.kubernetes.io/control-plane");

  auto nss = decodeNamespaceList(
      R"({"items": [{"metadata": {"name": "default"}, "status": {"phase": "Active"}},
                   {"metadata": {"name": "old"}, "status": {"phase": "Terminating"}}]})");
  ASSERT_TRUE(nss.ok()) << nss.error().text;
  ASSERT_EQ(nss->size(), 2u);
  EXPECT_EQ((*nss)[1].phase, "Terminating");

  auto pms = decodePodMetricsList(R"({"kind": "PodMetricsList", "items": [
    {"metadata": {"name": "web-1", "namespace": "shop"}, "timestamp": "2024-05-01T10:00:00Z",
     "window": "30s", "containers": [{"name": "app", "usage": {"cpu": "1234567n", "memory": "1536Ki"}},
                                     {"name": "side", "usage": {"cpu": "0", "memory": "0"}}]}]})");
  ASSERT_TRUE(pms.ok()) << pms.error().text;
  ASSERT_EQ((*pms)[0].containers.size(), 2u);
  // Rounds up: 1234567n is 1.234567 thousandths of a core and reads as 2.
  EXPECT_EQ((*pms)[0].containers[0].usage.get("cpu").milliValue(), 2);
  // 1536 times 1024 bytes.
  EXPECT_EQ((*pms)[0].containers[0].usage.get("memory").value(), 1572864);
  // Item by item: the same items in order, and the list's errors.
  const std::string two = R"({"items": [{"metadata": {"name": "a"}}, {"metadata": {"name": "b"},
                          "containers": [{"name": "c", "usage": {"cpu": "3m"}}]}]})";
  std::vector<PodMetrics> seen;
  ASSERT_TRUE(
      decodePodMetricsEach(two, [&](PodMetrics&& m) { seen.push_back(std::move(m)); }).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].meta.name, "b");
  EXPECT_EQ(seen[1].containers[0].usage.get("cpu").milliValue(), 3);
  auto bad = decodePodMetricsEach("[]", [](PodMetrics&&) {});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix. The text after it is the parser's own and is left
  // open on purpose.
  EXPECT_EQ(bad.error().text.rfind("decode pod metrics list: ", 0), 0u) << bad.error().text;

  auto nms = decodeNodeMetricsList(
      R"({"items": [{"metadata": {"name": "node-a"}, "usage": {"cpu": "512m", "memory": "2Gi"}}]})");
  ASSERT_TRUE(nms.ok()) << nms.error().text;
  EXPECT_EQ((*nms)[0].usage.get("cpu").milliValue(), 512);
}

TEST(Decode, PodsItemByItemAsTheList) {
  // The first pod has no spec and the second no status, so the comparison below also covers fields
  // that stay empty.
  const std::string two =
      R"({"items": [{"metadata": {"name": "a", "namespace": "n"}, "status": {"phase": "Running"}},
                     {"metadata": {"name": "b", "namespace": "n"}, "spec": {"nodeName": "x"}}]})";
  std::vector<Pod> seen;
  ASSERT_TRUE(decodePodEach(two, [&](Pod&& p) { seen.push_back(std::move(p)); }).ok());
  auto whole = decodePodList(two);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(seen.size(), whole->size());
  // The vector version serves as the reference: both ways must give the same pods in the same
  // order.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].meta.name, (*whole)[i].meta.name);
    EXPECT_EQ(seen[i].phase, (*whole)[i].phase);
    EXPECT_EQ(seen[i].nodeName, (*whole)[i].nodeName);
  }
  // The input ends inside the array. The item-by-item decoder must report this with the same
  // prefix as the list decoder.
  auto bad = decodePodEach("{\"items\": [", [](Pod&&) {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.rfind("decode pod list: ", 0), 0u) << bad.error().text;
}

TEST(Decode, EmptyAndBrokenAnswers) {
  // An empty array, a null and a missing items key all mean a list with nothing in it.
  for (const char* empty : {R"({"items": []})", R"({"items": null})", R"({"kind": "PodList"})"}) {
    auto r = decodePodList(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->empty());
  }
  // In order: no input, a root that is not an object, a cut-off array, text that is not JSON, and
  // a key without a value inside an item. The last one shows that a broken item fails the whole
  // list and is not skipped.
  for (const char* bad :
       {"", "[]", "{\"items\": [", "not json", "{\"items\": [{\"metadata\": }]}"}) {
    auto r = decodePodList(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text.rfind("decode pod list: ", 0), 0u) << r.error().text;
  }
}

TEST(Decode, SingleObject) {
  // Here the pod is the root object, with no items array around it.
  auto p = decodePod(R"({"kind": "Pod", "metadata": {"name": "a", "namespace": "b"},
                         "status": {"phase": "Succeeded"}})");
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->meta.name, "a");
  EXPECT_EQ(p->phase, "Succeeded");
}

// A single pod keeps its annotations and HTTP probes; the same pod in a list does not
// (annotations can be large and no list reader wants them).
TEST(Decode, SinglePodKeepsAnnotationsAndProbes) {
  const std::string item = R"({"metadata": {"name": "a", "annotations": {"k": "v", "n": 5}},
    "spec": {"containers": [{"name": "c",
      "readinessProbe": {"httpGet": {"path": "/r", "port": "http", "scheme": "HTTPS"}},
      "livenessProbe": {"tcpSocket": {"port": 80}},
      "startupProbe": {"httpGet": {"port": 8080}}}]}})";
  auto p = decodePod(item);
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->meta.annotation("k"), "v");
  // The annotation exists but holds the number 5. A value that is not a string reads as empty, the
  // same as one that is absent.
  EXPECT_EQ(p->meta.annotation("n"), "");
  EXPECT_EQ(p->meta.annotation("absent"), "");
  ASSERT_EQ(p->containers.size(), 1u);
  const auto& c = p->containers[0];
  ASSERT_TRUE(c.readinessProbe);
  EXPECT_EQ(c.readinessProbe->path, "/r");
  EXPECT_EQ(c.readinessProbe->scheme, "HTTPS");
  // A probe's port may be a name or a number, and isName says which of the two fields to read.
  EXPECT_TRUE(c.readinessProbe->port.isName);
  EXPECT_EQ(c.readinessProbe->port.name, "http");
  // This probe uses tcpSocket. Without an httpGet part the field stays unset, even though the
  // container does have a liveness probe.
  EXPECT_FALSE(c.livenessProbe);
  ASSERT_TRUE(c.startupProbe);
  EXPECT_FALSE(c.startupProbe->port.isName);
  EXPECT_EQ(c.startupProbe->port.number, 8080);

  // The same text is wrapped in a list, so any difference in the result comes from the decoder and
  // not from the input.
  auto list = decodePodList(R"({"items": [)" + item + "]}");
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].meta.annotations.empty());
  EXPECT_FALSE((*list)[0].containers[0].readinessProbe);
}

TEST(Decode, Services) {
  // The three ports cover the forms of targetPort: a number, a name and none at all.
  auto l = decodeServiceList(R"({"kind": "ServiceList", "items": [
    {"metadata": {"name": "web", "namespace": "shop"},
     "spec": {"selector": {"app": "web"}, "ports": [
       {"name": "tls", "port": 443, "targetPort": 7443, "protocol": "TCP"},
       {"port": 81, "targetPort": "http"}, {"port": 82}]}},
    {"metadata": {"name": "headless"}, "spec": {}}]})");
  ASSERT_TRUE(l.ok()) << l.error().text;
  ASSERT_EQ(l->size(), 2u);
  const auto& web = (*l)[0];
  EXPECT_EQ(web.meta.name, "web");
  EXPECT_EQ(web.selector, (std::vector<std::pair<std::string, std::string>>{{"app", "web"}}));
  ASSERT_EQ(web.ports.size(), 3u);
  EXPECT_EQ(web.ports[0].name, "tls");
  EXPECT_EQ(web.ports[0].protocol, "TCP");
  EXPECT_EQ(web.ports[0].port, 443);
  EXPECT_EQ(web.ports[0].targetPort.number, 7443);
  EXPECT_TRUE(web.ports[1].targetPort.isName);
  EXPECT_EQ(web.ports[1].targetPort.name, "http");
  // A missing targetPort stays 0 and is not filled in from port, which is 82 here.
  EXPECT_EQ(web.ports[2].targetPort.number, 0);
  EXPECT_TRUE((*l)[1].selector.empty());

  auto one = decodeService(R"({"metadata": {"name": "db"}, "spec": {"ports": [{"port": 5432}]}})");
  ASSERT_TRUE(one.ok()) << one.error().text;
  EXPECT_EQ(one->meta.name, "db");
  // A root that is an array is refused for a single object as well.
  EXPECT_FALSE(decodeService("[]").ok());
}

TEST(Decode, ApiErrorTextComesFromTheStatusMessage) {
  // The message is used when the body is an object of kind Status. The 503 row has a message under
  // another kind and falls back to the HTTP status text. The 599 row has no standard phrase, so
  // the number stands alone.
  const struct {
    int status;
    const char* body;
    const char* text;
  } cases[] = {
      {404,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"pods \"web-1\" not found","reason":"NotFound","details":{"name":"web-1","kind":"pods"},"code":404})",
       R"(pods "web-1" not found)"},
      {403,
       R"({"kind":"Status","status":"Failure","message":"pods is forbidden: User \"x\" cannot list resource \"pods\""})",
       R"(pods is forbidden: User "x" cannot list resource "pods")"},
      {502, "<html>bad gateway</html>", "the server returned 502 Bad Gateway"},
      {500, "", "the server returned 500 Internal Server Error"},
      {503, R"({"kind":"Pod","message":"not a status"})",
       "the server returned 503 Service Unavailable"},
      {599, "", "the server returned 599"},
  };
  for (const auto& c : cases) {
    Error e = apiError(c.status, c.body);
    EXPECT_EQ(e.text, c.text) << c.body;
    // The code comes from the HTTP status passed in: the 403 body contains no code field.
    EXPECT_EQ(e.code, c.status);
  }
}

// A list past a megabyte is read with a parser of its own; the thread's parser still
// reads the small ones after it.
TEST(Decode, LargeListThenSmall) {
  std::string big = R"({"items": [)";
  // Passing 1048576 bytes with 6000 items takes about 175 bytes per item, which the long label
  // value helps to reach.
  const int n = 6000;
  for (int i = 0; i < n; i++) {
    if (i > 0) big += ",";
    big += R"({"metadata": {"name": "pod-)" + std::to_string(i) +
           R"(", "namespace": "ns", "labels": {"app": "a-rather-long-label-value"}},
               "spec": {"nodeName": "node-1"}, "status": {"phase": "Running"}})";
  }
  big += "]}";
  // Guards the test itself: if the items were made shorter, the list could drop below the limit
  // and the large case would no longer be tried.
  ASSERT_GT(big.size(), 1u << 20);
  auto pods = decodePodList(big);
  ASSERT_TRUE(pods.ok()) << pods.error().text;
  ASSERT_EQ(pods->size(), static_cast<size_t>(n));
  EXPECT_EQ(pods->back().meta.name, "pod-5999");
  // Has to run after the large list and on the same thread, to show that the earlier decode left
  // nothing behind that disturbs this one.
  auto small = decodePodList(R"({"items": [{"metadata": {"name": "one"}}]})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)[0].meta.name, "one");
}

}  // namespace
}  // namespace bf::kube
