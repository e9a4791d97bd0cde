#pragma once
// Endpoint discovery: the HTTP endpoints a pod plausibly serves, read from what the
// cluster already declares about it (HTTP probes, scrape annotations, container ports,
// selecting Services). It never connects to the pod.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "core/cluster_clients.h"
#include "platform/base/result.h"
#include "platform/kube/types.h"
#include "platform/json/writer.h"

namespace bf::pods {

struct Endpoint {
  std::string scheme;
  int64_t port = 0;
  std::string path;
  std::string label;
  std::string source;
  std::string container;  // left out of the JSON when empty

  void toJson(json::Writer& w) const;
};

// The candidates from a pod (read singly, so with its annotations and probes) and the
// namespace's Services (none when the list could not be read), in order: probes, the
// scrape annotation, container ports, Service ports; a later candidate with the same
// scheme, port and path is dropped.
std::vector<Endpoint> discoverFrom(const kube::Pod& pod, const std::vector<kube::Service>& services);

// Reads the pod and its namespace's Services under ctx. The pod read's error comes
// back unchanged; a failed Service list is ignored.
Result<std::vector<Endpoint>> discoverEndpoints(const core::Clients& c, const Context& ctx,
                                                const std::string& ns, const std::string& name);

// {"endpoints": [...]}, with null for an empty list.
std::string encodeEndpoints(const std::vector<Endpoint>& list);

}  // namespace bf::pods
