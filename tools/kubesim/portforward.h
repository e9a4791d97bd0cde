#pragma once
// kubesim's pod port forward: the SPDY/3.1 port-forward protocol that
// `kubectl port-forward` speaks, carried in WebSocket binary messages (subprotocol
// "SPDY/3.1+portforward.k8s.io"). Each forwarded connection is a pair of streams
// (error and data, tied by their requestid header); the data stream is relayed to
// the address the pod's port is mapped to.
#include <functional>
#include <string>

#include "platform/http/http.h"
#include "platform/json/value.h"

namespace bf::kubesim {

inline constexpr const char* kPortForwardProtocol = "SPDY/3.1+portforward.k8s.io";

// `served` is called for each request written to the pod (its simulated CPU follows).
void servePortForward(http::Request& r, http::ResponseWriter& w, const json::Value& pod,
                      const std::function<std::string(int)>& resolve,
                      const std::function<void()>& served);

// kubesim's own small web app, for pod ports mapped to "app": answers any path after
// a short, varying delay (/healthz, /metrics, /slow, /status/NNN, /echo are special).
void serveDemoApp(http::Request& r, http::ResponseWriter& w);

}  // namespace bf::kubesim
