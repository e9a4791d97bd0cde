#pragma once
// Big generated clusters for benchmarks: namespaces, nodes, Deployments with their
// ReplicaSets and pods, some StatefulSets and Jobs, events, pod and node metrics.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/value.h"

namespace bf::kubesim {

struct SyntheticSpec {
  int namespaces = 1;
  int pods = 0;
  int nodes = 0;  // 0: one node per 100 pods, at least 3
};

// "NS:PODS[:NODES]", e.g. "20:10000:50".
Result<SyntheticSpec> parseSyntheticSpec(std::string_view text);

// The same seed gives the same cluster. Times are relative ("-3h") so that ages are
// anchored to start-up when the objects are added.
std::vector<json::Value> generateCluster(const SyntheticSpec& spec, uint64_t seed);

}  // namespace bf::kubesim
