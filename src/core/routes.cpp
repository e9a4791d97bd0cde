/*
 * Turns route tables into multiplexer handlers and controls caching of the static files. A mounted
 * route checks the method, runs the feature's handler and writes any error value that comes back.
 * For static files, noCache sets the header before the wrapped handler runs, and the forwarding
 * writer takes it off again once the status proves to be an error.
 */
#include "core/routes.h"

#include "core/server.h"

namespace bf::core {

std::string methodRefusal(const std::vector<std::string>& methods) {
  if (methods.size() == 1) {
    const std::string& m = methods.front();
    if (m == "GET" || m == "POST" || m == "DELETE") return m + " required";
  }
  return "method not allowed";
}

// An empty list refuses every method here; bindRoute skips the call for a route that accepts any.
std::optional<HttpError> refuseMethod(const http::Request& r, std::vector<std::string> methods) {
  for (const auto& m : methods) {
    if (r.method == m) return std::nullopt;
  }
  return HttpError{405, methodRefusal(methods)};
}

namespace {

// The one place where routes' method refusals and error values become answers.
http::Handler bindRoute(Route route) {
  // The closure owns its copy of the route, so it doesn't depend on the table staying alive.
  return [route = std::move(route)](Request& r, ResponseWriter& w) {
    Reply rep = [&]() -> Reply {
      if (!route.methods.empty()) {
        if (auto refusal = refuseMethod(r, route.methods)) return *refusal;
      }
      return route.handler(r, w);
    }();
    // A handler that returns an error must not have answered already, because the answer is
    // written here.
    if (!rep.ok()) writeError(w, rep.error().status, rep.error().text);
  };
}

}  // namespace

void mountRoutes(http::Mux& mux, const RouteTable& table) {
  for (const auto& route : table) mux.handle(route.pattern, bindRoute(route));
}

namespace {

// Forwards to the real writer, dropping Cache-Control from error answers.
class NoCacheWriter : public ResponseWriter {
 public:
  explicit NoCacheWriter(ResponseWriter& inner) : in_(inner) {}
  http::Headers& header() override { return in_.header(); }
  void writeHeader(int status) override {
    // Has to happen before the status is passed on, while the headers can still change.
    if (status >= 400) in_.header().del("Cache-Control");
    in_.writeHeader(status);
  }
  bool write(std::string_view data) override {
    // A body written without a status means 200; the check keeps a status already sent from being
    // sent twice.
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
    // Lives only for this call and refers to w, so the wrapped handler must not keep it.
    NoCacheWriter nc(w);
    h(r, nc);
  };
}

// "1" and "true" select the default directory; other values, the empty one included, are returned
// unchanged.
std::string devStaticDir(const std::string& value) {
  if (value == "1" || value == "true") return "static";
  return value;
}

}  // namespace bf::core
