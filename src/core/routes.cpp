#include "core/routes.h"

namespace bf::core {

void registerRoutes(Server& s, http::Mux& mux) {
  auto bind = [&s](void (Server::*h)(Request&, ResponseWriter&)) {
    return [&s, h](Request& r, ResponseWriter& w) { (s.*h)(r, w); };
  };
  mux.handle("/api/pods", bind(&Server::handlePods));
  mux.handle("/api/jobs", bind(&Server::handleJobs));
  mux.handle("/api/nodes", bind(&Server::handleNodes));
  mux.handle("/api/hpas", bind(&Server::handleHPAs));
  mux.handle("/api/stats", bind(&Server::handleStats));
  mux.handle("/api/namespaces", bind(&Server::handleNamespaces));
  mux.handle("/api/pod/", bind(&Server::handlePod));
  mux.handle("/api/namespace/", bind(&Server::handleNamespaceOps));
  mux.handle("/api/shell", bind(&Server::handleShell));
  mux.handle("/api/portforward", bind(&Server::handlePortForwardCollection));
  mux.handle("/api/portforward/", bind(&Server::handlePortForwardItem));
  mux.handle("/api/owner/", bind(&Server::handlePatchResources));
  mux.handle("/api/contexts", bind(&Server::handleContexts));
  mux.handle("/api/contexts/switch", bind(&Server::handleSwitchContext));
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
