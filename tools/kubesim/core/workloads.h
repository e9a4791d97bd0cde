#pragma once
// What the API server and the controllers do to workloads beyond storing them: refusing a
// container whose request is above its limit, and rolling a Deployment's pods when its
// pod template changes (kubesim has no controllers; this stands in for them).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/resources.h"
#include "core/store.h"
#include "platform/json/value.h"

namespace bf::kubesim {

// The API server's validation text for the first container (or init container) of the
// object's pod spec whose CPU or memory request is above its limit, e.g.
// `Deployment.apps "web" is invalid: spec.template.spec.containers[0].resources.requests:
// Invalid value: "2Gi": must be less than or equal to memory limit of 1Gi`; none when all
// fit or the object has no pod spec.
std::optional<std::string> resourceLimitProblem(const ResourceInfo& r, const json::Value& obj);

// After a Deployment was stored with a changed spec.template: the objects to add for its
// rollout (a new ReplicaSet named by the template's hash, the old ReplicaSets scaled to
// 0, and for each old pod a new one of the new ReplicaSet with a new name, the template's
// containers, the old pod's node and status, and its PodMetrics under the new name). The
// old pods and their metrics are removed from the store here. Nothing for other kinds or
// an unchanged template.
std::vector<json::Value> rollDeployment(Store& store, const json::Value& before,
                                        const json::Value& after, int64_t nowUnix);

}  // namespace bf::kubesim
