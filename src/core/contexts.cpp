#include "core/contexts.h"

#include <atomic>
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "core/live_cache.h"
#include "core/cluster_clients.h"

namespace bf::core {

namespace {

// Serialises whole switches (load, rebuild, rewrite, swap), so two switches never
// interleave their file writes and the file ends up naming the context the server
// uses. Separate from clientsMu, which is held only for the swap itself.
std::mutex switchMu;

// Cleared by read-only mode at start-up.
std::atomic<bool> kubeconfigWrites{true};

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

Result<json::Value> switchContext(Server& s, std::string_view requestBody) {
  auto body = json::parseObject(requestBody);
  if (!body) return Error("bad body: " + body.error().text, 400);
  const auto& ctxField = (*body)["context"];
  if (!ctxField.isNull() && !ctxField.isString()) {
    return Error("bad body: \"context\" must be a string", 400);
  }
  const std::string name = ctxField.asString();
  if (name.empty()) return Error("context required", 400);
  const std::string path = s.kubeconfigPath();
  if (path.empty()) return Error("no kubeconfig file loaded - cannot switch contexts", 400);

  std::lock_guard switching(switchMu);
  auto conn = connect(path, name);
  if (!conn) {
    const std::string& why = conn.error().text;
    switch (connectStep(conn.error())) {
      case ConnectStep::Load:
        return Error("load kubeconfig: " + why, 500);
      case ConnectStep::Context:
        return Error(why, 404);
      case ConnectStep::Config:
        return Error("build config: " + why, 500);
      case ConnectStep::Client:
        break;
    }
    return Error("kube client: " + why, 500);
  }

  // Everything is built; from here on the switch happens. A failed write only warns:
  // the server then uses the new context while the file still names the old one.
  // Read-only mode leaves the file alone: the switch holds for this server only.
  kube::Kubeconfig& kc = *conn->file;
  kc.setCurrentContext(name);
  const Status written = !kubeconfigWrites ? Status() : kc.write(path);

  Clients next = std::move(conn->clients);
  // A server keeping a live cache (-watch) keeps one for the new context too. The old
  // cluster's watches end before the switch is answered; until the new cache has
  // synced, answers are fetched per request from the new cluster.
  const Clients old = s.clients();
  std::shared_ptr<LiveCache> live;
  if (liveCacheOf(old)) {
    live = std::make_shared<LiveCache>(next.k8s, next.metrics);
    attachLiveCache(next, live);
    detachLiveCache(old);
  }
  s.cluster.swap(next, name);
  if (live) live->start();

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
  return json::Value(std::move(o));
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
  if (!reply) return httpError(reply.error().code, reply.error().text);
  writeJSON(w, 200, *reply);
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
