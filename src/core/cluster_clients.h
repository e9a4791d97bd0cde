#pragma once
// The clients of the current context, replaced together by a context switch.
#include <memory>
#include <shared_mutex>
#include <string>

#include "platform/kube/api.h"
#include "platform/kube/rest_config.h"

namespace bf::core {

// The clients of one context, taken together so a request never mixes two contexts.
struct Clients {
  std::shared_ptr<kube::Client> k8s;
  std::shared_ptr<kube::MetricsClient> metrics;
  std::shared_ptr<const kube::RestConfig> restCfg;
};

// Holds the clients, the kubeconfig path and the current context behind one
// many-readers lock. Readers copy what they need and let go at once, never holding
// the lock across a call to the cluster; a switch holds it only for the assignment.
class ClusterClients {
 public:
  ClusterClients() = default;
  ClusterClients(const ClusterClients&) = delete;
  ClusterClients& operator=(const ClusterClients&) = delete;

  // Start-up: the first clients, the file they came from ("" in-cluster) and its
  // current context.
  void reset(Clients c, std::string kubeconfig, std::string context);

  // The clients as they are now; a request takes this once and uses only it.
  Clients snapshot() const;
  // "" when running in-cluster without a file. Never changes after start-up.
  std::string kubeconfigPath() const;
  std::string currentContext() const;

  // The context switch: new clients and the context they belong to, together.
  void swap(Clients c, std::string context);

 private:
  mutable std::shared_mutex clientsMu;
  Clients clients_;
  std::string kubeconfig_;
  std::string currentCtx_;
};

}  // namespace bf::core
