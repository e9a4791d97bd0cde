#pragma once
// The container usage of the simulated pods in the Prometheus text format, as a node's
// container metrics endpoint exposes it, so a Prometheus server can scrape the cluster.
#include <cstdint>
#include <string>

#include "core/pod_load.h"
#include "core/store.h"

namespace bf::kubesim {

// One line per container of every PodMetrics object: a CPU counter that has grown at the
// container's usage since `sinceUnix`, and its working set; plus each pod's total under
// an empty container name, as the node reports the pod's own cgroup. The CPU its served
// requests cost (`load`, when given) goes to the first container, as withExtraCpu does.
std::string containerMetricsText(const Store& store, int64_t sinceUnix, int64_t nowMillis,
                                 const PodLoad* load = nullptr);

}  // namespace bf::kubesim
