/*
 * Builds the environment, argument lists and texts for kubectl commands and starts them through
 * the process layer. Both ways of running take their options from kubectlOptions, so short
 * commands and long-lived forwards see the same cluster settings. For a forward, a port from
 * freePort goes into portForwardArgs, whose list suits spawnKubectl.
 */
#include "core/kubectl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/strings.h"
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
  // Standard error is the caller's to read (proc::Child::readErrLines): it holds the
  // reasons a forward fails.
  opts.captureOut = false;
  opts.captureErr = true;
  return proc::spawn(kKubectl, args, opts);
}

// For display only: arguments are not quoted, so one containing blanks cannot be told from two.
std::string kubectlCommandText(const std::vector<std::string>& args) {
  std::string s = kKubectl;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

bool looksLikeFlag(std::string_view s) { return startsWith(s, "-"); }

std::string flagNameError(std::string_view what, std::string_view value) {
  return "invalid " + std::string(what) + " " + quoteGo(value) + ": must not begin with \"-\"";
}

// The ports swap places in the text: podPort 80 and localPort 5000 give "5000:80". The pod stands
// as a bare positional argument, so its name has to pass looksLikeFlag beforehand.
std::vector<std::string> portForwardArgs(const std::string& ns, const std::string& pod,
                                         int64_t podPort, int64_t localPort) {
  return {"port-forward",
          "--address",
          "127.0.0.1",
          "-n",
          ns,
          pod,
          std::to_string(localPort) + ":" + std::to_string(podPort)};
}

Result<int> freePort() {
  // Close-on-exec keeps the socket out of a child process started by another thread meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks the kernel to pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // The text is built before close, which may change errno.
    std::string e = std::string("listen tcp 127.0.0.1:0: ") + std::strerror(errno);
    ::close(fd);
    return Error(e);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string e = std::string("getsockname: ") + std::strerror(errno);
    ::close(fd);
    return Error(e);
  }
  ::close(fd);
  // The port is in network byte order. Nothing reserves it once the socket is closed.
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace bf::core
