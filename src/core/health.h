#pragma once
// How this dashboard reads the health of cluster objects, in one place for every
// feature: a node's readiness and role, a pod's counts, its one-line reason and health
// kind, the resource sums and the event selector. Pure: no I/O.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/types.h"

namespace bf::core {

// The first condition of type "Ready" decides: ready when its status is "True"; none
// means not ready. (The API keys conditions by type; a second "Ready" never counts.)
bool nodeReady(const kube::Node& n);
// The rest of a "node-role.kubernetes.io/<role>" label key (at least one character),
// else "worker".
std::string nodeRole(const kube::Node& n);

// Ready containers, container statuses and the restarts summed over them (32 bits,
// as the API counts them; a sum past the range wraps instead of overflowing).
struct PodCounts {
  int ready = 0;
  int total = 0;
  int32_t restarts = 0;
};
PodCounts podCounts(const kube::Pod& p);

// The one-line reason the Pods view shows before the event overlay: the last
// container's waiting reason (": " and the first line of its message) or terminated
// reason (" (exit code)" unless 0); a Pending pod's PodScheduled=False reason; else
// "OK" (Running, every container ready), "Completed" (Succeeded) or the phase.
std::string podStatusLine(const kube::Pod& p, const PodCounts& counts);
// The Pods view's readiness: every container ready (at least one), or Succeeded.
bool podIsReady(const kube::Pod& p, const PodCounts& counts);

// "reason: first line of the message", or the reason alone without a message.
std::string reasonWithMessage(const std::string& reason, const std::string& message);
// The reason with the whole message (all lines, trimmed, up to 4096 bytes) for the
// page's tooltip; empty when there is no message.
std::string reasonWithWholeText(std::string_view reason, std::string_view message);

// The reason the assistant gives for a troubled pod: the last container's waiting
// reason, or its terminated reason after a non-zero exit; empty when neither.
std::string podTroubleReason(const kube::Pod& p);
// A problem pod: not Succeeded, and Failed, Pending, Running with a container not
// ready, 3 restarts or more, or a trouble reason.
bool podIsProblem(const kube::Pod& p, const PodCounts& counts, std::string_view reason);

// How a pod row is coloured. The page maps each kind to its colour; the kind travels
// as its name ("ok", "warn", "error", "pending", "done").
enum class HealthKind { Ok, Warn, Error, Pending, Done };
std::string_view healthKindName(HealthKind k);
// Succeeded is done, Pending pending (whatever the message), Failed or a message
// naming a failure (CrashLoopBackOff, ImagePull..., FailedMount, ...) an error, a
// ready Running pod ok, anything else a warning.
HealthKind podHealthKind(std::string_view phase, std::string_view message, bool isReady);

// Resource figures as the dashboard carries them: CPU in millicores, memory in bytes.
struct ResourceSums {
  int64_t cpu = 0;
  int64_t mem = 0;
};
// A resource list's "cpu" and "memory" (a missing entry is 0).
ResourceSums cpuAndMemory(const kube::ResourceList& l);
ResourceSums& operator+=(ResourceSums& a, const ResourceSums& b);
// The pod's regular containers' requests (each converted, then summed).
ResourceSums podRequests(const kube::Pod& p);
// The pod's regular containers' limits (each converted, then summed).
ResourceSums podLimits(const kube::Pod& p);
// A pod-metrics item's container usage, each container converted, then summed.
ResourceSums containerUsageSum(const kube::PodMetrics& m);
// The same usage summed as exact quantities (converted once by the caller).
struct ExactUsage {
  kube::Quantity cpu, mem;
};
ExactUsage containerUsageExact(const kube::PodMetrics& m);

// The field selector that lists the events of one pod.
std::string podEventSelector(std::string_view podName);

}  // namespace bf::core
