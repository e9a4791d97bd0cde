#include "core/contexts.h"

#include <atomic>
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/kube/api.h"
#include "platform/kube/kubeconfig.h"

namespace bf::core {

namespace {

// Serialises whole switches (load, rebuild, rewrite, swap), so two switches never
// interleave their file writes and the file ends up naming the context the server
// uses. Separate from clientsMu, which is held only for the swap itself.
std::mutex switchMu;

// Cleared by read-only mode at start-up.
std::atomic<bool> kubeconfigWrites{true};

json::Value errorBody(std::string msg) {
  json::Object o;
  o["error"] = json::Value(std::move(msg));
  return json::Value(std::move(o));
}

}  // namespace

Result<ContextList> listContexts(const std::string& kubeconfigPath,
                                 const std::string& serverCurrent) {
  ContextList out;
  if (kubeconfigPath.empty()) return out;  // in-cluster: nothing to list
  auto kc = kube::Kubeconfig::load(kubeconfigPath);
  if (!kc) return Error("load kubeconfig: " + kc.error().text);
  out.contexts = kc->contextNames();
  std::sort(out.contexts.begin(), out.contexts.end());
  out.current = serverCurrent.empty() ? kc->currentContext() : serverCurrent;
  return out;
}

SwitchReply switchContext(Server& s, std::string_view requestBody) {
  auto body = json::parseObject(requestBody);
  if (!body) return {400, errorBody("bad body: " + body.error().text)};
  const auto& ctxField = (*body)["context"];
  if (!ctxField.isNull() && !ctxField.isString()) {
    return {400, errorBody("bad body: \"context\" must be a string")};
  }
  const std::string name = ctxField.asString();
  if (name.empty()) return {400, errorBody("context required")};
  const std::string path = s.kubeconfigPath();
  if (path.empty()) {
    return {400, errorBody("no kubeconfig file loaded - cannot switch contexts")};
  }

  std::lock_guard switching(switchMu);
  auto kc = kube::Kubeconfig::load(path);
  if (!kc) return {500, errorBody("load kubeconfig: " + kc.error().text)};
  if (!kc->hasContext(name)) return {404, errorBody("context not found: " + name)};
  auto cfg = kc->restConfig(name);
  if (!cfg) return {500, errorBody("build config: " + cfg.error().text)};
  auto k8s = kube::Client::create(*cfg);
  if (!k8s) return {500, errorBody("kube client: " + k8s.error().text)};
  // The metrics client shares the new client's transport, so an exec plugin runs once
  // for both and they always carry the same credentials.
  Result<std::shared_ptr<kube::MetricsClient>> metrics = kube::MetricsClient::fromClient(**k8s);
  if (!metrics) return {500, errorBody("metrics client: " + metrics.error().text)};

  // Everything is built; from here on the switch happens. A failed write only warns:
  // the server then uses the new context while the file still names the old one.
  // Read-only mode leaves the file alone: the switch holds for this server only.
  kc->setCurrentContext(name);
  const Status written = !kubeconfigWrites ? Status() : kc->write(path);

  auto restCfg = std::make_shared<const kube::RestConfig>(std::move(*cfg));
  s.cluster.swap(Clients{std::move(*k8s), std::move(*metrics), std::move(restCfg)}, name);

  json::Object o;
  o["current"] = json::Value(name);
  o["status"] = json::Value("switched");
  if (!kubeconfigWrites) {
    o["warning"] = json::Value(
        "read-only mode: context switched in memory only; the kubeconfig file is unchanged");
  } else if (!written) {
    o["warning"] = json::Value("context switched in memory but failed to persist to kubeconfig: " +
                               written.error().text);
  }
  return {200, json::Value(std::move(o))};
}

Reply handleContexts(Server& s, Request& r, ResponseWriter& w) {
  auto list = listContexts(s.kubeconfigPath(), s.currentContext());
  if (!list) return httpError(500, list.error().text);
  json::Array names;
  names.reserve(list->contexts.size());
  for (auto& n : list->contexts) names.emplace_back(std::move(n));
  json::Object o;
  o["contexts"] = json::Value(std::move(names));
  o["current"] = json::Value(list->current);
  writeJSON(w, 200, json::Value(std::move(o)));
  return {};
}

Reply handleSwitchContext(Server& s, Request& r, ResponseWriter& w) {
  const auto reply = switchContext(s, r.body);
  if (reply.status != 200) return httpError(reply.status, reply.body["error"].asString());
  writeJSON(w, reply.status, reply.body);
  return {};
}

void setKubeconfigWrites(bool allowed) { kubeconfigWrites = allowed; }

RouteTable contextRoutes(Server& s) {
  return {
      {"/api/contexts", {"GET"}, on(s, handleContexts)},
      {"/api/contexts/switch", {"POST"}, on(s, handleSwitchContext)},
  };
}

}  // namespace bf::core
