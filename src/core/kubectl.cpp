#include "core/kubectl.h"

namespace bf::core {

proc::Env kubectlEnv(const std::string& kubeconfigPath) {
  if (kubeconfigPath.empty()) return {};
  return {{"KUBECONFIG", kubeconfigPath}};
}

Result<proc::RunResult> runKubectl(const Context& ctx, const std::string& kubeconfigPath,
                                   const std::vector<std::string>& args, proc::RunResult* out) {
  proc::RunOptions opts;
  opts.env = kubectlEnv(kubeconfigPath);
  return proc::run(ctx, kKubectl, args, opts, out);
}

Result<std::shared_ptr<proc::Child>> spawnKubectl(const std::string& kubeconfigPath,
                                                  const std::vector<std::string>& args) {
  proc::RunOptions opts;
  opts.env = kubectlEnv(kubeconfigPath);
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
