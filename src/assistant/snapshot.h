#pragma once
// The plain-text snapshots that ground the assistant: the cluster (nodes, usage, pod
// phases, busiest namespaces, troubled pods) and one pod (status, events, logs). They
// never fail: a failed cluster call becomes a parenthesised line and the rest is still
// built. The builders from listed objects are pure; the Server-bound ones fetch.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/kube/api.h"
#include "platform/kube/types.h"

namespace bf::core {
struct Clients;
}

namespace bf::assistant {

// A pod the cluster snapshot reports as troubled.
struct Problem {
  std::string ns, name, reason;
  int32_t restarts = 0;
};

// Limits of the cluster snapshot: the prompt must not grow with the number of pods.
inline constexpr size_t kMaxNamespaces = 15;
inline constexpr size_t kMaxProblems = 20;

// The pod's troubled state as the snapshot reports it (the rules are core/health's).
struct PodHealth {
  int32_t restarts = 0;
  int ready = 0;
  std::string reason;  // last container status, in order, that has one
  bool isProblem = false;
};
PodHealth podHealth(const kube::Pod& pod);

// The node section: counts, cluster CPU and memory use, one line per node. A failed
// metrics list simply leaves usage at zero.
std::string nodeSection(const Result<std::vector<kube::Node>>& nodes,
                        const Result<std::vector<kube::NodeMetrics>>& metrics);
// The pod section: phase counts, namespaces by pod count, problem pods.
std::string podSection(const Result<std::vector<kube::Pod>>& pods);

// The pod snapshot from the fetched pod, its events (a failed list passes an error)
// and the two log sections (the previous one only used when the pod restarted).
std::string podSnapshot(const kube::Pod& pod, const Result<std::vector<kube::Event>>& events,
                        const std::string& logs, const std::string& previousLogs,
                        int64_t nowUnixSeconds);
// A log section from what the stream delivered (or the error opening it).
std::string logSection(const Result<std::string>& text);
// The log read of a snapshot: last 120 lines, at most 12000 bytes, time stamps.
kube::PodLogOptions snapshotLogOptions(bool previous);

// Fetching versions; each call of one snapshot shares ctx's deadline. The caller takes
// the clients once per request, so a context switch never mixes two clusters in a prompt.
std::string buildClusterContext(const core::Clients& c, const Context& ctx);
std::string buildPodContext(const core::Clients& c, const Context& ctx, const std::string& ns,
                            const std::string& pod);
std::string fetchPodLogs(const core::Clients& c, const Context& ctx, const std::string& ns,
                         const std::string& pod, bool previous);

}  // namespace bf::assistant
