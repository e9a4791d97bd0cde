#pragma once
// The simulated API server: one handler for every request, over the object store.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/fixture.h"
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

  Store& store() { return store_; }
  int64_t now() const { return now_; }
  std::string makeUid(const std::string& what) const;

 private:
  struct Target;  // a parsed resource URL

  void handleAdmin(http::Request& r, http::ResponseWriter& w);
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
};

// Serves a pod's exec once the pod is known to exist (exec_pty.cpp installs it at
// start-up, keeping processes and terminals out of this library); without one, exec
// answers 400.
using ExecHandler = void (*)(http::Request&, http::ResponseWriter&, const json::Value& pod);
void setExecHandler(ExecHandler h);

// Serves a pod's port forward (portforward.cpp installs it); `resolve` maps a pod port
// to the address behind it ("" when none). Without one, port forwards answer 400.
using PortForwardHandler = void (*)(http::Request&, http::ResponseWriter&, const json::Value& pod,
                                    const std::function<std::string(int)>& resolve);
void setPortForwardHandler(PortForwardHandler h);

// Writes a Status failure body (kind Status, reason from the code).
void writeStatus(http::ResponseWriter& w, int code, const std::string& message,
                 const std::string& reason = {}, const std::string& detailsName = {},
                 const std::string& detailsGroup = {}, const std::string& detailsKind = {});

}  // namespace bf::kubesim
