#pragma once
// The clients of the current context, replaced together by a context switch.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/base/result.h"
#include "platform/kube/api.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest_config.h"

namespace bf::core {

// The clients of one context, taken together so a request never mixes two contexts.
struct Clients {
  std::shared_ptr<kube::Client> k8s;
  std::shared_ptr<kube::MetricsClient> metrics;
  std::shared_ptr<const kube::RestConfig> restCfg;
};

// The step a connection failed at; each caller words the failure its own way (start-up
// "kubeconfig error: ...", a context switch "build config: ..." with its status).
enum class ConnectStep { Load = 1, Context, Config, Client };

struct Connection {
  Clients clients;
  std::string context;                   // the context connected to ("" in-cluster)
  std::optional<kube::Kubeconfig> file;  // the file as read (none in-cluster)
};

// Connects to one context: loads the kubeconfig at `path` (the in-cluster service
// account when path is ""), builds the rest config of `context` (the file's current
// one when ""), the API client, and the metrics client sharing its transport (so an
// exec plugin runs once for both). On failure Error::code is the ConnectStep and the
// text is the failing step's own, unprefixed; a context the file lacks fails at
// ConnectStep::Context with the text "context not found: NAME".
Result<Connection> connect(const std::string& path, const std::string& context);
inline ConnectStep connectStep(const Error& e) { return static_cast<ConnectStep>(e.code); }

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
