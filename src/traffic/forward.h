#pragma once
// A temporary `kubectl port-forward` for one probe or load test: started on a free
// local port, and killed and waited for when the request is done (or its context
// ends, which also covers the browser going away).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/route.h"
#include "platform/base/context.h"

namespace bf::traffic {

class TempForward {
 public:
  // Starts the forward from localPort to the pod's port under ctx.
  TempForward(const Context& ctx, const std::string& kubeconfig, const std::string& ns,
              const std::string& pod, int64_t podPort, int localPort);
  ~TempForward();
  TempForward(const TempForward&) = delete;
  TempForward& operator=(const TempForward&) = delete;

  // Waits up to `timeout` for the local port; on failure the error answer: 500
  // "port-forward: ..." when kubectl could not start, else 502 "cannot reach pod: "
  // with the last line of its standard error.
  std::optional<core::HttpError> waitReady(std::chrono::milliseconds timeout);
  // Kills the child and waits for it (also done by the destructor).
  void stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
  int localPort_;
};

// The 400 text for a pod name kubectl would misread: an option, or a "type/name".
std::string checkPodArg(const std::string& pod);

}  // namespace bf::traffic
