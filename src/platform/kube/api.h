#pragma once
// The typed Kubernetes API client and the metrics client. Both share one authenticated
// transport per configuration (credentials from exec plugins cached until they
// expire). API failures become Errors whose text is the Status message the API server
// sent (`pods "web-1" not found`), with the HTTP status as Error::code.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/kube/rest_config.h"
#include "platform/kube/types.h"

namespace bf::kube {

struct ListOptions {
  std::string fieldSelector;
  std::string labelSelector;
};

// "fieldSelector=...&labelSelector=...", each part only when set, values escaped.
std::string listQuery(const ListOptions& opts);

// Where a kind's objects live: its group-version prefix and plural resource name.
struct Resource {
  std::string_view prefix;  // "/api/v1", "/apis/batch/v1"
  std::string_view plural;  // "pods"
};
inline constexpr Resource kPods{"/api/v1", "pods"};
inline constexpr Resource kServices{"/api/v1", "services"};
inline constexpr Resource kEvents{"/api/v1", "events"};
inline constexpr Resource kNodes{"/api/v1", "nodes"};
inline constexpr Resource kNamespaces{"/api/v1", "namespaces"};
inline constexpr Resource kJobs{"/apis/batch/v1", "jobs"};
inline constexpr Resource kReplicaSets{"/apis/apps/v1", "replicasets"};
inline constexpr Resource kHorizontalPodAutoscalers{"/apis/autoscaling/v2",
                                                    "horizontalpodautoscalers"};
inline constexpr Resource kPodMetrics{"/apis/metrics.k8s.io/v1beta1", "pods"};
inline constexpr Resource kNodeMetrics{"/apis/metrics.k8s.io/v1beta1", "nodes"};

// PREFIX[/namespaces/NS]/PLURAL: every namespace's objects when ns is "" (and for
// kinds without a namespace); segments escaped.
std::string collectionPath(const Resource& r, const std::string& ns = {});
// One object: the collection path + "/" + the escaped name.
std::string objectPath(const Resource& r, const std::string& ns, const std::string& name);

// The log subresource's options (follow is always off: a log read ends).
struct PodLogOptions {
  std::string container;   // "" for the pod's only container
  int64_t tailLines = 0;   // 0 for the whole log
  int64_t limitBytes = 0;  // 0 for no bound
  bool timestamps = false; // each line led by its RFC 3339 time
  bool previous = false;   // the container's previous instance (before its last restart)
};
// /api/v1/namespaces/NS/pods/NAME/log, segments escaped.
std::string podLogPath(const std::string& ns, const std::string& name);
// "container=...&tailLines=N&limitBytes=N&timestamps=true&previous=true", each part
// only when set.
std::string podLogQuery(const PodLogOptions& opts);

class Transport;  // authenticated HTTP to the API server (opaque)

struct RawResponse {
  int status = 0;
  std::string contentType;
  std::string body;
};

// What a raw connection to the API server (a WebSocket for exec) needs: the base URL,
// the headers that authenticate it, and the TLS material.
struct ConnectionInfo {
  std::string host;                                          // "https://127.0.0.1:6443"
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Authorization
  std::string caPem, clientCertPem, clientKeyPem, serverName, proxyUrl;
  bool insecureSkipVerify = false;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(const RestConfig& cfg);
  const RestConfig& config() const;

  // Generic REST: `path` is absolute ("/api/v1/namespaces/x/pods"); `query` is
  // already encoded ("a=b&c=d") or empty. Non-2xx answers become Errors as above.
  Result<std::string> get(const Context& ctx, const std::string& path,
                          const std::string& query = {});
  Result<RawResponse> request(const Context& ctx, const std::string& method,
                              const std::string& path, const std::string& query,
                              const std::string& body, const std::string& contentType);
  // Streams a body (pod logs) piece by piece as it arrives; stops when sink says so.
  Status stream(const Context& ctx, const std::string& path, const std::string& query,
                const std::function<bool(std::string_view)>& sink);

  // Typed calls; an empty namespace means every namespace.
  Result<std::vector<Pod>> listPods(const Context& ctx, const std::string& ns,
                                    const ListOptions& opts = {});
  // The same list handed over pod by pod once it has arrived (the same errors): a big
  // cluster's pods are never all held decoded at once.
  Status eachPod(const Context& ctx, const std::string& ns,
                 const std::function<void(Pod&&)>& each);
  // A single pod, with its annotations and HTTP probes (see types.h).
  Result<Pod> getPod(const Context& ctx, const std::string& ns, const std::string& name);
  Result<std::vector<Service>> listServices(const Context& ctx, const std::string& ns,
                                            const ListOptions& opts = {});
  Result<Service> getService(const Context& ctx, const std::string& ns, const std::string& name);
  Status deletePod(const Context& ctx, const std::string& ns, const std::string& name);
  Status deleteCollectionPods(const Context& ctx, const std::string& ns,
                              const ListOptions& opts = {});
  Result<std::vector<Job>> listJobs(const Context& ctx, const std::string& ns,
                                    const ListOptions& opts = {});
  Result<std::vector<Event>> listEvents(const Context& ctx, const std::string& ns,
                                        const ListOptions& opts = {});
  Result<std::vector<Node>> listNodes(const Context& ctx, const ListOptions& opts = {});
  Result<std::vector<Namespace>> listNamespaces(const Context& ctx);
  Result<std::vector<HorizontalPodAutoscaler>> listHorizontalPodAutoscalers(
      const Context& ctx, const std::string& ns);
  Result<ReplicaSet> getReplicaSet(const Context& ctx, const std::string& ns,
                                   const std::string& name);
  // A Job's owner references (its CronJob, when a schedule made it).
  Result<std::vector<OwnerReference>> getJobOwners(const Context& ctx, const std::string& ns,
                                                   const std::string& name);
  // The kubelet's statistics summary of one node, through the API server's node proxy.
  Result<NodeSummary> getNodeSummary(const Context& ctx, const std::string& nodeName);
  // Streams a pod's log piece by piece as it arrives (see stream).
  Status streamPodLogs(const Context& ctx, const std::string& ns, const std::string& name,
                       const PodLogOptions& opts, const std::function<bool(std::string_view)>& sink);

  // Current credentials for a raw connection (runs an exec plugin when needed).
  Result<ConnectionInfo> connectionInfo(const Context& ctx);
  // A raw connection was refused with 401: drop cached plugin credentials.
  void invalidateCredentials();

  std::shared_ptr<Transport> transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

class MetricsClient {
 public:
  static Result<std::shared_ptr<MetricsClient>> create(const RestConfig& cfg);
  // Shares the transport of an existing client (same credentials, same pool).
  static std::shared_ptr<MetricsClient> fromClient(const Client& c);

  Result<std::vector<PodMetrics>> listPodMetrics(const Context& ctx, const std::string& ns);
  // The same list handed over one item at a time, for a reader that keeps less than
  // the items (a large cluster's list decoded whole is several times its size).
  Status eachPodMetrics(const Context& ctx, const std::string& ns,
                        const std::function<void(PodMetrics&&)>& each);
  Result<std::vector<NodeMetrics>> listNodeMetrics(const Context& ctx);

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace bf::kube
