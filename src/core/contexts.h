#pragma once
// Listing the kubeconfig's contexts and switching the running server to another one.
#include <string>
#include <string_view>
#include <vector>

#include "core/route.h"
#include "core/server.h"
#include "platform/base/result.h"
#include "platform/json/value.h"

namespace bf::core {

// The contexts the file defines, sorted, and the one in use: the server's own when it
// has one, else the file's current-context. The file is read afresh on every call.
struct ContextList {
  std::vector<std::string> contexts;
  std::string current;
};
Result<ContextList> listContexts(const std::string& kubeconfigPath,
                                 const std::string& serverCurrent);

// Decodes {"context": name} and switches `s` to it (all checks, the client rebuild, the
// file rewrite and the swap under the write lock). Answers the reply's body, or the
// refusal with its HTTP status as Error::code.
Result<json::Value> switchContext(Server& s, std::string_view requestBody);

// Read-only mode: a switch then holds in memory only and never writes the kubeconfig
// file. Set once at start-up, before serving.
void setKubeconfigWrites(bool allowed);

// GET /api/contexts and POST /api/contexts/switch.
RouteTable contextRoutes(Server& s);
Reply handleContexts(Server& s, Request& r, ResponseWriter& w);
Reply handleSwitchContext(Server& s, Request& r, ResponseWriter& w);

}  // namespace bf::core
