/*
 * Gathers candidate HTTP endpoints for one pod from its declared probes, annotations and ports and
 * from the Services that select it. Each source builds an Endpoint and hands it to one Collector,
 * which fills defaults, drops unusable ports and keeps the first of any duplicates. The order of
 * the sources therefore decides which label and source survive. discoverEndpoints does the cluster
 * reads and passes the results to discoverFrom, which works on its arguments alone, and
 * encodeEndpoints turns the list into JSON.
 */
#include "pods/endpoints.h"

#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "platform/base/decimal.h"
#include "platform/base/strings.h"
#include "platform/kube/names.h"

namespace bf::pods {

void Endpoint::toJson(json::Writer& w) const {
  w.beginObject();
  w.member("scheme", scheme);
  w.member("port", port);
  w.member("path", path);
  w.member("label", label);
  w.member("source", source);
  if (!container.empty()) w.member("container", container);
  w.endObject();
}

namespace {

class Collector {
 public:
  // Defaults are filled in before the key is built, so a container port with no path and a Service
  // port with "/" count as the same endpoint. Label, source and container are not part of the key:
  // a liveness probe equal to the readiness probe is dropped, and the readiness label stays.
  void accept(Endpoint e) {
    if (e.port < 1 || e.port > 65535) return;
    if (e.path.empty()) e.path.push_back('/');
    if (e.scheme.empty()) e.scheme = "http";
    std::string key = e.scheme + "|" + std::to_string(e.port) + "|" + e.path;
    if (!seen_.insert(key).second) return;
    list_.push_back(std::move(e));
  }
  // Moves the list out, so call it once, after the last accept.
  std::vector<Endpoint> take() { return std::move(list_); }

 private:
  std::set<std::string> seen_;
  std::vector<Endpoint> list_;
};

// A port given as a number, or as a name looked up in the pod's named ports (0 when
// no container declares it).
int64_t resolvePort(const kube::IntOrString& v, const std::map<std::string, int64_t>& named) {
  if (!v.isName) return v.number;
  auto it = named.find(v.name);
  return it == named.end() ? 0 : it->second;
}

bool nameSaysHttps(const std::string& name) {
  return toLower(name).find("https") != std::string::npos;
}

}  // namespace

std::vector<Endpoint> discoverFrom(const kube::Pod& pod, const std::vector<kube::Service>& services) {
  Collector out;
  const auto& containers = pod.containers;

  // Names are pooled over all containers, because a Service's target port may name a port of any
  // of them. If two containers use the same name, the later one wins.
  std::map<std::string, int64_t> named;
  for (const auto& c : containers) {
    for (const auto& p : c.ports) {
      if (!p.name.empty()) named[p.name] = p.containerPort;
    }
  }

  using Probe = std::optional<kube::HttpGetAction> kube::Container::*;
  // Readiness comes first, so its label is the one kept when probes share an endpoint.
  static const std::tuple<Probe, const char*, const char*> kProbes[] = {
      {&kube::Container::readinessProbe, "readinessProbe", "readiness"},
      {&kube::Container::livenessProbe, "livenessProbe", "liveness"},
      {&kube::Container::startupProbe, "startupProbe", "startup"}};
  for (const auto& c : containers) {
    for (const auto& [probe, field, kind] : kProbes) {
      const auto& get = c.*probe;
      if (!get) continue;
      Endpoint e;
      e.scheme = toLower(get->scheme);
      // An undeclared port name gives 0, which accept drops.
      e.port = resolvePort(get->port, named);
      e.path = get->path;
      e.label = std::string(kind) + " probe";
      e.source = field;
      e.container = c.name;
      out.accept(std::move(e));
    }
  }

  std::string promPort = pod.meta.annotation("prometheus.io/port");
  if (!promPort.empty()) {
    Endpoint e;
    // A value that does not parse becomes port 0, so a bad annotation costs only this candidate.
    if (!parseDecimal(promPort, &e.port)) e.port = 0;
    e.path = pod.meta.annotation("prometheus.io/path");
    if (e.path.empty()) e.path = "/metrics";
    e.scheme = pod.meta.annotation("prometheus.io/scheme");
    if (e.scheme.empty()) e.scheme = "http";
    e.label = "metrics";
    e.source = "prometheus";
    out.accept(std::move(e));
  }

  for (const auto& c : containers) {
    for (const auto& p : c.ports) {
      Endpoint e;
      e.port = p.containerPort;
      e.scheme = e.port == 443 || nameSaysHttps(p.name) ? "https" : "http";
      e.label = p.name.empty() ? "port " + std::to_string(e.port) : p.name;
      e.source = "containerPort";
      e.container = c.name;
      out.accept(std::move(e));
    }
  }

  for (const auto& svc : services) {
    // With an empty selector the loop below would leave matches true and the Service would be
    // taken for every pod.
    if (svc.selector.empty()) continue;
    bool matches = true;
    for (const auto& [k, v] : svc.selector) matches = matches && pod.meta.label(k) == v;
    if (!matches) continue;
    for (const auto& p : svc.ports) {
      // An empty protocol counts as TCP, the Kubernetes default.
      if (!p.protocol.empty() && p.protocol != "TCP") continue;
      Endpoint e;
      e.port = resolvePort(p.targetPort, named);
      // Falls back to the Service's own port when the target is 0 or a name the pod does not
      // declare.
      if (e.port == 0) e.port = p.port;
      // The scheme follows the Service port, not the target: 443 forwarding to 8443 gives https on
      // 8443. An unnamed container port 8443 was already listed as http, and both stay because
      // their schemes differ.
      e.scheme = p.port == 443 || nameSaysHttps(p.name) ? "https" : "http";
      e.path = "/";
      e.label = "svc " + svc.meta.name;
      e.source = "service";
      out.accept(std::move(e));
    }
  }
  return out.take();
}

Result<std::vector<Endpoint>> discoverEndpoints(const core::Clients& c, const Context& ctx,
                                                const std::string& ns, const std::string& name) {
  if (auto st = kube::checkObjectPath(ns, name); !st) return st.error();
  auto pod = c.k8s->getPod(ctx, ns, name);
  if (!pod) return pod.error();
  // Without the right to list Services the other sources still stand.
  auto services = c.k8s->listServices(ctx, ns);
  return discoverFrom(*pod, services ? *services : std::vector<kube::Service>{});
}

std::string encodeEndpoints(const std::vector<Endpoint>& list) {
  json::Writer w;
  w.beginObject().key("endpoints");
  if (list.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& e : list) e.toJson(w);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

}  // namespace bf::pods
