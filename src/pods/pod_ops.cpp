// Pod detail and actions: log, manifest, diagnosis, owner, delete; and the namespace
// cleanse.
#include "pods/pod_ops.h"

#include <chrono>

#include "core/health.h"
#include "core/kubectl.h"
#include "core/server.h"
#include "pods/endpoints.h"
#include "pods/routes.h"
#include "platform/base/strings.h"

namespace bf::pods {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

void writePlain(http::ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", kPlainText);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

core::Reply podLogs(const core::Clients& c, const Context& ctx, const PodRoute& route,
                    http::Request& r, http::ResponseWriter& w) {
  if (auto st = kube::checkObjectPath(route.ns, route.name); !st) {
    return core::httpError(400, st.error().text);
  }
  const kube::PodLogOptions opts{.container = r.query("container"),
                                 .tailLines = tailLines(r.query("tail"))};
  bool started = false;
  auto st = c.k8s->streamPodLogs(ctx, route.ns, route.name, opts, [&](std::string_view chunk) {
    if (!started) {
      w.header().set("Content-Type", kPlainText);
      w.writeHeader(200);
      started = true;
    }
    if (chunk.empty()) return true;
    // Pass each piece on as it comes, so a long log shows while it loads.
    return w.write(chunk) && w.flush();
  });
  // An error in the middle of the copy just ends the body.
  if (started) return {};
  if (!st) return core::httpError(500, st.error().text);
  writePlain(w, "");
  return {};
}

core::Reply podManifest(const core::Server& s, const Context& ctx, const PodRoute& route,
                        http::ResponseWriter& w) {
  if (core::looksLikeFlag(route.name)) return core::httpError(400, core::flagNameError("pod name", route.name));
  // The tool gets the server's own kubeconfig, like every other kubectl use: with
  // the environment left as it is, kubectl would read its default file and could
  // show a pod of another cluster than the one the dashboard is looking at.
  proc::RunResult res;
  auto run = core::runKubectl(ctx, s.kubeconfigPath(),
                              {"get", "pod", route.name, "-n", route.ns, "-o", "yaml"}, &res);
  if (!run) return core::httpError(500, run.error().text);
  writePlain(w, res.out);
  return {};
}

core::Reply podDiagnosis(const core::Clients& c, const Context& ctx, const PodRoute& route,
                         http::ResponseWriter& w) {
  const std::string& ns = route.ns;
  const std::string& name = route.name;
  if (auto st = kube::checkObjectPath(ns, name); !st) return core::httpError(400, st.error().text);
  auto pod = c.k8s->getPod(ctx, ns, name);
  if (!pod) return core::httpError(500, pod.error().text);
  kube::ListOptions opts;
  opts.fieldSelector = core::podEventSelector(name);
  auto events = c.k8s->listEvents(ctx, ns, opts);
  std::string logText;
  auto st = c.k8s->streamPodLogs(ctx, ns, name, {.container = "", .tailLines = 20}, [&](std::string_view chunk) {
    logText.append(chunk);
    return true;
  });
  Result<std::string> logs = logText;
  // What arrived before a break in the stream is still worth showing.
  if (!st && logText.empty()) logs = st.error();
  writePlain(w, buildDiagnosis(*pod, events ? *events : std::vector<kube::Event>{}, logs));
  return {};
}

}  // namespace

core::Reply handlePod(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto route = parsePodRoute(r.path);
  if (!route) return core::httpError(400, "expected /api/pod/{ns}/{name}[/action]");
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(20)));

  if (r.method == "DELETE" && route->action.empty()) {
    if (auto st = kube::checkObjectPath(route->ns, route->name); !st) {
      return core::httpError(400, st.error().text);
    }
    if (auto st = s.clients().k8s->deletePod(ctx, route->ns, route->name); !st) {
      return core::httpError(500, st.error().text);
    }
    json::Object o;
    o["status"] = "deleted";
    core::writeJSON(w, 200, json::Value(std::move(o)));
    return {};
  }

  const std::string& action = route->action;
  if (action == "logs") return podLogs(s.clients(), ctx, *route, r, w);
  if (action == "yaml") return podManifest(s, ctx, *route, w);
  if (action == "diagnose") return podDiagnosis(s.clients(), ctx, *route, w);
  if (action == "owner") return handlePodOwner(s, ctx, w, route->ns, route->name);
  if (action == "endpoints") {
    auto list = discoverEndpoints(s.clients(), ctx, route->ns, route->name);
    if (!list) return core::httpError(500, list.error().text);
    core::writeJSONRaw(w, 200, encodeEndpoints(*list));
    return {};
  }
  return core::httpError(404, "unknown action");
}

core::Reply handleNamespaceOps(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto parts = routePieces(r.path, "/api/namespace/");
  const char* grammar = "expected /api/namespace/{ns}/cleanse";
  if (parts.size() < 2) return core::httpError(400, grammar);
  if (parts[1] != "cleanse") return core::httpError(404, "unknown action");
  if (auto refusal = core::refuseMethod(r, {"DELETE"})) return *refusal;
  const std::string& ns = parts[0];
  // An empty namespace would make the collection delete reach every namespace.
  if (ns.empty()) return core::httpError(400, grammar);
  if (auto st = kube::checkObjectPath(ns, "pods"); !st) return core::httpError(400, st.error().text);
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(30)));
  if (auto st = s.clients().k8s->deleteCollectionPods(ctx, ns); !st) {
    return core::httpError(500, st.error().text);
  }
  json::Object o;
  o["status"] = "all pods deleted";
  o["namespace"] = ns;
  core::writeJSON(w, 200, json::Value(std::move(o)));
  return {};
}

}  // namespace bf::pods
