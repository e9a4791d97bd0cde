#pragma once
// Port forwards: one long-running `kubectl port-forward` per forward, kept in the
// PortForwards table until stopped or until it exits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/proc/proc.h"

namespace bf::pods {

// One forward. Its fields never change after it is stored (a change stores a new
// copy), so it may be encoded outside the table's lock.
struct PfEntry {
  std::string ID;
  std::string Namespace;
  std::string Pod;
  int64_t PodPort = 0;
  int64_t LocalPort = 0;
  std::string Started;  // RFC 3339, local zone, whole seconds
  // Why a connection through the forward failed (kubectl's words), "" while none has.
  // A forward that ends after such a failure stays listed with it, without a process,
  // until it is stopped, so the reason is seen.
  std::string Error;
  std::shared_ptr<proc::Child> cmd;

  void toJson(json::Writer& w) const;
};

// The table of running forwards. Each forward has a watcher thread that waits for its
// process and removes the entry when it exits; the table owns those threads and joins
// them (finished ones on the next start, the rest when the table goes, after killing
// the processes they wait for).
class PortForwards {
 public:
  PortForwards() = default;
  ~PortForwards();
  PortForwards(const PortForwards&) = delete;
  PortForwards& operator=(const PortForwards&) = delete;

  // Launches `kubectl port-forward` with the server's kubeconfig and records it.
  Result<std::shared_ptr<PfEntry>> start(const std::string& kubeconfigPath, const std::string& ns,
                                         const std::string& pod, int64_t podPort,
                                         int64_t localPort);
  // Records a forward whose process is already running and starts its watcher.
  std::shared_ptr<PfEntry> add(PfEntry e);

  // Every running forward, in no particular order.
  std::vector<std::shared_ptr<PfEntry>> list() const;
  // Removes the forward and kills its process; null when there is no such id.
  std::shared_ptr<PfEntry> stop(const std::string& id);

 private:
  void reapFinished();  // joins watchers that are done; takes pfMu itself
  std::shared_ptr<PfEntry> addLocked(PfEntry e);  // pfMu held
  // The watcher's two events: a failure line from kubectl, and the process's end.
  void recordFailure(const std::string& id, const std::shared_ptr<proc::Child>& proc,
                     const std::string& reason);
  void ended(const std::string& id, const std::shared_ptr<proc::Child>& proc);

  mutable std::mutex pfMu;  // guards pfs and the watcher bookkeeping
  std::map<std::string, std::shared_ptr<PfEntry>> pfs;
  std::map<uint64_t, std::thread> watchers_;
  std::vector<uint64_t> finished_;  // watchers that have returned, not yet joined
  uint64_t nextWatcher_ = 0;
};

// Tries to connect to 127.0.0.1:port until it accepts (true), `gone` says to stop, or
// `limit` passes (false). The connection is closed at once.
bool waitUntilAccepting(int64_t port, const std::function<bool()>& gone,
                        std::chrono::milliseconds limit);

struct PfStart {
  std::string ns, pod;
  int64_t podPort = 0, localPort = 0;
};
inline constexpr const char* kPfRequired = "namespace, pod, podPort required";
// Port forwards running at once; each is a kubectl child with its own listener.
inline constexpr size_t kMaxPortForwards = 64;
// Ended forwards kept for their failure; the oldest goes first.
inline constexpr size_t kMaxFailedForwards = 16;
// The reason in a line kubectl writes to standard error when a connection through the
// forward fails (nothing listens on the pod's port, the pod went away): "an error occurred
// forwarding 8080 -> 80: ...", unwrapped from its log line; "" for any other line.
std::string forwardFailure(std::string_view line);
// The start body; members of the wrong type are an error, missing ones stay zero.
Result<PfStart> decodePfStart(const json::Value& body);
// Empty when the start may go ahead, else the 400 text.
std::string checkPfStart(const PfStart& s);

// "pf-<unix nanos>-<local port>"
std::string pfId(int64_t unixNanos, int64_t localPort);
// RFC 3339 in the local zone with whole seconds: "2024-05-01T12:00:00+02:00", or
// "...Z" when the zone's offset is zero.
std::string localRFC3339(int64_t unixSeconds);

// Oldest first by the Started text; encodes the list ([] when empty).
std::string encodePfList(std::vector<std::shared_ptr<PfEntry>> entries);

}  // namespace bf::pods
