#pragma once
// Per-pod reads and actions, owner patching, the shell and port forwards.
#include <string>

#include "core/route.h"
#include "core/server.h"
#include "platform/base/context.h"

namespace bf::pods {

core::RouteTable routes(core::Server& s);

// /api/pod/{ns}/{name}[/action]: any method; DELETE without an action deletes the pod.
core::Reply handlePod(core::Server& s, http::Request& r, http::ResponseWriter& w);
// /api/namespace/{ns}/cleanse, DELETE (checked after the grammar and the action).
core::Reply handleNamespaceOps(core::Server& s, http::Request& r, http::ResponseWriter& w);
// The WebSocket terminal.
core::Reply handleShell(core::Server& s, http::Request& r, http::ResponseWriter& w);
// GET lists, POST starts.
core::Reply handlePortForwardCollection(core::Server& s, http::Request& r,
                                        http::ResponseWriter& w);
// DELETE /api/portforward/{id} (checked after the id).
core::Reply handlePortForwardItem(core::Server& s, http::Request& r, http::ResponseWriter& w);
// POST /api/owner/{ns}/{kind}/{name}/patch (checked after the grammar).
core::Reply handlePatchResources(core::Server& s, http::Request& r, http::ResponseWriter& w);

// The pod action "owner"; `podCtx` is the pod route's deadline.
core::Reply handlePodOwner(core::Server& s, const Context& podCtx, http::ResponseWriter& w,
                           const std::string& ns, const std::string& pod);

}  // namespace bf::pods
