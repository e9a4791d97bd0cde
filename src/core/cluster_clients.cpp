#include "core/cluster_clients.h"

#include <mutex>
#include <utility>

namespace bf::core {

void ClusterClients::reset(Clients c, std::string kubeconfig, std::string context) {
  std::unique_lock lk(clientsMu);
  clients_ = std::move(c);
  kubeconfig_ = std::move(kubeconfig);
  currentCtx_ = std::move(context);
}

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
    old = std::exchange(clients_, std::move(c));
    currentCtx_ = std::move(context);
  }
}

}  // namespace bf::core
