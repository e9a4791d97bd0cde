#include "core/routes.h"

#include "assistant/routes.h"
#include "costs/routes.h"
#include "rightsizing/routes.h"
#include "sre/routes.h"
#include "traffic/routes.h"

namespace bf::core {

namespace {

std::string methodRefusal(const std::vector<std::string>& methods) {
  if (methods.size() == 1) {
    const std::string& m = methods.front();
    if (m == "GET" || m == "POST" || m == "DELETE") return m + " required";
  }
  return "method not allowed";
}

// The one place where routes' method refusals and error values become answers.
http::Handler bindRoute(Route route) {
  return [route = std::move(route)](Request& r, ResponseWriter& w) {
    if (!route.methods.empty()) {
      bool allowed = false;
      for (const auto& m : route.methods) allowed = allowed || r.method == m;
      if (!allowed) {
        writeError(w, 405, methodRefusal(route.methods));
        return;
      }
    }
    Reply rep = route.handler(r, w);
    if (!rep.ok()) writeError(w, rep.error().status, rep.error().text);
  };
}

// Handlers that still answer every outcome themselves.
RouteTable legacyRoutes(Server& s) {
  auto bind = [&s](void (Server::*h)(Request&, ResponseWriter&)) {
    return [&s, h](Request& r, ResponseWriter& w) -> Reply {
      (s.*h)(r, w);
      return {};
    };
  };
  return {
      {"/api/pods", {}, bind(&Server::handlePods)},
      {"/api/jobs", {}, bind(&Server::handleJobs)},
      {"/api/nodes", {}, bind(&Server::handleNodes)},
      {"/api/hpas", {}, bind(&Server::handleHPAs)},
      {"/api/stats", {}, bind(&Server::handleStats)},
      {"/api/namespaces", {}, bind(&Server::handleNamespaces)},
      {"/api/pod/", {}, bind(&Server::handlePod)},
      {"/api/namespace/", {}, bind(&Server::handleNamespaceOps)},
      {"/api/shell", {}, bind(&Server::handleShell)},
      {"/api/portforward", {}, bind(&Server::handlePortForwardCollection)},
      {"/api/portforward/", {}, bind(&Server::handlePortForwardItem)},
      {"/api/owner/", {}, bind(&Server::handlePatchResources)},
      {"/api/contexts", {}, bind(&Server::handleContexts)},
      {"/api/contexts/switch", {}, bind(&Server::handleSwitchContext)},
  };
}

}  // namespace

void registerRoutes(Server& s, http::Mux& mux) {
  const RouteTable tables[] = {
      legacyRoutes(s),      rightsizing::routes(s), costs::routes(s),
      traffic::routes(s),   assistant::routes(s),   sre::routes(s),
  };
  for (const auto& table : tables) {
    for (const auto& route : table) mux.handle(route.pattern, bindRoute(route));
  }
}

namespace {

// Forwards to the real writer, dropping Cache-Control from error answers.
class NoCacheWriter : public ResponseWriter {
 public:
  explicit NoCacheWriter(ResponseWriter& inner) : in_(inner) {}
  http::Headers& header() override { return in_.header(); }
  void writeHeader(int status) override {
    if (status >= 400) in_.header().del("Cache-Control");
    in_.writeHeader(status);
  }
  bool write(std::string_view data) override {
    if (!in_.headerWritten()) writeHeader(200);
    return in_.write(data);
  }
  bool flush() override { return in_.flush(); }
  bool headerWritten() const override { return in_.headerWritten(); }
  Result<std::shared_ptr<http::WebSocket>> upgradeWebSocket(std::string_view p) override {
    return in_.upgradeWebSocket(p);
  }

 private:
  ResponseWriter& in_;
};

}  // namespace

http::Handler noCache(http::Handler h) {
  return [h = std::move(h)](Request& r, ResponseWriter& w) {
    w.header().set("Cache-Control", "no-store, no-cache, must-revalidate");
    NoCacheWriter nc(w);
    h(r, nc);
  };
}

std::string devStaticDir(const std::string& value) {
  if (value == "1" || value == "true") return "static";
  return value;
}

}  // namespace bf::core
