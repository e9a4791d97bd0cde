#pragma once
// The one record every handler works on, and the response helpers they share.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/kube/api.h"
#include "platform/kube/rest_config.h"

namespace bf::core {

using http::Request;
using http::ResponseWriter;

struct PfEntry;  // a running port forward (pods/port_forward.h)
}  // namespace bf::core

// Feature records the server owns; each is defined in its own folder and owns its threads.
namespace bf::rightsizing {
class History;  // the usage-history client and its sampler (rightsizing/)
}
namespace bf::sre {
class SreProxy;  // the SRE control-plane proxy (sre/)
}

namespace bf::core {

// The clients of one context, taken together so a request never mixes two contexts.
struct Clients {
  std::shared_ptr<kube::Client> k8s;
  std::shared_ptr<kube::MetricsClient> metrics;
  std::shared_ptr<const kube::RestConfig> restCfg;
};

class Server {
 public:
  // Guards k8s, metrics, restCfg, kubeconfig and currentCtx; held only for copies.
  mutable std::shared_mutex clientsMu;
  std::shared_ptr<kube::Client> k8s;
  std::shared_ptr<kube::MetricsClient> metrics;
  std::shared_ptr<const kube::RestConfig> restCfg;
  std::string kubeconfig;  // empty when running in-cluster
  std::string currentCtx;
  std::mutex pfMu;  // guards pfs
  std::map<std::string, std::shared_ptr<PfEntry>> pfs;
  // Set once at start-up before serving, only read afterwards; null when the
  // feature is not configured.
  std::shared_ptr<rightsizing::History> hist;
  std::shared_ptr<sre::SreProxy> sre;

  Clients clients() const;
  std::string kubeconfigPath() const;
  std::string currentContext() const;

  // Handlers, each defined in its subsystem's source file.
  void handlePods(Request& r, ResponseWriter& w);
  void handleJobs(Request& r, ResponseWriter& w);
  void handleNodes(Request& r, ResponseWriter& w);
  void handleHPAs(Request& r, ResponseWriter& w);
  void handleStats(Request& r, ResponseWriter& w);
  void handleNamespaces(Request& r, ResponseWriter& w);
  void handleContexts(Request& r, ResponseWriter& w);
  void handleSwitchContext(Request& r, ResponseWriter& w);
  void handlePod(Request& r, ResponseWriter& w);
  void handleNamespaceOps(Request& r, ResponseWriter& w);
  void handleShell(Request& r, ResponseWriter& w);
  void handlePortForwardCollection(Request& r, ResponseWriter& w);
  void handlePortForwardItem(Request& r, ResponseWriter& w);
  void handlePatchResources(Request& r, ResponseWriter& w);

  // The pod action "owner": r.ctx already carries the pod route's deadline.
  void handlePodOwner(Request& r, ResponseWriter& w, const std::string& ns,
                      const std::string& pod);
  // Launches a `kubectl port-forward` and records it in pfs; the entry goes away when
  // the process exits.
  Result<std::shared_ptr<PfEntry>> startPortForward(const std::string& ns, const std::string& pod,
                                                    int64_t podPort, int64_t localPort);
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
// Age of a Unix-seconds stamp relative to now.
std::string shortAgeSince(int64_t unixSeconds);
// True when the path can be examined and is not a directory.
bool fileExists(const std::string& path);

}  // namespace bf::core
