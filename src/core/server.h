#pragma once
// The one record every handler works on, and the response helpers they share.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/cluster_clients.h"
#include "platform/http/http.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bf::core {

using http::Request;
using http::ResponseWriter;

}  // namespace bf::core

// Feature records the server holds; each is defined in its own folder and owns its
// threads. The application (app/) builds them: core never includes a feature.
namespace bf::pods {
class PortForwards;  // the running port forwards and their watchers (pods/port_forward.h)
}
namespace bf::rightsizing {
class History;  // the usage-history client and its sampler (rightsizing/)
}
namespace bf::sre {
class SreProxy;  // the SRE control-plane proxy (sre/)
}

namespace bf::core {

// What every handler works on. Handlers live in their feature folders and reach the
// server through the route tables (core/route.h); this record only holds state.
class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The clients of the current context (snapshot, swap on a context switch).
  ClusterClients cluster;
  // Set once at start-up before serving (app/), only read afterwards. The port
  // forwards are always there; the others are null when not configured.
  std::shared_ptr<pods::PortForwards> portForwards;
  std::shared_ptr<rightsizing::History> hist;
  std::shared_ptr<sre::SreProxy> sre;

  // Shorthands for the `cluster` reads every handler makes.
  Clients clients() const { return cluster.snapshot(); }
  std::string kubeconfigPath() const { return cluster.kubeconfigPath(); }
  std::string currentContext() const { return cluster.currentContext(); }
};

// Answers with Content-Type application/json, the status, the encoded body and a newline.
void writeJSON(ResponseWriter& w, int status, const json::Value& v);
// For records that encode themselves: `encoded` is already JSON (no newline).
void writeJSONRaw(ResponseWriter& w, int status, std::string_view encoded);
// {"error": msg}
void writeError(ResponseWriter& w, int status, std::string_view msg);

// The text cut at its first line feed, trimmed, and at most 140 bytes ("..." marks a cut).
std::string firstLine(std::string_view s);
// The last line of the trimmed text, trimmed.
std::string lastLine(std::string_view s);
// Compact age: "3d", "5h", "12m", "40s".
std::string shortAge(std::chrono::nanoseconds d);
// True when the path can be examined and is not a directory.
bool fileExists(const std::string& path);

}  // namespace bf::core
