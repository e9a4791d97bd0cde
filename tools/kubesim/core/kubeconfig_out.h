#pragma once
// The kubeconfig kubesim writes for itself.
#include <string>

#include "core/certs.h"
#include "platform/base/result.h"

namespace bf::kubesim {

// YAML text: cluster kubesim, users sim-token and sim-cert, contexts sim and sim-cert,
// current-context sim.
std::string kubeconfigYaml(const std::string& serverUrl, const Pki& pki, const std::string& token);

// Writes text to path through a temporary file in the same folder and a rename, mode
// 0600 (it holds credentials).
Status writeFileAtomic(const std::string& path, const std::string& text);

std::string base64(std::string_view data);

}  // namespace bf::kubesim
