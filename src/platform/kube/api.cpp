/*
 * Turns typed calls into Kubernetes API requests and their answers into typed objects. Reads build
 * a path and query, fetch the body through getBody and hand it to a decoder; deletes go through
 * request, and logs through stream. In each case a transport error is returned as it is, and a
 * status outside 2xx becomes an apiError. Client and MetricsClient do their work through a
 * Transport that the factory functions set, so objects must come from those before a method is
 * called.
 */
#include "platform/kube/api.h"

#include "platform/base/strings.h"
#include "platform/kube/decode.h"
#include "platform/kube/transport.h"

namespace bf::kube {

namespace {

bool ok2xx(int s) { return s >= 200 && s < 300; }

Result<std::string> getBody(Transport& t, const Context& ctx, const std::string& path,
                            const std::string& query) {
  auto r = t.perform(ctx, "GET", path, query);
  if (!r.ok()) return r.error();
  // A successful perform only means that a response arrived; a 404 still reaches this point and
  // has to be turned into an error here, before a decoder sees its body.
  if (!ok2xx(r->status)) return apiError(r->status, r->body);
  return std::move(r->body);
}

// T appears only in the return type, so callers must name it, while Decode is deduced. The
// decoder's result must convert to Result<std::vector<T>>.
template <typename T, typename Decode>
Result<std::vector<T>> listOf(Transport& t, const Context& ctx, const std::string& path,
                              const std::string& query, Decode decode) {
  auto body = getBody(t, ctx, path, query);
  if (!body.ok()) return body.error();
  return decode(*body);
}

// Adds "key=value" (the value already encoded) to a query.
void addParam(std::string& q, std::string_view key, const std::string& value) {
  if (!q.empty()) q += '&';
  q += key;
  q += '=';
  q += value;
}

}  // namespace

// Unset selectors are left out, so default options give an empty query. Values are escaped because
// a selector may itself contain = or &, which would otherwise read as query syntax.
std::string listQuery(const ListOptions& o) {
  std::string q;
  if (!o.fieldSelector.empty()) addParam(q, "fieldSelector", urlEscapeQuery(o.fieldSelector));
  if (!o.labelSelector.empty()) addParam(q, "labelSelector", urlEscapeQuery(o.labelSelector));
  return q;
}

// With the prefix /api/v1, plural pods and namespace default this gives
// /api/v1/namespaces/default/pods. An empty ns drops the namespace segment, which addresses either
// a cluster-scoped resource or the objects of all namespaces.
std::string collectionPath(const Resource& r, const std::string& ns) {
  std::string p(r.prefix);
  if (!ns.empty()) p += "/namespaces/" + urlEscapePath(ns);
  p += '/';
  p += r.plural;
  return p;
}

// The name must not be empty, or the path would end in a slash and no longer name one object.
std::string objectPath(const Resource& r, const std::string& ns, const std::string& name) {
  return collectionPath(r, ns) + "/" + urlEscapePath(name);
}

std::string podLogPath(const std::string& ns, const std::string& name) {
  return objectPath(kPods, ns, name) + "/log";
}

// Zero or negative limits and false flags are omitted, leaving the server's defaults in force.
// Container app with tailLines 100 and timestamps set gives
// container=app&tailLines=100&timestamps=true.
std::string podLogQuery(const PodLogOptions& opts) {
  std::string q;
  if (!opts.container.empty()) addParam(q, "container", urlEscapeQuery(opts.container));
  if (opts.tailLines > 0) addParam(q, "tailLines", std::to_string(opts.tailLines));
  if (opts.limitBytes > 0) addParam(q, "limitBytes", std::to_string(opts.limitBytes));
  if (opts.timestamps) addParam(q, "timestamps", "true");
  if (opts.previous) addParam(q, "previous", "true");
  return q;
}

Result<std::shared_ptr<Client>> Client::create(const RestConfig& cfg) {
  // The URL is worked out here only so that a bad configuration fails at creation; the value
  // itself is not kept.
  auto base = serverBaseUrl(cfg);
  if (!base.ok()) return base.error();
  // TLS client authentication needs the certificate and its private key together, so half a pair
  // is refused before a transport is built.
  if (!cfg.clientCertPem.empty() && cfg.clientKeyPem.empty()) {
    return Error("client certificate without a client key");
  }
  if (cfg.clientCertPem.empty() && !cfg.clientKeyPem.empty()) {
    return Error("client key without a client certificate");
  }
  auto c = std::make_shared<Client>();
  c->transport_ = std::make_shared<Transport>(cfg);
  return c;
}

const RestConfig& Client::config() const { return transport_->config(); }

Result<std::string> Client::get(const Context& ctx, const std::string& path,
                                const std::string& query) {
  return getBody(*transport_, ctx, path, query);
}

// Unlike getBody, this takes any method and a request body, and keeps the status and content type
// of a successful response for the caller.
Result<RawResponse> Client::request(const Context& ctx, const std::string& method,
                                    const std::string& path, const std::string& query,
                                    const std::string& body, const std::string& contentType) {
  auto r = transport_->perform(ctx, method, path, query, body, contentType);
  if (!r.ok()) return r.error();
  if (!ok2xx(r->status)) return apiError(r->status, r->body);
  RawResponse out;
  out.status = r->status;
  out.contentType = r->header("content-type");
  out.body = std::move(r->body);
  return out;
}

Status Client::stream(const Context& ctx, const std::string& path, const std::string& query,
                      const std::function<bool(std::string_view)>& sink) {
  auto r = transport_->stream(ctx, path, query, sink);
  if (!r.ok()) return r.error();
  // The status is examined only after the transport's stream call has returned, so the caller
  // learns of an HTTP error at the end of the call, not through the sink.
  if (!ok2xx(r->status)) return apiError(r->status, r->body);
  return {};
}

Result<std::vector<Pod>> Client::listPods(const Context& ctx, const std::string& ns,
                                          const ListOptions& opts) {
  return listOf<Pod>(*transport_, ctx, collectionPath(kPods, ns), listQuery(opts),
                     decodePodList);
}

// The response body is still held whole in memory; what is saved is the vector of pods, as each
// one is handed to the callback as an rvalue it may move from. No selectors are sent.
Status Client::eachPod(const Context& ctx, const std::string& ns,
                       const std::function<void(Pod&&)>& each) {
  auto body = getBody(*transport_, ctx, collectionPath(kPods, ns), listQuery({}));
  if (!body.ok()) return body.error();
  return decodePodEach(*body, each);
}

Result<Pod> Client::getPod(const Context& ctx, const std::string& ns, const std::string& name) {
  auto body = getBody(*transport_, ctx,
                      objectPath(kPods, ns, name), {});
  if (!body.ok()) return body.error();
  return decodePod(*body);
}

Result<std::vector<Service>> Client::listServices(const Context& ctx, const std::string& ns,
                                                  const ListOptions& opts) {
  return listOf<Service>(*transport_, ctx, collectionPath(kServices, ns), listQuery(opts),
                         decodeServiceList);
}

Result<Service> Client::getService(const Context& ctx, const std::string& ns,
                                   const std::string& name) {
  auto body = getBody(*transport_, ctx, objectPath(kServices, ns, name), {});
  if (!body.ok()) return body.error();
  return decodeService(*body);
}

// No delete options are sent, so the pod's own grace period applies and it may still exist when
// this returns. A pod that is already gone comes back as a 404 error, not as success.
Status Client::deletePod(const Context& ctx, const std::string& ns, const std::string& name) {
  auto r = request(ctx, "DELETE", objectPath(kPods, ns, name),
                   {}, {}, {});
  if (!r.ok()) return r.error();
  return {};
}

// Only opts narrows what is deleted: with both selectors empty the query is empty, and the request
// covers every pod in the namespace.
Status Client::deleteCollectionPods(const Context& ctx, const std::string& ns,
                                    const ListOptions& opts) {
  auto r = request(ctx, "DELETE", collectionPath(kPods, ns), listQuery(opts), {}, {});
  if (!r.ok()) return r.error();
  return {};
}

Result<std::vector<Job>> Client::listJobs(const Context& ctx, const std::string& ns,
                                          const ListOptions& opts) {
  return listOf<Job>(*transport_, ctx, collectionPath(kJobs, ns),
                     listQuery(opts), decodeJobList);
}

Result<std::vector<Event>> Client::listEvents(const Context& ctx, const std::string& ns,
                                              const ListOptions& opts) {
  return listOf<Event>(*transport_, ctx, collectionPath(kEvents, ns), listQuery(opts),
                       decodeEventList);
}

// Nodes are cluster-scoped, so no namespace is passed and the path has no namespace segment.
Result<std::vector<Node>> Client::listNodes(const Context& ctx, const ListOptions& opts) {
  return listOf<Node>(*transport_, ctx, collectionPath(kNodes), listQuery(opts), decodeNodeList);
}

Result<std::vector<Namespace>> Client::listNamespaces(const Context& ctx) {
  return listOf<Namespace>(*transport_, ctx, collectionPath(kNamespaces), {}, decodeNamespaceList);
}

Result<std::vector<HorizontalPodAutoscaler>> Client::listHorizontalPodAutoscalers(
    const Context& ctx, const std::string& ns) {
  return listOf<HorizontalPodAutoscaler>(
      *transport_, ctx, collectionPath(kHorizontalPodAutoscalers, ns), {},
      decodeHorizontalPodAutoscalerList);
}

Result<ReplicaSet> Client::getReplicaSet(const Context& ctx, const std::string& ns,
                                         const std::string& name) {
  auto body = getBody(*transport_, ctx,
                      objectPath(kReplicaSets, ns, name),
                      {});
  if (!body.ok()) return body.error();
  return decodeReplicaSet(*body);
}

// For a job started by a CronJob, the owner references name that CronJob, which lets a caller
// trace the job back to it.
Result<std::vector<OwnerReference>> Client::getJobOwners(const Context& ctx, const std::string& ns,
                                                         const std::string& name) {
  auto body = getBody(*transport_, ctx,
                      objectPath(kJobs, ns, name), {});
  if (!body.ok()) return body.error();
  // Only the metadata is wanted, which the ReplicaSet decoder reads from any object.
  auto meta = decodeReplicaSet(*body);
  if (!meta.ok()) return meta.error();
  return std::move(meta->meta.ownerReferences);
}

Result<NodeSummary> Client::getNodeSummary(const Context& ctx, const std::string& nodeName) {
  auto body = getBody(*transport_, ctx,
                      objectPath(kNodes, "", nodeName) + "/proxy/stats/summary", {});
  if (!body.ok()) return body.error();
  return decodeNodeSummary(*body);
}

Status Client::streamPodLogs(const Context& ctx, const std::string& ns, const std::string& name,
                             const PodLogOptions& opts,
                             const std::function<bool(std::string_view)>& sink) {
  return stream(ctx, podLogPath(ns, name), podLogQuery(opts), sink);
}

// Gathers what is needed to open a connection outside the transport. The result carries the
// private key and any credentials in usable form, so it should be kept out of logs.
Result<ConnectionInfo> Client::connectionInfo(const Context& ctx) {
  auto base = serverBaseUrl(transport_->config());
  if (!base.ok()) return base.error();
  // Credentials come from the transport's auth step, which can fail, and not directly from the
  // configuration.
  auto a = transport_->auth(ctx);
  if (!a.ok()) return a.error();
  ConnectionInfo ci;
  ci.host = *base;
  ci.headers = std::move(a->headers);
  // Basic credentials are turned into a ready header, so users of the result need no separate case
  // for them: user u with password p becomes "Basic dTpw".
  if (!a->basicUser.empty()) {
    ci.headers.emplace_back("Authorization",
                            "Basic " + base64Encode(a->basicUser + ":" + a->basicPassword));
  }
  // These strings can be moved because the auth result is local to this call, whereas proxyUrl
  // below is copied from the configuration the transport goes on using.
  ci.caPem = std::move(a->tls.caPem);
  ci.clientCertPem = std::move(a->tls.clientCertPem);
  ci.clientKeyPem = std::move(a->tls.clientKeyPem);
  ci.serverName = std::move(a->tls.serverName);
  ci.insecureSkipVerify = a->tls.insecureSkipVerify;
  ci.proxyUrl = transport_->config().proxyUrl;
  return ci;
}

// This acts on the transport, so a MetricsClient made from this client by fromClient is affected
// as well.
void Client::invalidateCredentials() { transport_->invalidate(); }

Result<std::shared_ptr<MetricsClient>> MetricsClient::create(const RestConfig& cfg) {
  auto c = Client::create(cfg);
  if (!c.ok()) return c.error();
  // The Client is temporary here; the metrics client keeps only its transport. Going through
  // Client::create applies the same URL and certificate checks.
  return fromClient(**c);
}

// Takes over the client's transport instead of building another, so both work with the same
// configuration and credentials.
std::shared_ptr<MetricsClient> MetricsClient::fromClient(const Client& c) {
  auto m = std::make_shared<MetricsClient>();
  m->transport_ = c.transport();
  return m;
}

Result<std::vector<PodMetrics>> MetricsClient::listPodMetrics(const Context& ctx,
                                                              const std::string& ns) {
  return listOf<PodMetrics>(*transport_, ctx,
                            collectionPath(kPodMetrics, ns), {},
                            decodePodMetricsList);
}

// The counterpart of eachPod for metrics: one fetch of the whole list, then a callback for each
// decoded item, without a vector being built here.
Status MetricsClient::eachPodMetrics(const Context& ctx, const std::string& ns,
                                     const std::function<void(PodMetrics&&)>& each) {
  auto body = getBody(*transport_, ctx, collectionPath(kPodMetrics, ns), {});
  if (!body.ok()) return body.error();
  return decodePodMetricsEach(*body, each);
}

Result<std::vector<NodeMetrics>> MetricsClient::listNodeMetrics(const Context& ctx) {
  return listOf<NodeMetrics>(*transport_, ctx, collectionPath(kNodeMetrics), {},
                             decodeNodeMetricsList);
}

}  // namespace bf::kube
