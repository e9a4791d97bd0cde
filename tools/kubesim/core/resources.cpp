/*
 * Holds the fixed table of served resource types and answers every lookup by scanning it. build()
 * fills the table on the first call of allResources(), and the other functions go through that
 * call. Nothing changes the table afterwards, so the pointers that findResource() and findKind()
 * return stay valid while the program runs normally. Row order matters, because it sets the
 * discovery order and decides which row wins when several could match.
 */
#include "core/resources.h"

namespace bf::kubesim {

namespace {

// build() copies these lists, so allResources() must not be called first from another file's
// static initialiser, which may run before they exist.
const std::vector<std::string> kAll = {"create", "delete", "deletecollection", "get",
                                       "list",   "patch",  "update",           "watch"};
const std::vector<std::string> kRead = {"get", "list"};

std::vector<ResourceInfo> build() {
  std::vector<ResourceInfo> r;
  auto add = [&](std::string g, std::string v, std::string res, std::string singular,
                 std::string kind, bool ns, std::vector<std::string> shortNames,
                 std::vector<std::string> verbs, bool inAll) {
    ResourceInfo i;
    i.group = std::move(g);
    i.version = std::move(v);
    i.resource = std::move(res);
    i.singular = std::move(singular);
    i.kind = std::move(kind);
    i.namespaced = ns;
    i.shortNames = std::move(shortNames);
    i.verbs = std::move(verbs);
    // The category is what `kubectl get all` expands, so the flag decides whether a type shows up
    // there.
    if (inAll) i.categories = {"all"};
    r.push_back(std::move(i));
  };
  add("", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}, kAll, false);
  add("", "v1", "endpoints", "endpoints", "Endpoints", true, {"ep"}, kAll, false);
  add("", "v1", "events", "event", "Event", true, {"ev"}, kAll, false);
  add("", "v1", "namespaces", "namespace", "Namespace", false, {"ns"}, kAll, false);
  add("", "v1", "nodes", "node", "Node", false, {"no"}, kAll, false);
  add("", "v1", "pods", "pod", "Pod", true, {"po"}, kAll, true);
  add("", "v1", "secrets", "secret", "Secret", true, {}, kAll, false);
  add("", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"}, kAll, false);
  add("", "v1", "services", "service", "Service", true, {"svc"}, kAll, true);
  add("apps", "v1", "daemonsets", "daemonset", "DaemonSet", true, {"ds"}, kAll, true);
  add("apps", "v1", "deployments", "deployment", "Deployment", true, {"deploy"}, kAll, true);
  add("apps", "v1", "replicasets", "replicaset", "ReplicaSet", true, {"rs"}, kAll, true);
  add("apps", "v1", "statefulsets", "statefulset", "StatefulSet", true, {"sts"}, kAll, true);
  add("batch", "v1", "cronjobs", "cronjob", "CronJob", true, {"cj"}, kAll, true);
  add("batch", "v1", "jobs", "job", "Job", true, {}, kAll, true);
  add("autoscaling", "v2", "horizontalpodautoscalers", "horizontalpodautoscaler",
      "HorizontalPodAutoscaler", true, {"hpa"}, kAll, true);
  add("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "clusterrolebinding",
      "ClusterRoleBinding", false, {}, kAll, false);
  add("rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", false, {},
      kAll, false);
  add("rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", true, {},
      kAll, false);
  add("rbac.authorization.k8s.io", "v1", "roles", "role", "Role", true, {}, kAll, false);
  // These two reuse the plural names of core nodes and pods, so a plural alone does not identify a
  // row; the group has to be compared too. Their key() values differ as well:
  // "metrics.k8s.io/pods" against "/pods".
  add("metrics.k8s.io", "v1beta1", "nodes", "", "NodeMetrics", false, {}, kRead, false);
  add("metrics.k8s.io", "v1beta1", "pods", "", "PodMetrics", true, {}, kRead, false);
  return r;
}

}  // namespace

std::string ResourceInfo::groupVersion() const {
  return group.empty() ? version : group + "/" + version;
}

const std::vector<ResourceInfo>& allResources() {
  static const std::vector<ResourceInfo> r = build();
  return r;
}

// Keeps the first appearance of each group/version, so the three rows or more of "apps/v1" give
// one entry, placed before "batch/v1" as in the table.
std::vector<std::string> servedGroupVersions() {
  std::vector<std::string> out;
  for (const auto& r : allResources()) {
    // Core is left out because Kubernetes serves it under /api, while named groups live under
    // /apis.
    if (r.group.empty()) continue;
    std::string gv = r.groupVersion();
    bool seen = false;
    for (const auto& o : out) seen = seen || o == gv;
    if (!seen) out.push_back(gv);
  }
  return out;
}

// All three parts must match exactly, and version is the bare "v1", not "apps/v1". Returns nullptr
// for a type that is not in the table.
const ResourceInfo* findResource(std::string_view group, std::string_view version,
                                 std::string_view resource) {
  for (const auto& r : allResources()) {
    if (r.group == group && r.version == version && r.resource == resource) return &r;
  }
  return nullptr;
}

// Tries the exact group/version first and then the kind alone. "extensions/v1beta1" with
// "Deployment" misses in the first pass and gets the apps/v1 row from the second, so nullptr means
// that the kind itself is unknown.
const ResourceInfo* findKind(std::string_view apiVersion, std::string_view kind) {
  for (const auto& r : allResources()) {
    if (r.kind != kind) continue;
    if (apiVersion.empty() || r.groupVersion() == apiVersion) return &r;
  }
  // A known kind under another version of its group (extensions, v1beta1): serve it
  // as the version we have, since kubesim keeps one version per kind.
  for (const auto& r : allResources()) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

}  // namespace bf::kubesim
