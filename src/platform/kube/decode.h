#pragma once
// Decoding of API answers straight into the slim types: LIST answers (their `items`)
// and single objects. Unknown members are skipped; a null or absent member keeps its
// zero value. Errors name what was being decoded. A string with spare capacity for the
// parser's padding is read in place; others are copied once.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/kube/types.h"

namespace bf::kube {

Result<std::vector<Pod>> decodePodList(const std::string& json);
// The same, item by item: no list of every decoded pod is held.
Status decodePodEach(const std::string& json, const std::function<void(Pod&&)>& each);
Result<std::vector<Job>> decodeJobList(const std::string& json);
Result<std::vector<Event>> decodeEventList(const std::string& json);
Result<std::vector<Node>> decodeNodeList(const std::string& json);
Result<std::vector<Namespace>> decodeNamespaceList(const std::string& json);
Result<std::vector<PodMetrics>> decodePodMetricsList(const std::string& json);
// The same items one at a time, none kept.
Status decodePodMetricsEach(const std::string& json, const std::function<void(PodMetrics&&)>& each);
Result<std::vector<NodeMetrics>> decodeNodeMetricsList(const std::string& json);

Result<std::vector<HorizontalPodAutoscaler>> decodeHorizontalPodAutoscalerList(
    const std::string& json);

Result<std::vector<Service>> decodeServiceList(const std::string& json);

// A single pod also keeps its annotations and its containers' HTTP probes.
Result<Pod> decodePod(const std::string& json);
Result<Service> decodeService(const std::string& json);
Result<ReplicaSet> decodeReplicaSet(const std::string& json);
// Strict about the numbers it keeps: a file-system member that is present but not an
// integer is an error (a summary that cannot be trusted is not shown).
Result<NodeSummary> decodeNodeSummary(const std::string& json);

// The API's Status answer: its message, or "" when `json` is not a Status.
std::string statusMessage(const std::string& json);

// The error for a non-2xx answer: the Status message when there is one, else a text
// naming the HTTP status ("the server returned 502 Bad Gateway"). code = HTTP status.
Error apiError(int httpStatus, std::string_view body);

}  // namespace bf::kube
