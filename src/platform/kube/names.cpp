/*
 * Checks that a namespace and a resource name can each stand as one segment of an API path:
 * emptiness first, then segmentProblem on the namespace and on the name, with the first problem
 * found becoming the error.
 */
#include "platform/kube/names.h"

#include "platform/base/strings.h"

namespace bf::kube {

namespace {

// Returns the bracketed reason, or an empty string when s fits.
std::string segmentProblem(const std::string& s) {
  if (s == "." || s == "..") return "[may not be '" + s + "']";
  for (const char* bad : {"/", "%"}) {
    if (s.find(bad) != std::string::npos) return "[may not contain '" + std::string(bad) + "']";
  }
  return "";
}

}  // namespace

Status checkObjectPath(const std::string& ns, const std::string& name) {
  if (name.empty()) return Error("resource name may not be empty");
  if (ns.empty())
    return Error("an empty namespace may not be set when a resource name is provided");
  if (auto p = segmentProblem(ns); !p.empty()) {
    return Error("invalid namespace " + quoteGo(ns) + ": " + p);
  }
  if (auto p = segmentProblem(name); !p.empty()) {
    return Error("invalid resource name " + quoteGo(name) + ": " + p);
  }
  return {};
}

}  // namespace bf::kube
