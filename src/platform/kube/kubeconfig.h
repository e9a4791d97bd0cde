#pragma once
// kubeconfig files: load (keeping the whole YAML tree, so a rewrite loses no entry),
// the client configuration of a context, the in-cluster service account, and the
// atomic write-back of a changed current-context.
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/kube/rest_config.h"

namespace bf::kube {

class Kubeconfig {
 public:
  // Reads and parses the file. Errors name the path and the problem.
  static Result<Kubeconfig> load(const std::string& path);
  static Result<Kubeconfig> parse(const std::string& yamlText, const std::string& baseDir);

  std::string currentContext() const;
  void setCurrentContext(const std::string& name);
  // Names of the contexts, in file order.
  std::vector<std::string> contextNames() const;
  bool hasContext(const std::string& name) const;

  // Client configuration for `contextOverride`, or the current context when empty.
  // Relative file paths resolve against the file's folder.
  Result<RestConfig> restConfig(const std::string& contextOverride = {}) const;

  // Writes the whole tree back: temp file in the target's folder + rename, keeping the
  // file's mode, following a symlinked path to its target.
  Status write(const std::string& path) const;

  const std::string& baseDir() const { return baseDir_; }

  struct Tree;  // the YAML document (opaque here, so callers need no YAML headers)

 private:
  std::shared_ptr<Tree> tree_;
  std::string baseDir_;
};

// The service-account configuration: KUBERNETES_SERVICE_HOST / _PORT and the token
// and CA under /var/run/secrets/kubernetes.io/serviceaccount. `saDir` moves that
// folder (tests); empty means the standard one.
Result<RestConfig> inClusterConfig(const std::string& saDir = {});

}  // namespace bf::kube
