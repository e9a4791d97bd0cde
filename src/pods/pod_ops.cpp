// Pod detail and actions: log, manifest, diagnosis, owner, delete; and the namespace
// cleanse.
#include "pods/pod_ops.h"

#include <chrono>

#include "core/kubectl.h"
#include "core/server.h"
#include "platform/base/strings.h"

namespace bf::core {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

void writePlain(ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", kPlainText);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

void Server::handlePod(Request& r, ResponseWriter& w) {
  auto route = pods::parsePodRoute(r.path);
  if (!route) {
    writeError(w, 400, "expected /api/pod/{ns}/{name}[/action]");
    return;
  }
  const std::string& ns = route->ns;
  const std::string& name = route->name;
  auto ctx = r.ctx.withTimeout(std::chrono::seconds(20));
  // Ends the deadline's timer work (and any child it guards) when we return.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{ctx};

  if (r.method == "DELETE" && route->action.empty()) {
    if (auto st = pods::checkObjectPath(ns, name); !st) {
      writeError(w, 400, st.error().text);
      return;
    }
    auto c = clients();
    if (auto st = c.k8s->deletePod(ctx, ns, name); !st) {
      writeError(w, 500, st.error().text);
      return;
    }
    json::Object o;
    o["status"] = "deleted";
    writeJSON(w, 200, json::Value(std::move(o)));
    return;
  }

  const std::string& action = route->action;
  if (action == "logs") {
    if (auto st = pods::checkObjectPath(ns, name); !st) {
      writeError(w, 400, st.error().text);
      return;
    }
    auto c = clients();
    auto query = pods::logQuery(pods::tailLines(r.query("tail")), r.query("container"));
    bool started = false;
    auto st = c.k8s->stream(ctx, pods::podLogPath(ns, name), query, [&](std::string_view chunk) {
      if (!started) {
        w.header().set("Content-Type", kPlainText);
        w.writeHeader(200);
        started = true;
      }
      if (chunk.empty()) return true;
      // Pass each piece on as it comes, so a long log shows while it loads.
      return w.write(chunk) && w.flush();
    });
    if (!started) {
      if (!st) {
        writeError(w, 500, st.error().text);
      } else {
        writePlain(w, "");
      }
    }
    // An error in the middle of the copy just ends the body.
    return;
  }

  if (action == "yaml") {
    if (pods::looksLikeFlag(name)) {
      writeError(w, 400, pods::flagNameError("pod name", name));
      return;
    }
    // The tool gets the server's own kubeconfig, like every other kubectl use: with
    // the environment left as it is, kubectl would read its default file and could
    // show a pod of another cluster than the one the dashboard is looking at.
    proc::RunResult res;
    auto run =
        runKubectl(ctx, kubeconfigPath(), {"get", "pod", name, "-n", ns, "-o", "yaml"}, &res);
    if (!run) {
      writeError(w, 500, run.error().text);
      return;
    }
    writePlain(w, res.out);
    return;
  }

  if (action == "diagnose") {
    if (auto st = pods::checkObjectPath(ns, name); !st) {
      writeError(w, 400, st.error().text);
      return;
    }
    auto c = clients();
    auto pod = c.k8s->getPod(ctx, ns, name);
    if (!pod) {
      writeError(w, 500, pod.error().text);
      return;
    }
    kube::ListOptions opts;
    opts.fieldSelector = pods::podEventSelector(name);
    auto events = c.k8s->listEvents(ctx, ns, opts);
    std::string logText;
    auto st = c.k8s->stream(ctx, pods::podLogPath(ns, name), pods::logQuery(20, ""),
                            [&](std::string_view chunk) {
                              logText.append(chunk);
                              return true;
                            });
    Result<std::string> logs = logText;
    // What arrived before a break in the stream is still worth showing.
    if (!st && logText.empty()) logs = st.error();
    writePlain(w, pods::buildDiagnosis(*pod, events ? *events : std::vector<kube::Event>{}, logs));
    return;
  }

  if (action == "owner") {
    Context saved = r.ctx;
    r.ctx = ctx;
    handlePodOwner(r, w, ns, name);
    r.ctx = saved;
    return;
  }

  writeError(w, 404, "unknown action");
}

void Server::handleNamespaceOps(Request& r, ResponseWriter& w) {
  auto parts = pods::routePieces(r.path, "/api/namespace/");
  const char* grammar = "expected /api/namespace/{ns}/cleanse";
  if (parts.size() < 2) {
    writeError(w, 400, grammar);
    return;
  }
  if (parts[1] != "cleanse") {
    writeError(w, 404, "unknown action");
    return;
  }
  if (r.method != "DELETE") {
    writeError(w, 405, "DELETE required");
    return;
  }
  const std::string& ns = parts[0];
  // An empty namespace would make the collection delete reach every namespace.
  if (ns.empty()) {
    writeError(w, 400, grammar);
    return;
  }
  if (auto st = pods::checkObjectPath(ns, "pods"); !st) {
    writeError(w, 400, st.error().text);
    return;
  }
  auto ctx = r.ctx.withTimeout(std::chrono::seconds(30));
  auto c = clients();
  auto st = c.k8s->deleteCollectionPods(ctx, ns);
  ctx.cancel();
  if (!st) {
    writeError(w, 500, st.error().text);
    return;
  }
  json::Object o;
  o["status"] = "all pods deleted";
  o["namespace"] = ns;
  writeJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace bf::core
