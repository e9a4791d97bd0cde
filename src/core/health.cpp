/*
 * Reduces node, pod and metrics objects to counts, reason texts, health kinds and resource sums,
 * working from the arguments alone and keeping no state. podCounts comes first for a pod: its
 * result is handed to the status line, the readiness test and the problem test. The problem test
 * also takes a reason, and the health kind takes a message and a readiness, so the caller passes
 * results from one step to the next.
 */
#include "core/health.h"

#include <algorithm>

#include "core/server.h"
#include "platform/base/strings.h"

namespace bf::core {

namespace {

constexpr std::string_view kRolePrefix = "node-role.kubernetes.io/";

// Words of a pod message that mean the pod is failing, not just on its way.
constexpr std::string_view kErrorWords[] = {
    "CrashLoopBackOff", "Error",       "Unschedulable", "FailedScheduling", "FailedAttachVolume",
    "FailedMount",      "ImagePull", "InvalidImageName",
};

}  // namespace

std::string reasonWithMessage(const std::string& reason, const std::string& message) {
  if (message.empty()) return reason;
  return reason + ": " + firstLine(message);
}

std::string reasonWithWholeText(std::string_view reason, std::string_view message) {
  constexpr size_t kWholeTextBytes = 4096;
  // Trimming comes before the empty test, so a message of blanks alone gives no text at all, not
  // even the reason.
  std::string_view m = trimSpace(message);
  if (m.empty()) return {};
  std::string out;
  out.reserve(reason.size() + 2 + std::min(m.size(), kWholeTextBytes));
  // The limit applies to the message only: a 5-byte reason with a 5000-byte message gives 5 + 2 +
  // 4096 = 4103 bytes.
  out.append(reason).append(": ").append(m.substr(0, kWholeTextBytes));
  return out;
}

bool nodeReady(const kube::Node& n) {
  for (const auto& c : n.conditions) {
    // Any status other than "True", "Unknown" included, means not ready.
    if (c.type == "Ready") return c.status == "True";
  }
  return false;
}

std::string nodeRole(const kube::Node& n) {
  for (const auto& [key, value] : n.meta.labels) {
    // The length test skips a key that is just the prefix, which would give an empty role. With
    // several role labels, the first in the map's order is taken.
    if (key.size() > kRolePrefix.size() && startsWith(key, kRolePrefix)) {
      return key.substr(kRolePrefix.size());
    }
  }
  return "worker";
}

PodCounts podCounts(const kube::Pod& p) {
  PodCounts c;
  // Summed unsigned because signed overflow is undefined: 2147483647 + 1 wraps to -2147483648
  // after the cast back.
  uint32_t restarts = 0;
  for (const auto& cs : p.containerStatuses) {
    restarts += static_cast<uint32_t>(cs.restartCount);
    if (cs.ready) ++c.ready;
  }
  c.restarts = static_cast<int32_t>(restarts);
  c.total = static_cast<int>(p.containerStatuses.size());
  return c;
}

std::string podStatusLine(const kube::Pod& p, const PodCounts& counts) {
  std::string line;
  // Later containers overwrite earlier ones, but one with nothing to report leaves the line alone:
  // a crash in the first container still shows when the second runs normally. Within a container,
  // waiting goes before terminated.
  for (const auto& cs : p.containerStatuses) {
    if (cs.waiting.present && !cs.waiting.reason.empty()) {
      line = reasonWithMessage(cs.waiting.reason, cs.waiting.message);
    } else if (cs.terminated.present && !cs.terminated.reason.empty()) {
      line = cs.terminated.exitCode == 0
                 ? cs.terminated.reason
                 : cs.terminated.reason + " (" + std::to_string(cs.terminated.exitCode) + ")";
    }
  }
  // The scheduling condition is consulted only when no container gave a reason.
  if (line.empty() && p.phase == "Pending") {
    for (const auto& c : p.conditions) {
      if (c.type == "PodScheduled" && c.status == "False" && !c.reason.empty()) {
        line = reasonWithMessage(c.reason, c.message);
        break;
      }
    }
  }
  if (!line.empty()) return line;
  if (p.phase == "Running" && counts.ready == counts.total) return "OK";
  if (p.phase == "Succeeded") return "Completed";
  return p.phase;
}

// Without the total > 0 test, a pod with no container statuses would count as ready, since 0
// equals 0.
bool podIsReady(const kube::Pod& p, const PodCounts& counts) {
  return (counts.ready == counts.total && counts.total > 0) || p.phase == "Succeeded";
}

// Unlike podStatusLine, this ignores a clean exit and leaves out messages and exit codes, so a
// non-empty result means trouble.
std::string podTroubleReason(const kube::Pod& p) {
  std::string reason;
  for (const auto& cs : p.containerStatuses) {
    if (cs.waiting.present && !cs.waiting.reason.empty()) {
      reason = cs.waiting.reason;
    } else if (cs.terminated.present && !cs.terminated.reason.empty() &&
               cs.terminated.exitCode != 0) {
      reason = cs.terminated.reason;
    }
  }
  return reason;
}

bool podIsProblem(const kube::Pod& p, const PodCounts& counts, std::string_view reason) {
  const std::string& phase = p.phase;
  // Tested first so that a finished pod is not reported for the restarts it needed on the way.
  if (phase == "Succeeded") return false;
  return phase == "Failed" || phase == "Pending" ||
         (phase == "Running" && counts.ready < counts.total) || counts.restarts >= 3 ||
         !reason.empty();
}

std::string_view healthKindName(HealthKind k) {
  switch (k) {
    case HealthKind::Ok: return "ok";
    case HealthKind::Warn: return "warn";
    case HealthKind::Error: return "error";
    case HealthKind::Pending: return "pending";
    case HealthKind::Done: return "done";
  }
  return "warn";
}

// The order of the tests decides. Phases that settle the matter come first, then the error words,
// so even a ready Running pod whose message contains "FailedMount" is an error. Words match
// anywhere in the message and by case: "ErrImagePull" is caught by "ImagePull".
HealthKind podHealthKind(std::string_view phase, std::string_view message, bool isReady) {
  if (phase == "Succeeded") return HealthKind::Done;
  if (phase == "Pending") return HealthKind::Pending;
  if (phase == "Failed") return HealthKind::Error;
  for (auto w : kErrorWords) {
    if (message.find(w) != std::string_view::npos) return HealthKind::Error;
  }
  if (isReady && phase == "Running") return HealthKind::Ok;
  return HealthKind::Warn;
}

ResourceSums cpuAndMemory(const kube::ResourceList& l) {
  return {l.get("cpu").milliValue(), l.get("memory").value()};
}

ResourceSums& operator+=(ResourceSums& a, const ResourceSums& b) {
  a.cpu += b.cpu;
  a.mem += b.mem;
  return a;
}

namespace {

// A container that sets no limit adds 0, so a limits total does not show that some container is
// unlimited.
ResourceSums sumOf(const std::vector<kube::Container>& containers, bool limits) {
  ResourceSums s;
  for (const auto& c : containers) s += cpuAndMemory(limits ? c.limits : c.requests);
  return s;
}

}  // namespace

ResourceSums podRequests(const kube::Pod& p) { return sumOf(p.containers, false); }
ResourceSums podLimits(const kube::Pod& p) { return sumOf(p.containers, true); }

ResourceSums containerUsageSum(const kube::PodMetrics& m) {
  ResourceSums s;
  for (const auto& c : m.containers) s += cpuAndMemory(c.usage);
  return s;
}

ExactUsage containerUsageExact(const kube::PodMetrics& m) {
  ExactUsage u;
  for (const auto& c : m.containers) {
    // Quantities are added unconverted, so two containers using 0.4 millicores each count as 0.8
    // before any conversion.
    u.cpu += c.usage.get("cpu");
    u.mem += c.usage.get("memory");
  }
  return u;
}

// The comma means both must match; the kind keeps out events of other objects with the same name.
// The namespace is not part of the selector.
std::string podEventSelector(std::string_view podName) {
  return "involvedObject.name=" + std::string(podName) + ",involvedObject.kind=Pod";
}

}  // namespace bf::core
