#pragma once
// The shared rules for running the kubectl tool: found on PATH, run with an argument
// list, empty standard input, and KUBECONFIG pointing at the server's own file so the
// tool reads the same cluster and current context as the server.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/proc/proc.h"

namespace bf::core {

inline constexpr const char* kKubectl = "kubectl";

// The entries kubectl gets on top of what it sees of ours: KUBECONFIG=path when
// the server has a kubeconfig file, nothing when it runs in-cluster. The entry
// replaces an inherited KUBECONFIG (see proc::mergedEnv), so an operator's
// multi-file KUBECONFIG can never point the tool at another cluster.
proc::Env kubectlEnv(const std::string& kubeconfigPath);

// How kubectl is run: what of our environment it may see (the base, proxies and the
// cloud credential settings its exec plugins read, never our own secrets) and the
// KUBECONFIG entry above.
proc::RunOptions kubectlOptions(const std::string& kubeconfigPath);

// Runs kubectl to completion under ctx (killed when ctx ends), capturing stdout and
// stderr. A failure's text is the trimmed standard error, or the run failure's own
// text when that is empty; `out` receives what was captured either way.
Result<proc::RunResult> runKubectl(const Context& ctx, const std::string& kubeconfigPath,
                                   const std::vector<std::string>& args,
                                   proc::RunResult* out = nullptr);

// Starts a long-lived kubectl (port forwards) with the same environment; its standard
// output is discarded and its standard error must be read (Child::readErrLines).
Result<std::shared_ptr<proc::Child>> spawnKubectl(const std::string& kubeconfigPath,
                                                  const std::vector<std::string>& args);

// A name handed to kubectl as a positional argument must not read as an option.
bool looksLikeFlag(std::string_view s);
// The 400 text for such a name; `what` is "pod name", "kind", ...
std::string flagNameError(std::string_view what, std::string_view value);

// "port-forward", "--address", "127.0.0.1", "-n", ns, pod, "LOCAL:POD".
std::vector<std::string> portForwardArgs(const std::string& ns, const std::string& pod,
                                         int64_t podPort, int64_t localPort);

// A port on 127.0.0.1 that was free a moment ago (a forward's local end).
Result<int> freePort();

// "kubectl " + the arguments joined with single blanks, as shown to the operator.
std::string kubectlCommandText(const std::vector<std::string>& args);

}  // namespace bf::core
