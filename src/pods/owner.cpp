// Owner lookup for a pod and the resource patch of its controller.
#include "pods/owner.h"

#include <chrono>

#include "core/kubectl.h"
#include "core/server.h"
#include "platform/base/strings.h"
#include "pods/pod_ops.h"

namespace bf::core {

void Server::handlePodOwner(Request& r, ResponseWriter& w, const std::string& ns,
                            const std::string& pod) {
  auto ctx = r.ctx.withTimeout(std::chrono::seconds(10));
  if (auto st = pods::checkObjectPath(ns, pod); !st) {
    writeError(w, 400, st.error().text);
    return;
  }
  auto c = clients();
  auto p = c.k8s->getPod(ctx, ns, pod);
  if (!p) {
    writeError(w, 500, p.error().text);
    return;
  }
  auto readRs = [&](const std::string& rsName) -> Result<std::vector<kube::OwnerReference>> {
    if (auto st = pods::checkObjectPath(ns, rsName); !st) return st.error();
    auto body = c.k8s->get(ctx, "/apis/apps/v1/namespaces/" + urlEscapePath(ns) + "/replicasets/" +
                                    urlEscapePath(rsName));
    if (!body) return body.error();
    return pods::ownerReferencesOf(*body);
  };
  auto owner = pods::resolveTopOwner(p->meta.ownerReferences, readRs);
  if (!owner) {
    writeError(w, 400, owner.error().text);
    return;
  }
  writeJSONRaw(w, 200, pods::encodeOwnerAnswer(ns, *owner, p->containers));
}

void Server::handlePatchResources(Request& r, ResponseWriter& w) {
  auto route = pods::parsePatchRoute(r.path);
  if (!route) {
    writeError(w, 400, pods::kPatchGrammar);
    return;
  }
  if (r.method != "POST") {
    writeError(w, 405, "POST required");
    return;
  }
  auto body = json::parseObject(r.body);
  if (!body) {
    writeError(w, 400, "bad body: " + body.error().text);
    return;
  }
  auto req = pods::decodePatchRequest(*body);
  if (!req) {
    writeError(w, 400, "bad body: " + req.error().text);
    return;
  }
  if (pods::looksLikeFlag(route->kind)) {
    writeError(w, 400, pods::flagNameError("kind", route->kind));
    return;
  }
  auto args = pods::patchArgs(*route, *req);
  if (!args) {
    writeError(w, 400, args.error().text);
    return;
  }
  const std::string command = kubectlCommandText(*args);
  if (req->dryRun) {
    json::Object o;
    o["status"] = "dryrun";
    o["command"] = command;
    writeJSON(w, 200, json::Value(std::move(o)));
    return;
  }
  auto ctx = r.ctx.withTimeout(std::chrono::seconds(30));
  proc::RunResult res;
  auto run = runKubectl(ctx, kubeconfigPath(), *args, &res);
  ctx.cancel();
  json::Object o;
  o["command"] = command;
  if (!run) {
    o["error"] = run.error().text;
    writeJSON(w, 500, json::Value(std::move(o)));
    return;
  }
  o["status"] = "applied";
  o["output"] = std::string(trimSpace(res.out));
  writeJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace bf::core
