#pragma once
// The controller that owns a pod, and the kubectl command that changes its resources.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/value.h"
#include "platform/kube/types.h"

namespace bf::pods {

struct TopOwner {
  std::string kind, name;
};

inline constexpr const char* kNoOwner = "pod has no owner (standalone) - cannot patch a controller";

// Reads a ReplicaSet by name and gives its owner references; an error when the read
// fails.
using ReplicaSetOwners =
    std::function<Result<std::vector<kube::OwnerReference>>(const std::string& name)>;

// Reads a Job by name and gives its owner references.
using JobOwners = ReplicaSetOwners;

// The first owner reference; for a ReplicaSet, one level up to its own first owner
// (its Deployment), and for a Job to its CronJob, when there is one and it can be read.
// A patch of one Job run would change nothing that lasts: the CronJob makes the next.
Result<TopOwner> resolveTopOwner(const std::vector<kube::OwnerReference>& refs,
                                 const ReplicaSetOwners& readReplicaSet,
                                 const JobOwners& readJob = {});

// {"namespace","kind","name","containers":[{"name","requests":{cpu,memory},"limits":{..}}]}
std::string encodeOwnerAnswer(const std::string& ns, const TopOwner& owner,
                              const std::vector<kube::Container>& containers);

struct PatchRoute {
  std::string ns, kind, name;
};
inline constexpr const char* kPatchGrammar = "expected /api/owner/{ns}/{kind}/{name}/patch";
// /api/owner/{ns}/{kind}/{name}/patch[/ignored...]
std::optional<PatchRoute> parsePatchRoute(std::string_view path);

struct ResourcePair {
  std::string cpu, memory;
};
struct PatchRequest {
  std::string container;
  ResourcePair requests, limits;
  bool dryRun = false;
};
// The decoded body; a member of the wrong type is an error (a "dryRun" that is not a
// boolean must never end up as an applied patch).
Result<PatchRequest> decodePatchRequest(const json::Value& body);

inline constexpr const char* kNothingToSet = "at least one of requests/limits must be set";
// Every value given must be a non-negative Kubernetes quantity.
Status checkPatchQuantities(const PatchRequest& req);
// The kubectl arguments; an error for a value that is no quantity, or kNothingToSet
// when no value is given.
Result<std::vector<std::string>> patchArgs(const PatchRoute& route, const PatchRequest& req);

}  // namespace bf::pods
