#include "traffic/forward.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/kubectl.h"
#include "core/server.h"
#include "platform/base/strings.h"
#include "traffic/probe.h"

namespace bf::traffic {

struct TempForward::State {
  Context ctx = Context::background();       // the child lives as long as this
  Context readyCtx = Context::background();  // ends with the child, so a wait stops early
  std::thread runner;
  std::mutex mu;
  bool ended = false;
  Result<proc::RunResult> outcome = proc::RunResult{};
  proc::RunResult captured;
};

TempForward::TempForward(const Context& ctx, const std::string& kubeconfig, const std::string& ns,
                         const std::string& pod, int64_t podPort, int localPort)
    : st_(std::make_shared<State>()), localPort_(localPort) {
  st_->ctx = ctx.withCancel();
  st_->readyCtx = st_->ctx.withCancel();
  auto args = core::portForwardArgs(ns, pod, podPort, localPort);
  auto st = st_;
  // The run captures standard error and kills the child when ctx ends; it happens on
  // a thread of its own so the request can go on meanwhile.
  st_->runner = std::thread([st, kubeconfig, args] {
    proc::RunResult res;
    auto opts = core::kubectlOptions(kubeconfig);
    opts.captureOut = false;
    auto out = proc::run(st->ctx, core::kKubectl, args, opts, &res);
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->outcome = std::move(out);
      st->captured = std::move(res);
      st->ended = true;
    }
    st->readyCtx.cancel();
  });
}

TempForward::~TempForward() { stop(); }

void TempForward::stop() {
  if (!st_->runner.joinable()) return;
  st_->ctx.cancel();
  st_->runner.join();
}

std::optional<core::HttpError> TempForward::waitReady(std::chrono::milliseconds timeout) {
  auto ready = waitLocalPort(st_->readyCtx, localPort_, timeout);
  if (ready) return std::nullopt;
  stop();
  const auto& out = st_->outcome;
  const auto& res = st_->captured;
  if (!out && trimSpace(res.err).empty()) {
    const std::string& text = out.error().text;
    // Never ran at all (as opposed to ending or being killed).
    if (!startsWith(text, "exit status") && !startsWith(text, "signal:")) {
      return core::httpError(500, "port-forward: " + text);
    }
  }
  std::string why = core::lastLine(res.err);
  if (why.empty()) why = "port-forward did not become ready";
  return core::httpError(502, "cannot reach pod: " + why);
}

std::string checkPodArg(const std::string& pod) {
  if (core::looksLikeFlag(pod)) return core::flagNameError("pod name", pod);
  // kubectl reads "kind/name" as another object to forward to.
  if (pod.find('/') != std::string::npos) {
    return "invalid pod name " + quoteGo(pod) + ": must not contain \"/\"";
  }
  return {};
}

}  // namespace bf::traffic
