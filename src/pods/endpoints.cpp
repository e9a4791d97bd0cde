#include "pods/endpoints.h"

#include <map>
#include <set>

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
  void accept(Endpoint e) {
    if (e.port < 1 || e.port > 65535) return;
    if (e.path.empty()) e.path.push_back('/');
    if (e.scheme.empty()) e.scheme = "http";
    std::string key = e.scheme + "|" + std::to_string(e.port) + "|" + e.path;
    if (!seen_.insert(key).second) return;
    list_.push_back(std::move(e));
  }
  std::vector<Endpoint> take() { return std::move(list_); }

 private:
  std::set<std::string> seen_;
  std::vector<Endpoint> list_;
};

// A port given as a number, or as a name looked up in the pod's named ports (0 when
// no container declares it).
int64_t resolvePort(const json::Value& v, const std::map<std::string, int64_t>& named) {
  if (v.isString()) {
    auto it = named.find(v.asString());
    return it == named.end() ? 0 : it->second;
  }
  if (v.isNumber()) return v.asInt();
  return 0;
}

bool nameSaysHttps(const json::Value& name) {
  return toLower(name.asString()).find("https") != std::string::npos;
}

}  // namespace

std::vector<Endpoint> discoverFrom(const json::Value& pod, const json::Value& services) {
  Collector out;
  const auto& containers = pod["spec"]["containers"].asArray();

  std::map<std::string, int64_t> named;
  for (const auto& c : containers) {
    for (const auto& p : c["ports"].asArray()) {
      std::string name = p["name"].asString();
      if (!name.empty()) named[name] = p["containerPort"].asInt();
    }
  }

  static const std::pair<const char*, const char*> kProbes[] = {
      {"readinessProbe", "readiness"}, {"livenessProbe", "liveness"}, {"startupProbe", "startup"}};
  for (const auto& c : containers) {
    for (const auto& [field, kind] : kProbes) {
      const auto& get = c[field]["httpGet"];
      if (!get.isObject()) continue;
      Endpoint e;
      e.scheme = toLower(get["scheme"].asString());
      e.port = resolvePort(get["port"], named);
      e.path = get["path"].asString();
      e.label = std::string(kind) + " probe";
      e.source = field;
      e.container = c["name"].asString();
      out.accept(std::move(e));
    }
  }

  const auto& ann = pod["metadata"]["annotations"];
  std::string promPort = ann["prometheus.io/port"].asString();
  if (!promPort.empty()) {
    Endpoint e;
    if (!parseDecimal(promPort, &e.port)) e.port = 0;
    e.path = ann["prometheus.io/path"].asString();
    if (e.path.empty()) e.path = "/metrics";
    e.scheme = ann["prometheus.io/scheme"].asString();
    if (e.scheme.empty()) e.scheme = "http";
    e.label = "metrics";
    e.source = "prometheus";
    out.accept(std::move(e));
  }

  for (const auto& c : containers) {
    for (const auto& p : c["ports"].asArray()) {
      Endpoint e;
      e.port = p["containerPort"].asInt();
      e.scheme = e.port == 443 || nameSaysHttps(p["name"]) ? "https" : "http";
      std::string name = p["name"].asString();
      e.label = name.empty() ? "port " + std::to_string(e.port) : name;
      e.source = "containerPort";
      e.container = c["name"].asString();
      out.accept(std::move(e));
    }
  }

  const auto& labels = pod["metadata"]["labels"];
  for (const auto& svc : services["items"].asArray()) {
    const auto& selector = svc["spec"]["selector"].asObject();
    if (selector.empty()) continue;
    bool matches = true;
    for (const auto& [k, v] : selector) matches = matches && labels[k].asString() == v.asString();
    if (!matches) continue;
    std::string svcName = svc["metadata"]["name"].asString();
    for (const auto& p : svc["spec"]["ports"].asArray()) {
      std::string proto = p["protocol"].asString();
      if (!proto.empty() && proto != "TCP") continue;
      Endpoint e;
      int64_t own = p["port"].asInt();
      e.port = resolvePort(p["targetPort"], named);
      if (e.port == 0) e.port = own;
      e.scheme = own == 443 || nameSaysHttps(p["name"]) ? "https" : "http";
      e.path = "/";
      e.label = "svc " + svcName;
      e.source = "service";
      out.accept(std::move(e));
    }
  }
  return out.take();
}

Result<std::vector<Endpoint>> discoverEndpoints(const core::Clients& c, const Context& ctx,
                                                const std::string& ns, const std::string& name) {
  if (auto st = kube::checkObjectPath(ns, name); !st) return st.error();
  std::string base = "/api/v1/namespaces/" + urlEscapePath(ns);
  auto podBody = c.k8s->get(ctx, base + "/pods/" + urlEscapePath(name));
  if (!podBody) return podBody.error();
  auto pod = json::parse(*podBody);
  if (!pod) return Error("decode pod: " + pod.error().text);
  json::Value services;
  // Without the right to list Services the other sources still stand.
  if (auto svcBody = c.k8s->get(ctx, base + "/services")) {
    if (auto parsed = json::parse(*svcBody)) services = std::move(*parsed);
  }
  return discoverFrom(*pod, services);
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
