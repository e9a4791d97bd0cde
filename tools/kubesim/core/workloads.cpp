/*
 * Imitates two things a real cluster does with workloads, working on plain JSON objects. One check
 * finds a container that requests more cpu or memory than its limit and words the refusal as the
 * API server would. The other plays the Deployment controller: when the pod template changes, it
 * scales the old ReplicaSets to zero and replaces their pods under a new set. That roll takes the
 * old pods and their metrics out of the store itself but hands the new and changed objects back,
 * so the caller has to store them.
 */
#include "core/workloads.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/base/duration.h"
#include "platform/kube/quantity.h"

namespace bf::kubesim {

namespace {

// The pod spec inside an object and the path the API server names it by.
const json::Value* podSpec(const json::Value& obj, std::string& path) {
  // Kinds that carry no pod template give null and leave path untouched.
  std::string kind = obj["kind"].asString();
  if (kind == "Pod") {
    path = "spec";
    return &obj["spec"];
  }
  if (kind == "CronJob") {
    path = "spec.jobTemplate.spec.template.spec";
    return &obj["spec"]["jobTemplate"]["spec"]["template"]["spec"];
  }
  if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" || kind == "ReplicaSet" ||
      kind == "Job") {
    path = "spec.template.spec";
    return &obj["spec"]["template"]["spec"];
  }
  return nullptr;
}

// FNV-1a, printed the way ReplicaSet names end: ten characters of [bcdfghjklmnpqrstvwxz2-9].
std::string templateHash(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // The array's size counts the closing null character, hence the minus one below.
  static const char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 10; i++) {
    // Takes the hash apart in base 27, lowest digit first. Ten digits do not use up 64 bits, so
    // the top part of the hash has no effect.
    out.push_back(kAlphabet[h % (sizeof kAlphabet - 1)]);
    h /= sizeof kAlphabet - 1;
  }
  return out;
}

// Compares kind and name but not uid, so the caller must look within one namespace, where names
// are unique per kind.
bool ownedBy(const json::Value& obj, const std::string& kind, const std::string& name) {
  for (const auto& ref : obj["metadata"]["ownerReferences"].asArray()) {
    if (ref["kind"].asString() == kind && ref["name"].asString() == name) return true;
  }
  return false;
}

}  // namespace

// Stops at the first problem, with init containers checked before the others. No value means that
// no violation was found or that the kind has no pod spec.
std::optional<std::string> resourceLimitProblem(const ResourceInfo& r, const json::Value& obj) {
  std::string path;
  const json::Value* spec = podSpec(obj, path);
  if (!spec) return std::nullopt;
  for (const char* list : {"initContainers", "containers"}) {
    const json::Array& cs = (*spec)[list].asArray();
    for (size_t i = 0; i < cs.size(); i++) {
      const json::Value& res = cs[i]["resources"];
      for (const char* what : {"cpu", "memory"}) {
        std::string reqText = res["requests"][what].asString();
        std::string limText = res["limits"][what].asString();
        if (reqText.empty() || limText.empty()) continue;
        auto req = kube::Quantity::parse(reqText);
        auto lim = kube::Quantity::parse(limText);
        // A quantity that does not parse is passed over; this check judges just pairs it can
        // compare.
        if (!req || !lim) continue;
        // Cpu is compared in thousandths, because whole units could not tell 500m from 250m.
        // Memory is compared in bytes: a request of 1Gi against a limit of 512Mi is 1073741824 >
        // 536870912 and is reported.
        bool above = std::string(what) == "cpu" ? req->milliValue() > lim->milliValue()
                                                : req->value() > lim->value();
        if (!above) continue;
        std::string kind = r.kind + (r.group.empty() ? "" : "." + r.group);
        // For a Deployment the message begins like: Deployment.apps "web" is invalid:
        // spec.template.spec.containers[0].resources.requests.
        return kind + " \"" + obj["metadata"]["name"].asString() + "\" is invalid: " + path + "." +
               list + "[" + std::to_string(i) + "].resources.requests: Invalid value: \"" +
               reqText + "\": must be less than or equal to " + what + " limit of " + limText;
      }
    }
  }
  return std::nullopt;
}

