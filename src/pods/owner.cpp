// Owner lookup for a pod and the resource patch of its controller.
#include "pods/owner.h"

#include <chrono>

#include "core/kubectl.h"
#include "core/server.h"
#include "pods/routes.h"
#include "platform/base/strings.h"
#include "pods/pod_ops.h"

namespace bf::pods {

core::Reply handlePodOwner(core::Server& s, const Context& podCtx, http::ResponseWriter& w,
                           const std::string& ns, const std::string& pod) {
  // One limit of 10 seconds covers the pod read and the ReplicaSet read together.
  const ScopedContext ctx(podCtx.withTimeout(std::chrono::seconds(10)));
  if (auto st = kube::checkObjectPath(ns, pod); !st) return core::httpError(400, st.error().text);
  auto c = s.clients();
  auto p = c.k8s->getPod(ctx, ns, pod);
  if (!p) return core::httpError(500, p.error().text);
  // resolveTopOwner calls this only when the first owner is a ReplicaSet. An error returned here
  // does not fail the request: the answer then names the ReplicaSet itself.
  auto readRs = [&](const std::string& rsName) -> Result<std::vector<kube::OwnerReference>> {
    if (auto st = kube::checkObjectPath(ns, rsName); !st) return st.error();
    auto rs = c.k8s->getReplicaSet(ctx, ns, rsName);
    if (!rs) return rs.error();
    return std::move(rs->meta.ownerReferences);
  };
  auto owner = resolveTopOwner(p->meta.ownerReferences, readRs);
  // The only error that gets here is a pod without owners, hence 400 and not 500.
  if (!owner) return core::httpError(400, owner.error().text);
  core::writeJSONRaw(w, 200, encodeOwnerAnswer(ns, *owner, p->containers));
  return {};
}

// All checks run before kubectl starts, so a 400 means nothing was changed.
core::Reply handlePatchResources(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto route = parsePatchRoute(r.path);
  if (!route) return core::httpError(400, kPatchGrammar);
  if (auto refusal = core::refuseMethod(r, {"POST"})) return *refusal;
  auto body = json::parseObject(r.body);
  if (!body) return core::httpError(400, "bad body: " + body.error().text);
  auto req = decodePatchRequest(*body);
  if (!req) return core::httpError(400, "bad body: " + req.error().text);
  // The kind begins the "kind/name" argument, so a leading dash would make kubectl read it as an
  // option.
  if (core::looksLikeFlag(route->kind)) return core::httpError(400, core::flagNameError("kind", route->kind));
  auto args = patchArgs(*route, *req);
  if (!args) return core::httpError(400, args.error().text);
  // Built from the same arguments that are run below, so a dry run shows the command a real
  // request would use.
  const std::string command = core::kubectlCommandText(*args);
  if (req->dryRun) {
    json::Object o;
    o["status"] = "dryrun";
    o["command"] = command;
    core::writeJSON(w, 200, json::Value(std::move(o)));
    return {};
  }
  proc::RunResult res;
  // The lambda limits the 30 second context to the kubectl call; res lives outside it because its
  // output is read afterwards.
  Result<proc::RunResult> run = [&] {
    const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(30)));
    return core::runKubectl(ctx, s.kubeconfigPath(), *args, &res);
  }();
  json::Object o;
  o["command"] = command;
  if (!run) {
    // The command goes back with the failure, so this answer is written here.
    o["error"] = run.error().text;
    core::writeJSON(w, 500, json::Value(std::move(o)));
    return {};
  }
  o["status"] = "applied";
  o["output"] = std::string(trimSpace(res.out));
  core::writeJSON(w, 200, json::Value(std::move(o)));
  return {};
}

}  // namespace bf::pods
