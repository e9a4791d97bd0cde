/*
 * Builds the set of clients for one context and keeps the current set for concurrent readers.
 * connect() touches no shared state, so a failed attempt leaves the old clients in use; its result
 * is handed over through reset() or swap().
 */
#include "core/cluster_clients.h"

#include <mutex>
#include <utility>

namespace bf::core {

namespace {
Error failed(ConnectStep step, std::string text) {
  return Error(std::move(text), static_cast<int>(step));
}
}  // namespace

Result<Connection> connect(const std::string& path, const std::string& context) {
  Connection out;
  // A placeholder that both branches overwrite before it is read.
  Result<kube::RestConfig> cfg = Error("");
  if (path.empty()) {
    cfg = kube::inClusterConfig();
    if (!cfg) return failed(ConnectStep::Load, cfg.error().text);
  } else {
    auto kc = kube::Kubeconfig::load(path);
    if (!kc) return failed(ConnectStep::Load, kc.error().text);
    // An empty name skips this test and means the file's current context.
    if (!context.empty() && !kc->hasContext(context)) {
      return failed(ConnectStep::Context, "context not found: " + context);
    }
    cfg = kc->restConfig(context);
    if (!cfg) return failed(ConnectStep::Config, cfg.error().text);
    out.context = context.empty() ? kc->currentContext() : context;
    out.file = std::move(*kc);
  }
  auto k8s = kube::Client::create(*cfg);
  if (!k8s) return failed(ConnectStep::Client, k8s.error().text);
  // Has to precede the move of k8s, which empties the pointer it reads.
  out.clients.metrics = kube::MetricsClient::fromClient(**k8s);
  out.clients.k8s = std::move(*k8s);
  out.clients.restCfg = std::make_shared<const kube::RestConfig>(std::move(*cfg));
  return out;
}

void ClusterClients::reset(Clients c, std::string kubeconfig, std::string context) {
  std::unique_lock lk(clientsMu);
  clients_ = std::move(c);
  kubeconfig_ = std::move(kubeconfig);
  currentCtx_ = std::move(context);
}

// The copied shared_ptrs keep these clients alive for the caller even if swap() replaces them
// meanwhile.
Clients ClusterClients::snapshot() const {
  std::shared_lock lk(clientsMu);
  return clients_;
}

std::string ClusterClients::kubeconfigPath() const {
  std::shared_lock lk(clientsMu);
  return kubeconfig_;
}

std::string ClusterClients::currentContext() const {
  std::shared_lock lk(clientsMu);
  return currentCtx_;
}

void ClusterClients::swap(Clients c, std::string context) {
  // The old clients are released after the lock: the last reference may close
  // connections, which must not hold up readers.
  Clients old;
  {
    std::unique_lock lk(clientsMu);
    // Exchanged under the same lock as the name, so no reader sees a half-made switch.
    old = std::exchange(clients_, std::move(c));
    currentCtx_ = std::move(context);
  }
}

}  // namespace bf::core