std::vector<json::Value> rollDeployment(Store& store, const json::Value& before,
                                        const json::Value& after, int64_t nowUnix) {
  std::vector<json::Value> out;
  if (after["kind"].asString() != "Deployment") return out;
  const json::Value& tmpl = after["spec"]["template"];
  // Compares the templates as text. A change outside the template, such as scaling replicas, does
  // not start a roll.
  if (tmpl.dump() == before["spec"]["template"].dump()) return out;
  const ResourceInfo* rsInfo = findResource("apps", "v1", "replicasets");
  const ResourceInfo* podInfo = findResource("", "v1", "pods");
  const ResourceInfo* metricsInfo = findResource("metrics.k8s.io", "v1beta1", "pods");
  // Pod metrics are optional and tested where they are used; without the other two resources there
  // is nothing to roll.
  if (!rsInfo || !podInfo) return out;
  std::string ns = after["metadata"]["namespace"].asString();
  std::string name = after["metadata"]["name"].asString();
  // The name follows from the template's content, so going back to an earlier template gives the
  // earlier ReplicaSet name again.
  std::string hash = templateHash(tmpl.dump());
  std::string rsName = name + "-" + hash;
  std::string now = formatRFC3339(nowUnix);
  auto controllerRef = [](const char* kind, const std::string& owner) {
    return json::Value(json::Array{json::Value(json::Object{
        {"apiVersion", json::Value("apps/v1")},
        {"kind", json::Value(kind)},
        {"name", json::Value(owner)},
        {"controller", json::Value(true)},
        {"blockOwnerDeletion", json::Value(true)}})});
  };

  std::vector<std::string> oldSets;
  for (const auto& e : store.list(*rsInfo, ns)) {
    json::Value rs = e->parse();
    // A set that already has the new name is not scaled down, and its pods are not replaced.
    if (!ownedBy(rs, "Deployment", name) || e->name == rsName) continue;
    oldSets.push_back(e->name);
    rs.mutableObject()["spec"].mutableObject()["replicas"] = int64_t{0};
    rs.mutableObject()["status"] = json::Value(json::Object{{"replicas", json::Value(int64_t{0})}});
    out.push_back(std::move(rs));
  }
  std::vector<json::Value> oldPods;
  for (const auto& e : store.list(*podInfo, ns)) {
    json::Value p = e->parse();
    for (const auto& s : oldSets) {
      if (ownedBy(p, "ReplicaSet", s)) {
        // p has been moved from, so the loop must end here.
        oldPods.push_back(std::move(p));
        break;
      }
    }
  }

  json::Value labels = tmpl["metadata"]["labels"];
  // A template without labels still needs an object to hold the hash label.
  if (!labels.isObject()) labels = json::Value(json::Object{});
  // The same labels go on the new set, its template and its pods, so the hash ties them together.
  labels.mutableObject()["pod-template-hash"] = hash;
  json::Value rsTemplate = tmpl;
  rsTemplate.mutableObject()["metadata"].mutableObject()["labels"] = labels;
  // Every old pod gets one replacement, so the new set reports that many replicas and counts them
  // as ready from the start.
  int64_t count = static_cast<int64_t>(oldPods.size());
  out.push_back(json::Value(json::Object{
      {"apiVersion", json::Value("apps/v1")},
      {"kind", json::Value("ReplicaSet")},
      {"metadata", json::Value(json::Object{{"name", json::Value(rsName)},
                                            {"namespace", json::Value(ns)},
                                            {"creationTimestamp", json::Value(now)},
                                            {"labels", labels},
                                            {"ownerReferences", controllerRef("Deployment", name)}})},
      {"spec", json::Value(json::Object{{"replicas", after["spec"]["replicas"]},
                                        {"selector", after["spec"]["selector"]},
                                        {"template", rsTemplate}})},
      {"status", json::Value(json::Object{{"replicas", json::Value(count)},
                                          {"readyReplicas", json::Value(count)}})}}));

  for (json::Value& old : oldPods) {
    std::string oldName = old["metadata"]["name"].asString();
    // Hashing the old name with the template hash gives each replacement a repeatable suffix, with
    // no random source needed.
    std::string podName = rsName + "-" + templateHash(oldName + hash).substr(0, 5);
    // Starts from a copy, so the parts of the status not reset below carry over to the new pod.
    json::Value pod = old;
    json::Object& meta = pod.mutableObject()["metadata"].mutableObject();
    meta["name"] = podName;
    meta["creationTimestamp"] = now;
    meta.erase("uid");
    meta.erase("resourceVersion");
    meta["labels"] = labels;
    meta["ownerReferences"] = controllerRef("ReplicaSet", rsName);
    // The template's containers, keeping what the scheduler set on the old pod.
    json::Value spec = tmpl["spec"];
    for (const char* k : {"nodeName", "serviceAccountName"}) {
      // The template's own value is overwritten just where the old pod has one, so the new pod
      // stays on the same node.
      if (old["spec"].has(k)) spec.mutableObject()[k] = old["spec"][k];
    }
    pod.mutableObject()["spec"] = spec;
    if (old["status"].has("containerStatuses")) {
      json::Object& status = pod.mutableObject()["status"].mutableObject();
      for (auto& cs : status["containerStatuses"].mutableArray()) {
        // The containers are new, so their restarts begin at zero.
        cs.mutableObject()["restartCount"] = int64_t{0};
      }
    }
    if (old["status"].has("startTime")) pod.mutableObject()["status"].mutableObject()["startTime"] = now;
    store.remove(*podInfo, ns, oldName);
    out.push_back(std::move(pod));
    if (metricsInfo) {
      // remove hands back the entry it took out, which is stored again under the new pod's name so
      // that its usage figures carry on. A pod without metrics gets none.
      if (auto m = store.remove(*metricsInfo, ns, oldName)) {
        json::Value mv = m->parse();
        json::Object& mm = mv.mutableObject()["metadata"].mutableObject();
        mm["name"] = podName;
        mm.erase("uid");
        mm.erase("resourceVersion");
        out.push_back(std::move(mv));
      }
    }
  }
  return out;
}

}  // namespace bf::kubesim
