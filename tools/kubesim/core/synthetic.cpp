/*
 * Builds an imitation cluster from a size and a seed: nodes first, then the workloads of each
 * namespace with their controllers, pods and warning events, and usage metrics last.
 * parseSyntheticSpec checks the option text and ensures the namespace and node counts of at least
 * one that generateCluster needs. For each pod, generateCluster fills a PodPlan and buildPod
 * expands it, so phase, conditions and container states follow from one Health value. All random
 * choices draw from one Rng in program order, so adding, removing or moving a draw changes what
 * comes after it for the same seed.
 */
#include "core/synthetic.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/strings.h"

namespace bf::kubesim {

namespace {

using json::Array;
using json::Object;
using json::Value;

// splitmix64: small, fast and the same everywhere, so a seed names one cluster.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ULL + 0x1234567ULL) {}
  // Advances s_ by a fixed step and mixes a copy of it. The arithmetic relies on uint64_t wrapping
  // modulo 2^64; a signed or wider type would give another sequence.
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Both ends are included: between(2, 8) has a span of 7, so the remainder is 0 to 6 and the
  // result 2 to 8. hi must not be below lo, since hi = lo - 1 would divide by zero.
  int between(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // v must not be empty, as its size is the divisor. The result refers into v, so it lives only as
  // long as v does; a temporary list is good until the end of the full expression.
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[next() % v.size()];
  }
  // Random lower-case text for generated names, without vowels. The 27 below is the length of the
  // alphabet and has to change along with it.
  std::string suffix(size_t n) {
    static const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
    std::string out;
    for (size_t i = 0; i < n; i++) out.push_back(alphabet[next() % 27]);
    return out;
  }
  std::string hex(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out.push_back("0123456789abcdef"[next() % 16]);
    return out;
  }

