#pragma once
// Checks on the names that go into an API path.
#include <string>

#include "platform/base/result.h"

namespace bf::kube {

// Refuses what an API path could not carry as one segment: an empty name, "." or
// "..", or a "/" or "%" (these would address another object or a whole collection).
// The texts follow the Kubernetes client's own checks.
Status checkObjectPath(const std::string& ns, const std::string& name);

}  // namespace bf::kube
