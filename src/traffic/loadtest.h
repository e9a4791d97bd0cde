#pragma once
// The load test: a JMeter plan written from a built-in template, run in non-GUI mode
// against a temporary port forward, and its results summarised.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/route.h"
#include "platform/base/result.h"
#include "platform/json/value.h"

namespace bf::traffic {

// "&", "<", ">", the double quote and "'" as XML entities, in one pass.
std::string xmlEscape(std::string_view s);
void xmlEscapeTo(std::string& out, std::string_view s);

// `s` written so that JMeter reads it as the literal text: JMeter evaluates "${...}"
// functions (scripts among them) in the plan's fields, and these texts come from the
// request, whose path a pod's own probe or annotation may have suggested.
std::string jmeterLiteral(std::string_view s);

// The request after the form's rules: bounds on threads (1..500), ramp (0..300) and
// duration (1..300 s); the body only with POST, PUT or PATCH.
struct LoadRequest {
  std::string ns, pod, scheme, path, method, body, contentType;
  int64_t port = 0, threads = 0, rampSeconds = 0, durationSeconds = 0;
};
Result<LoadRequest> decodeLoadRequest(const json::Value& body);

// The plan for `q` aimed at 127.0.0.1:localPort; every text from the request is a
// literal for JMeter (jmeterLiteral) and escaped for XML, numbers are digits. Redirects
// are not followed: a pod could point the load anywhere on this machine.
std::string buildPlan(const LoadRequest& q, int localPort);

// The folder for one run's files: $TMPDIR (else /tmp)/brackenfold-jmeter-XXXXXX.
Result<std::string> makeRunDir();

core::Reply handleLoadTest(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::traffic