 private:
  uint64_t s_;
};

// Namespaces take these words in order. Once the list is used up, generateCluster starts again
// with a number added, so the words must be distinct for the names to stay unique.
const std::vector<std::string> kNamespaceWords = {
    "payments", "checkout",  "search",   "catalog",   "identity", "notifications", "analytics",
    "ingest",   "billing",   "shipping", "inventory", "reviews",  "media",         "gateway",
    "reports",  "recommend", "fraud",    "ledger",    "ops",      "platform"};
const std::vector<std::string> kAppWords = {
    "api",      "web",     "worker", "cache",    "auth",   "queue",    "indexer",  "scheduler",
    "frontend", "backend", "sync",   "exporter", "router", "importer", "renderer", "mailer"};

// A time relative to now, as text: ago(3600) is "-3600s". The argument should not be negative, or
// the text would start with two minus signs.
std::string ago(int64_t seconds) { return "-" + std::to_string(seconds) + "s"; }

// Makes one draw, for LOG_LEVEL; the other entries follow from app and ns. The pod name, pod IP
// and password are references rather than values, as in a real pod spec.
Value envList(Rng& rng, const std::string& app, const std::string& ns) {
  Array env;
  env.push_back(Object{{"name", "APP_NAME"}, {"value", app}});
  env.push_back(
      Object{{"name", "LOG_LEVEL"}, {"value", rng.pick<std::string>({"info", "debug", "warn"})}});
  env.push_back(Object{{"name", "DB_HOST"}, {"value", "postgres." + ns + ".svc.cluster.local"}});
  env.push_back(Object{{"name", "CACHE_URL"}, {"value", "redis://cache." + ns + ".svc:6379/0"}});
  env.push_back(Object{{"name", "OTEL_EXPORTER_OTLP_ENDPOINT"},
                       {"value", "http://otel-collector.observability:4317"}});
  env.push_back(
      Object{{"name", "POD_NAME"},
             {"valueFrom",
              Object{{"fieldRef", Object{{"apiVersion", "v1"}, {"fieldPath", "metadata.name"}}}}}});
  env.push_back(Object{{"name", "POD_IP"},
                       {"valueFrom", Object{{"fieldRef", Object{{"apiVersion", "v1"},
                                                                {"fieldPath", "status.podIP"}}}}}});
  env.push_back(Object{
      {"name", "DB_PASSWORD"},
      {"valueFrom", Object{{"secretKeyRef", Object{{"name", app + "-db"}, {"key", "password"}}}}}});
  return env;
}

Value probe(const std::string& path, int port, int initialDelay) {
  return Object{{"httpGet", Object{{"path", path}, {"port", port}, {"scheme", "HTTP"}}},
                {"initialDelaySeconds", initialDelay},
                {"periodSeconds", 10},
                {"timeoutSeconds", 1},
                {"successThreshold", 1},
                {"failureThreshold", 3}};
}

// The sizing of one container, shared by the workload's template and all of its pods, so that both
// show the same image and resources.
struct ContainerPlan {
  std::string name;
  std::string image;
  int cpuReq;  // millicores
  int memReq;  // MiB
  // A zero limit leaves the key out of "limits" instead of writing "0m", which would read as a
  // limit of nothing. The same holds for memLim.
  int cpuLim;  // 0: none
  int memLim;
  int port;
};

// Renders the full container as it appears in a pod. podTemplate writes a shorter form of the same
// plan for the controllers, so a change to how resources are written belongs in both.
Value containerSpec(Rng& rng, const ContainerPlan& c, const std::string& app,
                    const std::string& ns) {
  Object res;
  res["requests"] =
      Object{{"cpu", std::to_string(c.cpuReq) + "m"}, {"memory", std::to_string(c.memReq) + "Mi"}};
  Object lim;
  if (c.cpuLim) lim["cpu"] = std::to_string(c.cpuLim) + "m";
  if (c.memLim) lim["memory"] = std::to_string(c.memLim) + "Mi";
  // With neither limit set, "limits" is omitted altogether rather than left as an empty object.
  if (!lim.empty()) res["limits"] = Value(std::move(lim));
  Object o{{"name", c.name},
           {"image", c.image},
           {"imagePullPolicy", "IfNotPresent"},
           {"resources", Value(std::move(res))},
           {"terminationMessagePath", "/dev/termination-log"},
           {"terminationMessagePolicy", "File"}};
  o["ports"] = Array{Object{{"name", "http"}, {"containerPort", c.port}, {"protocol", "TCP"}}};
  // The workload's own container is recognised by having the app's name. Sidecars such as envoy
  // get no env, probes or args, and so use no draw here.
  if (c.name == app) {
    o["env"] = envList(rng, app, ns);
    o["livenessProbe"] = probe("/healthz", c.port, 15);
    o["readinessProbe"] = probe("/ready", c.port, 5);
    o["args"] = Array{"--config=/etc/" + app + "/config.yaml", "--port=" + std::to_string(c.port)};
  }
  o["volumeMounts"] =
      Array{Object{{"name", "config"}, {"mountPath", "/etc/" + app}, {"readOnly", true}},
            Object{{"name", "tmp"}, {"mountPath", "/tmp"}},
            Object{{"name", "kube-api-access"},
                   {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"},
                   {"readOnly", true}}};
  o["securityContext"] = Object{{"allowPrivilegeEscalation", false},
                                {"readOnlyRootFilesystem", true},
                                {"runAsNonRoot", true},
                                {"capabilities", Object{{"drop", Array{"ALL"}}}}};
  return Value(std::move(o));
}

// The single source of a pod's condition. buildPod turns it into phase, readiness and container
// states, and generateCluster uses it to decide on placement, a warning event and metrics, so a
// new value needs handling in both.
enum class Health { Healthy, CrashLoop, NotReady, Unschedulable, ImagePull, Failed, Succeeded };

// Everything buildPod needs for one pod. An empty node leaves out spec.nodeName, and a null owner
// leaves out ownerReferences; containers must hold at least one entry, with the app's own
// container first.
struct PodPlan {
  std::string ns, name, app, node, ip, hostIP;
  Object labels;
  Value owner;  // one owner reference
  std::vector<ContainerPlan> containers;
  Health health = Health::Healthy;
  int64_t age = 3600;
  std::string restartPolicy = "Always";
};

// Makes a condition whose status is True or False. An empty reason or message is left out of the
// object, so callers can pass "" for the good case.
Value condition(const std::string& type, bool ok, int64_t age, const std::string& reason = {},
                const std::string& message = {}) {
  Object c{{"type", type},
           {"status", ok ? "True" : "False"},
           {"lastProbeTime", Value()},
           {"lastTransitionTime", ago(age)}};
  if (!reason.empty()) c["reason"] = reason;
  if (!message.empty()) c["message"] = message;
  return Value(std::move(c));
}

// Expands a plan into a complete Pod. The spec comes straight from the plan; the status is
// gathered in the container loop, which sets phase and allReady as it goes, and is put together
// after it.
Value buildPod(Rng& rng, const PodPlan& p) {
  // generateName is the name up to and including its last dash: "web-abc-x7k2p" gives "web-abc-",
  // and a StatefulSet's "web-0" gives "web-".
  Object meta{{"name", p.name},
              {"namespace", p.ns},
              {"labels", Value(p.labels)},
              {"creationTimestamp", ago(p.age)},
              {"generateName", p.name.substr(0, p.name.rfind('-') + 1)}};
  // The port and default container come from the first container, which is why the plan's order
  // matters. The config checksum is just 64 random hex digits, not computed from any config.
  meta["annotations"] =
      Object{{"prometheus.io/scrape", "true"},
             {"prometheus.io/port", std::to_string(p.containers.front().port)},
             {"kubectl.kubernetes.io/default-container", p.containers.front().name},
             {"checksum/config", rng.hex(64)}};
  if (!p.owner.isNull()) meta["ownerReferences"] = Array{p.owner};
  Array containers;
  for (const auto& c : p.containers) containers.push_back(containerSpec(rng, c, p.app, p.ns));
  Object spec{{"containers", Value(std::move(containers))},
              {"restartPolicy", p.restartPolicy},
              {"terminationGracePeriodSeconds", 30},
              {"dnsPolicy", "ClusterFirst"},
              {"serviceAccountName", p.app},
              {"serviceAccount", p.app},
              {"schedulerName", "default-scheduler"},
              {"priority", 0},
              {"enableServiceLinks", true},
              {"preemptionPolicy", "PreemptLowerPriority"},
              {"securityContext", Object{{"runAsUser", 10001}, {"fsGroup", 10001}}}};
  if (!p.node.empty()) spec["nodeName"] = p.node;
  spec["tolerations"] = Array{Object{{"key", "node.kubernetes.io/not-ready"},
                                     {"operator", "Exists"},
                                     {"effect", "NoExecute"},
                                     {"tolerationSeconds", 300}},
                              Object{{"key", "node.kubernetes.io/unreachable"},
                                     {"operator", "Exists"},
                                     {"effect", "NoExecute"},
                                     {"tolerationSeconds", 300}}};
  // The volume names match the volumeMounts in containerSpec, and a mount without its volume would
  // make the spec inconsistent. JSON has no octal numbers, so defaultMode 420 is the decimal form
  // of 0644.
  spec["volumes"] = Array{
      Object{{"name", "config"},
             {"configMap", Object{{"name", p.app + "-config"}, {"defaultMode", 420}}}},
      Object{{"name", "tmp"}, {"emptyDir", Object{}}},
      Object{{"name", "kube-api-access"},
             {"projected", Object{{"defaultMode", 420},
                                  {"sources", Array{Object{{"serviceAccountToken",
                                                            Object{{"expirationSeconds", 3607},
                                                                   {"path", "token"}}}}}}}}}};

  std::string phase = "Running";
  Array statuses;
  Array conds;
  bool allReady = true;
  // Each container starts out as running and ready, and the switch then takes away what the pod's
  // health denies it.
  for (size_t i = 0; i < p.containers.size(); i++) {
    const auto& c = p.containers[i];
    Object st{{"name", c.name},
              {"image", c.image},
              {"imageID", "docker.io/library/" + c.name + "@sha256:" + rng.hex(64)},
              {"containerID", "containerd://" + rng.hex(64)},
              {"restartCount", 0},
              {"started", true},
              {"ready", true}};
    Object state;
    // In CrashLoop, NotReady and ImagePull the fault lies with the first container, the app
    // itself, and sidecars keep running. A three-container pod in CrashLoop thus shows two of
    // three ready.
    bool first = i == 0;
    switch (p.health) {
      // The phase stays "Running" here: Kubernetes reports a crash loop through the container's
      // waiting reason, not through the pod phase.
      case Health::CrashLoop:
        if (first) {
          int restarts = rng.between(5, 60);
          st["restartCount"] = restarts;
          st["ready"] = false;
          st["started"] = false;
          state["waiting"] =
              Object{{"reason", "CrashLoopBackOff"},
                     {"message", "back-off 5m0s restarting failed container=" + c.name +
                                     " pod=" + p.name + "_" + p.ns}};
          st["lastState"] =
              Object{{"terminated", Object{{"exitCode", 1},
                                           {"reason", "Error"},
                                           {"startedAt", ago(400)},
                                           {"finishedAt", ago(390)},
                                           {"containerID", "containerd://" + rng.hex(64)}}}};
          allReady = false;
        } else {
          state["running"] = Object{{"startedAt", ago(p.age - 5)}};
        }
        break;
      // The container still runs; only its ready flag is false, as when a readiness probe fails.
      // That makes it differ from CrashLoop, where the state is "waiting".
      case Health::NotReady:
        if (first) {
          st["ready"] = false;
          st["restartCount"] = rng.between(0, 3);
          allReady = false;
        }
        state["running"] = Object{{"startedAt", ago(p.age - 5)}};
        break;
      case Health::ImagePull:
        phase = "Pending";
        if (first) {
          st["ready"] = false;
          st["started"] = false;
          // A container whose image was never pulled has not been created, so it has no ID to
          // report.
          st.erase("containerID");
          state["waiting"] = Object{{"reason", "ImagePullBackOff"},
                                    {"message", "Back-off pulling image \"" + c.image + "\""}};
          allReady = false;
        } else {
          state["running"] = Object{{"startedAt", ago(p.age - 5)}};
        }
        break;
      // All containers have stopped. Exit code 137 is 128 plus signal 9, the usual mark of a kill
      // for lack of memory, and the start lies before the finish because ages are at least 120: at
      // 120 they are 115 and 60 seconds ago.
      case Health::Failed:
        phase = "Failed";
        st["ready"] = false;
        st["started"] = false;
        state["terminated"] = Object{{"exitCode", 137},
                                     {"reason", first ? "OOMKilled" : "Error"},
                                     {"startedAt", ago(p.age - 5)},
                                     {"finishedAt", ago(p.age / 2)}};
        allReady = false;
        break;
      // A finished pod is not ready either, so allReady goes false although nothing went wrong.
      // The age floor of 120 keeps "finishedAt" in the past: 120 - 65 is 55 seconds ago.
      case Health::Succeeded:
        phase = "Succeeded";
        st["ready"] = false;
        st["started"] = false;
        state["terminated"] = Object{{"exitCode", 0},
                                     {"reason", "Completed"},
                                     {"startedAt", ago(p.age - 5)},
                                     {"finishedAt", ago(p.age - 65)}};
        allReady = false;
        break;
      // An unschedulable pod shares the healthy branch only to complete the switch; the status
      // built for it here is not put into the pod below.
      case Health::Unschedulable:
      case Health::Healthy:
        state["running"] = Object{{"startedAt", ago(p.age - 5)}};
        break;
    }
    st["state"] = Value(std::move(state));
    statuses.push_back(Value(std::move(st)));
  }
  Object status;
  // A pod without a node has no containers, IPs or start time, so its status holds just the failed
  // PodScheduled condition, the QoS class and the phase.
  if (p.health == Health::Unschedulable) {
    phase = "Pending";
    conds.push_back(
        condition("PodScheduled", false, p.age, "Unschedulable",
                  "0/12 nodes are available: 12 Insufficient memory. preemption: 0/12 nodes are "
                  "available: 12 No preemption victims found for incoming pod."));
    status["qosClass"] = "Burstable";
  } else {
    conds.push_back(condition("PodReadyToStartContainers", true, p.age));
    conds.push_back(condition("Initialized", true, p.age));
    // When all containers are ready, the two empty strings make condition() omit reason and
    // message.
    conds.push_back(condition(
        "Ready", allReady, p.age, allReady ? "" : "ContainersNotReady",
        allReady ? "" : "containers with unready status: [" + p.containers.front().name + "]"));
    conds.push_back(condition("ContainersReady", allReady, p.age));
    conds.push_back(condition("PodScheduled", true, p.age));
    status["containerStatuses"] = Value(std::move(statuses));
    status["hostIP"] = p.hostIP;
    status["hostIPs"] = Array{Object{{"ip", p.hostIP}}};
    status["podIP"] = p.ip;
    status["podIPs"] = Array{Object{{"ip", p.ip}}};
    status["startTime"] = ago(p.age);
    status["qosClass"] = "Burstable";
  }
  status["phase"] = phase;
  status["conditions"] = Value(std::move(conds));
  return Object{{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", Value(std::move(meta))},
                {"spec", Value(std::move(spec))},
                {"status", Value(std::move(status))}};
}

// Marks the owner as the managing controller. generateCluster uses it to build the chains
// Deployment to ReplicaSet to Pod, StatefulSet to Pod, and CronJob to Job to Pod.
Value ownerRef(const std::string& apiVersion, const std::string& kind, const std::string& name) {
  return Object{{"apiVersion", apiVersion},
                {"kind", kind},
                {"name", name},
                {"controller", true},
                {"blockOwnerDeletion", true}};
}

// The short container form used inside controllers: name, image and resources. It takes no Rng, so
// a Deployment and its ReplicaSet can both render the same plan without shifting the random
// sequence.
Value podTemplate(const Object& labels, const std::vector<ContainerPlan>& cs) {
  Array containers;
  for (const auto& c : cs) {
    Object res{{"requests", Object{{"cpu", std::to_string(c.cpuReq) + "m"},
                                   {"memory", std::to_string(c.memReq) + "Mi"}}}};
    Object lim;
    if (c.cpuLim) lim["cpu"] = std::to_string(c.cpuLim) + "m";
    if (c.memLim) lim["memory"] = std::to_string(c.memLim) + "Mi";
    if (!lim.empty()) res["limits"] = Value(std::move(lim));
    containers.push_back(
        Object{{"name", c.name}, {"image", c.image}, {"resources", Value(std::move(res))}});
  }
  return Object{{"metadata", Object{{"labels", Value(labels)}}},
                {"spec", Object{{"containers", Value(std::move(containers))}}}};
}

}  // namespace

// Accepts two or three numbers separated by colons. "4:1000" gives 4 namespaces, 1000 pods and
// max(3, 1000 / 100) = 10 nodes, while "4:50" gets the minimum of 3 nodes.
Result<SyntheticSpec> parseSyntheticSpec(std::string_view text) {
  auto parts = split(text, ":");
  auto bad = [&] {
    return Error("--synthetic wants NS:PODS[:NODES] with positive numbers, got " + quoteGo(text));
  };
  if (parts.size() < 2 || parts.size() > 3) return bad();
  std::vector<int> n;
  for (const auto& p : parts) {
    // Seven digits at most, so the largest value is 9999999 and std::stoi can neither overflow nor
    // meet a sign or a space.
    if (p.empty() || p.size() > 7 || p.find_first_not_of("0123456789") != std::string::npos)
      return bad();
    n.push_back(std::stoi(p));
  }
  SyntheticSpec s;
  s.namespaces = n[0];
  s.pods = n[1];
  // Zero stands for "not given" until the default is filled in, so an explicit node count of 0 has
  // to be rejected before that happens.
  s.nodes = parts.size() == 3 ? n[2] : 0;
  if (s.namespaces < 1 || (parts.size() == 3 && s.nodes < 1)) return bad();
  if (s.nodes == 0) s.nodes = std::max(3, s.pods / 100);
  return s;
}

// Needs at least one namespace, because it divides by that count, and at least one node to place
// pods on. Controllers come before their pods in the result, and an event directly follows the pod
// it is about.
std::vector<json::Value> generateCluster(const SyntheticSpec& spec, uint64_t seed) {
  Rng rng(seed);
  std::vector<Value> out;
  struct NodeInfo {
    std::string name, ip;
    bool ready;
  };
  std::vector<NodeInfo> nodes;
  for (int i = 0; i < spec.nodes; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "node-%03d", i);
    std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(10 + i % 250);
    // Node 0 is the control plane once there are three nodes; a smaller cluster has only workers.
    // From ten nodes on, node 7 is down, so larger clusters have one unready node to show.
    bool cp = i == 0 && spec.nodes >= 3;
    bool ready = !(spec.nodes >= 10 && i == 7);
    // Zones rotate through a, b and c by index, so node 4 is in zone-b.
    Object labels{
        {"kubernetes.io/hostname", name},
        {"kubernetes.io/os", "linux"},
        {"kubernetes.io/arch", "amd64"},
        {"topology.kubernetes.io/zone", "zone-" + std::string(1, static_cast<char>('a' + i % 3))}};
    // A role is expressed by the label's key alone, hence the empty value.
    labels[cp ? "node-role.kubernetes.io/control-plane" : "node-role.kubernetes.io/worker"] = "";
    Object node{{"apiVersion", "v1"},
                {"kind", "Node"},
                {"metadata", Object{{"name", name},
                                    {"labels", Value(std::move(labels))},
                                    {"creationTimestamp", ago(86400L * rng.between(5, 120))}}}};
    node["spec"] = Object{{"podCIDR", "10.244." + std::to_string(i) + ".0/24"}};
    Object alloc{
        {"cpu", "15800m"}, {"memory", "62Gi"}, {"ephemeral-storage", "190Gi"}, {"pods", "110"}};
    // The Ready condition is written out by hand because a lost node reports "Unknown", which
    // condition() cannot produce from a bool.
    node["status"] = Object{
        {"capacity",
         Object{
             {"cpu", "16"}, {"memory", "64Gi"}, {"ephemeral-storage", "200Gi"}, {"pods", "110"}}},
        {"allocatable", Value(std::move(alloc))},
        {"conditions",
         Array{condition("MemoryPressure", false, 86400, "KubeletHasSufficientMemory"),
               Object{{"type", "Ready"},
                      {"status", ready ? "True" : "Unknown"},
                      {"reason", ready ? "KubeletReady" : "NodeStatusUnknown"},
                      {"lastTransitionTime", ago(ready ? 86400 : 600)}}}},
        {"addresses", Array{Object{{"type", "InternalIP"}, {"address", ip}},
                            Object{{"type", "Hostname"}, {"address", name}}}},
        {"nodeInfo", Object{{"kubeletVersion", "v1.32.1"},
                            {"osImage", "Debian GNU/Linux 12 (bookworm)"},
                            {"containerRuntimeVersion", "containerd://1.7.24"},
                            {"architecture", "amd64"},
                            {"operatingSystem", "linux"},
                            {"kernelVersion", "6.1.0-28-amd64"}}}};
    out.push_back(Value(std::move(node)));
    nodes.push_back({name, ip, ready});
  }
  // Holds pointers into nodes, so nodes must not grow from here on; a reallocation would leave
  // them dangling.
  std::vector<const NodeInfo*> schedulable;
  for (const auto& n : nodes) {
    if (n.ready) schedulable.push_back(&n);
  }
  if (schedulable.empty()) schedulable.push_back(&nodes.front());

  // Metrics are collected apart and appended at the end, after all the objects they measure.
  std::vector<Value> metrics;
  // Counts pods across all namespaces, so that placement and pod addresses carry on from one
  // namespace to the next instead of starting over.
  int podSerial = 0;
  for (int nsi = 0; nsi < spec.namespaces; nsi++) {
    // Index 0 is "payments", and index 20, one past the last word, is "payments-1". App names
    // below follow the same scheme within each namespace.
    std::string ns = kNamespaceWords[nsi % kNamespaceWords.size()];
    if (nsi >= static_cast<int>(kNamespaceWords.size()))
      ns += "-" + std::to_string(nsi / kNamespaceWords.size());
    // The first namespaces take the remainder, so the quotas add up to exactly spec.pods: 10 pods
    // over 3 namespaces become 4, 3 and 3.
    int quota = spec.pods / spec.namespaces + (nsi < spec.pods % spec.namespaces ? 1 : 0);
    int workload = 0;
    while (quota > 0) {
      std::string app = kAppWords[workload % kAppWords.size()];
      if (workload >= static_cast<int>(kAppWords.size()))
        app += "-" + std::to_string(workload / kAppWords.size());
      workload++;
      // One roll picks the kind: 0 to 79 a Deployment, 80 to 89 a StatefulSet, 90 to 99 a CronJob.
      // The same thresholds recur further down and must stay in step.
      int kindRoll = rng.between(0, 99);
      // Capped by what is left, so a roll of 6 with a quota of 3 gives 3. The result is at least
      // 1, which makes the loop end. A CronJob gets exactly one pod.
      int replicas = std::min(quota, kindRoll < 80   ? rng.between(2, 8)
                                     : kindRoll < 90 ? rng.between(1, 3)
                                                     : 1);
      quota -= replicas;
      std::vector<ContainerPlan> cs;
      // Sidecars come in a fixed order: two containers add envoy, three add the log shipper as
      // well. The app's container must go in first, because buildPod treats the first one as the
      // main and faulty one.
      int nContainers = rng.between(1, 3);
      int port = 8080 + rng.between(0, 20);
      // A braced list evaluates its elements from left to right, so these draws have a fixed
      // order; as plain function arguments they would not. A CPU limit of 0 means none, and
      // otherwise it is 1000m or 2000m, above the highest request of 500m.
      cs.push_back(
          {app,
           "registry.local/" + ns + "/" + app + ":1." + std::to_string(rng.between(0, 30)) + ".0",
           50 * rng.between(1, 10), 64 * rng.between(1, 16), 1000 * rng.between(0, 2),
           128 * rng.between(2, 20), port});
      if (nContainers >= 2)
        cs.push_back({"envoy", "envoyproxy/envoy:v1.31.0", 50, 64, 0, 256, 15001});
      if (nContainers >= 3)
        cs.push_back({"log-shipper", "fluent/fluent-bit:3.1", 20, 32, 100, 128, 2020});
      // These go on the controller first. The branches below extend the set before it is given to
      // the pods.
      Object labels{{"app", app},
                    {"app.kubernetes.io/name", app},
                    {"app.kubernetes.io/part-of", ns},
                    {"team", ns},
                    {"version", "v1"}};
      // Between one hour and 30 days. The one-hour minimum leaves room for the offsets subtracted
      // for Job times.
      int64_t age = 3600L * rng.between(1, 24 * 30);
      Value owner;
      std::string prefix;
      Health defaultHealth = Health::Healthy;
      std::string restartPolicy = "Always";
      // A Deployment owns a ReplicaSet, which in turn owns the pods. The hash ties them together:
      // it is part of the ReplicaSet's name, labels and selector. The Deployment is ten minutes
      // older than its ReplicaSet.
      if (kindRoll < 80) {
        std::string hash = rng.suffix(9);
        std::string rs = app + "-" + hash;
        Object rsLabels = labels;
        rsLabels["pod-template-hash"] = hash;
        Object depMeta{{"name", app},
                       {"namespace", ns},
                       {"labels", Value(labels)},
                       {"creationTimestamp", ago(age + 600)},
                       {"generation", 1}};
        out.push_back(Object{
            {"kind", "Deployment"},
            {"apiVersion", "apps/v1"},
            {"metadata", Value(std::move(depMeta))},
            {"spec", Object{{"replicas", replicas},
                            {"selector", Object{{"matchLabels", Object{{"app", app}}}}},
                            {"template", podTemplate(labels, cs)}}},
            {"status",
             Object{
                 {"replicas", replicas}, {"readyReplicas", replicas}, {"observedGeneration", 1}}}});
        out.push_back(
            Object{{"kind", "ReplicaSet"},
                   {"apiVersion", "apps/v1"},
                   {"metadata",
                    Object{{"name", rs},
                           {"namespace", ns},
                           {"labels", Value(rsLabels)},
                           {"creationTimestamp", ago(age)},
                           {"ownerReferences", Array{ownerRef("apps/v1", "Deployment", app)}}}},
                   {"spec", Object{{"replicas", replicas},
                                   {"selector", Object{{"matchLabels", Value(rsLabels)}}},
                                   {"template", podTemplate(rsLabels, cs)}}},
                   {"status", Object{{"replicas", replicas}, {"readyReplicas", replicas}}}});
        // The pods need the pod-template-hash label too, or the ReplicaSet's selector would not
        // match them.
        labels = rsLabels;
        owner = ownerRef("apps/v1", "ReplicaSet", rs);
        prefix = rs + "-";
      } else if (kindRoll < 90) {
        out.push_back(
            Object{{"kind", "StatefulSet"},
                   {"apiVersion", "apps/v1"},
                   {"metadata", Object{{"name", app},
                                       {"namespace", ns},
                                       {"labels", Value(labels)},
                                       {"creationTimestamp", ago(age)},
                                       {"generation", 1}}},
                   {"spec", Object{{"replicas", replicas},
                                   {"serviceName", app},
                                   {"selector", Object{{"matchLabels", Object{{"app", app}}}}},
                                   {"template", podTemplate(labels, cs)}}},
                   {"status", Object{{"replicas", replicas}, {"readyReplicas", replicas}}}});
        // A StatefulSet owns its pods directly. The prefix has no hash, since its pods are
        // numbered from 0 and keep stable names.
        owner = ownerRef("apps/v1", "StatefulSet", app);
        prefix = app + "-";
      } else {
        std::string job = app + "-" + std::to_string(28930000 + rng.between(0, 9999));
        out.push_back(Object{
            {"kind", "CronJob"},
            {"apiVersion", "batch/v1"},
            {"metadata",
             Object{{"name", app}, {"namespace", ns}, {"creationTimestamp", ago(age + 86400)}}},
            {"spec", Object{{"schedule", "0 * * * *"},
                            {"jobTemplate",
                             Object{{"spec", Object{{"template", podTemplate(labels, cs)}}}}}}}});
        // One Job in ten fails. The outcome is decided here, before the pod exists, so the Job's
        // status and its pod's health agree through defaultHealth.
        bool failed = rng.between(0, 9) == 0;
        Object jobStatus{{"startTime", ago(age)}};
        if (failed) {
          jobStatus["failed"] = 1;
          jobStatus["conditions"] =
              Array{Object{{"type", "Failed"},
                           {"status", "True"},
                           {"reason", "BackoffLimitExceeded"},
                           {"message", "Job has reached the specified backoff limit"},
                           {"lastTransitionTime", ago(age - 120)}}};
        } else {
          jobStatus["succeeded"] = 1;
          jobStatus["completionTime"] = ago(age - 60);
          jobStatus["conditions"] = Array{Object{
              {"type", "Complete"}, {"status", "True"}, {"lastTransitionTime", ago(age - 60)}}};
        }
        out.push_back(Object{
            {"kind", "Job"},
            {"apiVersion", "batch/v1"},
            {"metadata", Object{{"name", job},
                                {"namespace", ns},
                                {"creationTimestamp", ago(age)},
                                {"labels", Object{{"job-name", job}}},
                                {"ownerReferences", Array{ownerRef("batch/v1", "CronJob", app)}}}},
            {"spec", Object{{"backoffLimit", 0}, {"template", podTemplate(labels, cs)}}},
            {"status", Value(std::move(jobStatus))}});
        // Added after the template was rendered, so the label appears on the pod and the Job but
        // not in the Job's template.
        labels["job-name"] = job;
        owner = ownerRef("batch/v1", "Job", job);
        prefix = job + "-";
        defaultHealth = failed ? Health::Failed : Health::Succeeded;
        restartPolicy = "Never";
      }
      for (int r = 0; r < replicas; r++) {
        PodPlan p;
        p.ns = ns;
        p.app = app;
        // StatefulSet pods get ordinals, such as "cache-0" and "cache-1"; the others end in five
        // random characters.
        p.name =
            kindRoll >= 80 && kindRoll < 90 ? prefix + std::to_string(r) : prefix + rng.suffix(5);
        p.labels = labels;
        p.owner = owner;
        p.containers = cs;
        // A pod is never older than its workload, and may be up to an hour younger. The floor of
        // 120 keeps the offsets buildPod subtracts, up to 65 seconds, from going negative.
        p.age = std::max<int64_t>(120, age - rng.between(0, 3600));
        p.restartPolicy = restartPolicy;
        p.health = defaultHealth;
        // Job pods keep the health set with their Job. The rest roll 0 to 999 against rising
        // thresholds: 92% are healthy, 3% crash-loop, and a roll of 972 falls below 980 and gives
        // Unschedulable.
        if (defaultHealth == Health::Healthy) {
          int roll = rng.between(0, 999);
          p.health = roll < 920   ? Health::Healthy
                     : roll < 950 ? Health::CrashLoop
                     : roll < 965 ? Health::NotReady
                     : roll < 980 ? Health::Unschedulable
                     : roll < 990 ? Health::ImagePull
                                  : Health::Failed;
        }
        // Pods go round the ready nodes in turn. With 12 nodes, node 7 is left out, so serial 7
        // lands on node-008 and serial 11 starts again at node-000. An unschedulable pod keeps
        // node and IPs empty but still uses up a serial.
        if (p.health != Health::Unschedulable) {
          const NodeInfo* n = schedulable[static_cast<size_t>(podSerial) % schedulable.size()];
          p.node = n->name;
          p.hostIP = n->ip;
          // The last part stays within 2 to 251 and the third below 256, so serial 253 gives
          // 10.244.1.5.
          p.ip = "10.244." + std::to_string(podSerial / 250 % 256) + "." +
                 std::to_string(2 + podSerial % 250);
        }
        podSerial++;
        out.push_back(buildPod(rng, p));
        // Each pod in trouble gets one warning event. A Succeeded pod is not running but did its
        // work, so it gets none.
        if (p.health != Health::Healthy && p.health != Health::Succeeded) {
          std::string reason = p.health == Health::Unschedulable ? "FailedScheduling"
                               : p.health == Health::ImagePull   ? "Failed"
                               : p.health == Health::Failed      ? "OOMKilling"
                               : p.health == Health::NotReady    ? "Unhealthy"
                                                                 : "BackOff";
          // The event points to its pod through involvedObject, whose scalar parts the store
          // indexes, so a field selector on "involvedObject.name" can find it. The hex suffix
          // keeps event names distinct from the pod's own name.
          out.push_back(Object{
              {"kind", "Event"},
              {"apiVersion", "v1"},
              {"metadata", Object{{"name", p.name + "." + rng.hex(16)},
                                  {"namespace", ns},
                                  {"creationTimestamp", ago(300)}}},
              {"involvedObject",
               Object{{"kind", "Pod"}, {"namespace", ns}, {"name", p.name}, {"apiVersion", "v1"}}},
              {"type", "Warning"},
              {"reason", reason},
              {"message", reason + " for pod " + p.name},
              {"source", Object{{"component", "kubelet"}, {"host", p.node}}},
              {"firstTimestamp", ago(1800)},
              {"lastTimestamp", ago(rng.between(5, 600))},
              {"count", rng.between(1, 40)}});
        }
        // Usage is reported for pods with something running. Unschedulable, image-pull, failed and
        // succeeded pods have no metrics, so clients meet pods without usage data.
        if (p.health == Health::Healthy || p.health == Health::NotReady ||
            p.health == Health::CrashLoop) {
          Array cm;
          // Usage goes up to one and a half times the request, so a 50m request can show up to
          // 75m. The std::max floors keep the upper bound above the lower one, as between() needs.
          for (const auto& c : cs) {
            cm.push_back(Object{
                {"name", c.name},
                {"usage",
                 Object{
                     {"cpu", std::to_string(rng.between(1, std::max(2, c.cpuReq * 3 / 2))) + "m"},
                     {"memory",
                      std::to_string(rng.between(4, std::max(5, c.memReq * 3 / 2))) + "Mi"}}}});
          }
          metrics.push_back(Object{{"kind", "PodMetrics"},
                                   {"apiVersion", "metrics.k8s.io/v1beta1"},
                                   {"metadata", Object{{"name", p.name}, {"namespace", ns}}},
                                   {"timestamp", "-15s"},
                                   {"window", "30s"},
                                   {"containers", Value(std::move(cm))}});
        }
      }
    }
  }
  // A node that is down reports no metrics. The others draw usage on their own, not as the sum of
  // their pods, and stay below the allocatable 15800m of CPU and 62Gi of memory.
  for (const auto& n : nodes) {
    if (!n.ready) continue;
    metrics.push_back(
        Object{{"kind", "NodeMetrics"},
               {"apiVersion", "metrics.k8s.io/v1beta1"},
               {"metadata", Object{{"name", n.name}}},
               {"timestamp", "-15s"},
               {"window", "30s"},
               {"usage", Object{{"cpu", std::to_string(rng.between(800, 12000)) + "m"},
                                {"memory", std::to_string(rng.between(8, 50)) + "Gi"}}}});
  }
  for (auto& m : metrics) out.push_back(std::move(m));
  return out;
}

}  // namespace bf::kubesim
