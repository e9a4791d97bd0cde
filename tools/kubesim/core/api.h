#pragma once
// The simulated API server: one handler for every request, over the object store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fixture.h"
#include "core/pod_load.h"
#include "core/resources.h"
#include "core/store.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/json/value.h"

namespace bf::kubesim {

class ApiServer {
 public:
  // seed makes generated uids repeatable; nowUnix anchors relative times and ages.
  ApiServer(uint64_t seed, int64_t nowUnix);
  ~ApiServer();

  // The bearer token that authenticates; client certificates verified by the TLS
  // layer (a subject on the request) authenticate as well.
  void setToken(std::string token) { token_ = std::move(token); }
  // "127.0.0.1:PORT", reported by discovery.
  void setAddress(std::string hostPort) { address_ = std::move(hostPort); }

  // Loads a fixture: objects (defaults filled in), summaries, logs, faults.
  Status addFixture(Fixture fx);
  // Adds or replaces objects, filling in what a real server would have set. Either
  // all are stored or, on an error naming the bad object, none.
  Result<std::vector<EntryPtr>> addObjects(std::vector<json::Value> objs);
  void addFault(Fault f);
  void clearFaults();
  void setNodeSummary(const std::string& node, NodeSummary s);
  // Port forwards: the latest matching target wins; "app" leads to appAddress.
  void addPortTarget(PortTarget t);
  void setAppAddress(std::string hostPort);
  // "host:port" for a pod's port, or "" when nothing listens there.
  std::string resolvePort(const std::string& ns, const std::string& pod, int port) const;

  void handle(http::Request& r, http::ResponseWriter& w);

  // The change feed's settings: how many changes are kept for watches to resume from,
  // and how often a watch that asked for bookmarks gets one.
  void setHistoryLimit(size_t changes);
  void setBookmarkInterval(std::chrono::milliseconds d) { bookmarkEvery_ = d; }
  // Changes per second over the pods (creations, deletions, status and restart-count
  // changes); 0 stops. Runs on a thread of its own until stopped or destroyed.
  void setChurn(double perSecond);
  int64_t churnChanges() const { return churnChanges_.load(); }

  Store& store() { return store_; }
  // What the pods served through port forwards; their reported CPU follows it.
  PodLoad& load() { return load_; }
  // PodMetrics entries with the load's CPU added (others unchanged).
  std::vector<EntryPtr> withLoad(const ResourceInfo& res, std::vector<EntryPtr> items) const;
  int64_t now() const { return now_; }
  std::string makeUid(const std::string& what) const;

 private:
  struct Target {  // a parsed resource URL
    const ResourceInfo* res = nullptr;
    std::string ns;                // from the URL; empty for cluster-wide or cluster-scoped
    std::string name;              // empty for a collection
    std::vector<std::string> sub;  // subresource path pieces ("log"; "proxy","stats",...)
  };

  void handleAdmin(http::Request& r, http::ResponseWriter& w);
  // The change feed's admin paths (compaction, churn, dropping watches, traffic); false
  // when the path is not one of them.
  bool handleFeedAdmin(http::Request& r, http::ResponseWriter& w);
  // A LIST with limit or continue: pages of one snapshot.
  void handlePagedList(http::Request& r, http::ResponseWriter& w, const Target& t);
  void churnLoop();
  void churnOnce(uint64_t& rng);
  bool authenticated(const http::Request& r) const;
  // True when a fault answered the request.
  bool applyFaults(http::Request& r, http::ResponseWriter& w);
  void handleResource(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleList(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleWatch(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleGet(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleDelete(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleDeleteCollection(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handlePatch(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleCreate(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleUpdate(http::Request& r, http::ResponseWriter& w, const Target& t);
  void storeAndRoll(const ResourceInfo& res, const json::Value& orig, json::Value obj,
                    http::ResponseWriter& w);
  void handleLog(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handleNodeSummary(http::Request& r, http::ResponseWriter& w, const Target& t);
  // Pod exec over WebSocket (remote-command channels); not served yet.
  void handleExec(http::Request& r, http::ResponseWriter& w, const Target& t);
  void handlePortForward(http::Request& r, http::ResponseWriter& w, const Target& t);

  Store store_;
  PodLoad load_;
  uint64_t seed_;
  int64_t now_;
  std::string token_;
  std::string address_ = "127.0.0.1:0";
  std::mutex writeMu_;  // orders read-modify-write of objects (patch, update, create)

  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, NodeSummary> summaries_;
  std::map<std::string, std::string> logs_;
  std::vector<Fault> faults_;
  std::map<std::string, int64_t> requestCounts_;
  std::vector<PortTarget> portTargets_;
  std::string appAddress_;

  // Requests and bytes sent per path, by kind of read; counted while a body streams.
  struct Traffic {
    std::atomic<int64_t> list{0}, watch{0}, get{0}, other{0}, bytes{0};
  };
  std::shared_ptr<Traffic> trafficFor(const std::string& path);
  std::map<std::string, std::shared_ptr<Traffic>> traffic_;  // under mu_

  // Snapshots of paged lists, by the id in their continue token (under mu_).
  struct Snapshot;
  std::map<uint64_t, std::shared_ptr<Snapshot>> snapshots_;
  uint64_t nextSnapshot_ = 1;

  std::atomic<std::chrono::milliseconds> bookmarkEvery_{std::chrono::seconds(10)};

  std::mutex churnMu_;
  std::condition_variable churnCv_;
  double churnRate_ = 0;  // under churnMu_
  bool churnStop_ = false;
  std::thread churnThread_;
  std::atomic<int64_t> churnChanges_{0};
  int64_t churnSerial_ = 0;  // names of created pods (churn thread only)
};

// Serves a pod's exec once the pod is known to exist (exec_pty.cpp installs it at
// start-up, keeping processes and terminals out of this library); without one, exec
// answers 400.
using ExecHandler = void (*)(http::Request&, http::ResponseWriter&, const json::Value& pod);
void setExecHandler(ExecHandler h);

// Serves a pod's port forward (portforward.cpp installs it); `resolve` maps a pod port
// to the address behind it ("" when none). Without one, port forwards answer 400.
// `served` is told of each request the pod's side receives (a write from the client).
using PortForwardHandler = void (*)(http::Request&, http::ResponseWriter&, const json::Value& pod,
                                    const std::function<std::string(int)>& resolve,
                                    const std::function<void()>& served);
void setPortForwardHandler(PortForwardHandler h);

// Writes a Status failure body (kind Status, reason from the code).
void writeStatus(http::ResponseWriter& w, int code, const std::string& message,
                 const std::string& reason = {}, const std::string& detailsName = {},
                 const std::string& detailsGroup = {}, const std::string& detailsKind = {});

}  // namespace bf::kubesim
