#include "core/kubectl.h"

#include "platform/kube/rest_config.h"

namespace bf::core {

proc::Env kubectlEnv(const std::string& kubeconfigPath) {
  if (kubeconfigPath.empty()) return {};
  return {{"KUBECONFIG", kubeconfigPath}};
}

proc::RunOptions kubectlOptions(const std::string& kubeconfigPath) {
  proc::RunOptions opts;
  opts.pass = kube::kCredentialEnv;
  opts.env = kubectlEnv(kubeconfigPath);
  return opts;
}

Result<proc::RunResult> runKubectl(const Context& ctx, const std::string& kubeconfigPath,
                                   const std::vector<std::string>& args, proc::RunResult* out) {
  return proc::run(ctx, kKubectl, args, kubectlOptions(kubeconfigPath), out);
}

Result<std::shared_ptr<proc::Child>> spawnKubectl(const std::string& kubeconfigPath,
                                                  const std::vector<std::string>& args) {
  auto opts = kubectlOptions(kubeconfigPath);
  opts.captureOut = opts.captureErr = false;
  return proc::spawn(kKubectl, args, opts);
}

std::string kubectlCommandText(const std::vector<std::string>& args) {
  std::string s = kKubectl;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

}  // namespace bf::core
