// Port forwards: start, list and stop long-running `kubectl port-forward` processes.
#include "pods/port_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/kubectl.h"
#include "core/route.h"
#include "core/server.h"
#include "platform/json/members.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "pods/pod_ops.h"
#include "pods/routes.h"

namespace bf::pods {

// The process handle is left out, and "error" appears only once a connection has failed.
void PfEntry::toJson(json::Writer& w) const {
  w.beginObject();
  w.member("id", ID).member("namespace", Namespace).member("pod", Pod);
  w.member("podPort", PodPort).member("localPort", LocalPort).member("started", Started);
  if (!Error.empty()) w.member("error", Error);
  w.endObject();
}

PortForwards::~PortForwards() {
  std::map<uint64_t, std::thread> watchers;
  {
    std::lock_guard<std::mutex> lk(pfMu);
    // A watcher returns only when its process has ended: end them all.
    for (auto& [id, e] : pfs) {
      // Failed forwards that are still listed have no process.
      if (e->cmd) e->cmd->kill();
    }
    // The threads are moved out so that they can be joined without pfMu. Each watcher takes that
    // lock in ended() and again to report itself finished, so joining under it would deadlock.
    watchers.swap(watchers_);
  }
  for (auto& [key, t] : watchers) t.join();
}

Result<std::shared_ptr<PfEntry>> PortForwards::start(const std::string& kubeconfigPath,
                                                     const std::string& ns, const std::string& pod,
                                                     int64_t podPort, int64_t localPort) {
  // Must come before the lock below: reapFinished takes pfMu itself, and the mutex is not
  // recursive.
  reapFinished();
  // The count and the start under one lock: requests that arrive together cannot all
  // pass the cap (a start is a quick spawn).
  std::lock_guard<std::mutex> lk(pfMu);
  // Ended forwards kept for their failure have a null cmd and do not use up the cap.
  const auto running = std::count_if(pfs.begin(), pfs.end(),
                                     [](const auto& kv) { return kv.second->cmd != nullptr; });
  if (static_cast<size_t>(running) >= kMaxPortForwards) {
    return Error("too many port forwards: " + std::to_string(kMaxPortForwards) +
                     " are running; stop one first",
                 429);
  }
  // No deadline and no cancellation: the forward outlives the request that made it.
  auto child = core::spawnKubectl(kubeconfigPath, core::portForwardArgs(ns, pod, podPort, localPort));
  if (!child) return Error("kubectl port-forward: " + child.error().text);
  // One clock reading serves both the ID and the Started text, so the two agree.
  const int64_t now = nowUnixNanos();
  PfEntry e;
  e.ID = pfId(now, localPort);
  e.Namespace = ns;
  e.Pod = pod;
  e.PodPort = podPort;
  e.LocalPort = localPort;
  e.Started = localRFC3339(now / 1000000000);
  e.cmd = *child;
  return addLocked(std::move(e));
}

// Unlike start, this does not check the cap.
std::shared_ptr<PfEntry> PortForwards::add(PfEntry entry) {
  reapFinished();
  std::lock_guard<std::mutex> lk(pfMu);
  return addLocked(std::move(entry));
}

// Stores the entry and, when it has a process, starts the watcher. The caller holds pfMu
// throughout, so even a process that ends at once cannot have its watcher touch the table before
// both the entry and the thread are stored.
std::shared_ptr<PfEntry> PortForwards::addLocked(PfEntry entry) {
  auto e = std::make_shared<PfEntry>(std::move(entry));
  pfs[e->ID] = e;
  if (!e->cmd) return e;
  // Watchers are keyed by their own counter rather than the forward's ID, because a thread
  // outlives its entry: after a stop it still has to be found and joined.
  const uint64_t key = nextWatcher_++;
  // The watcher removes the entry when the process ends for whatever reason; after a
  // stop it finds nothing left to remove. The destructor joins it before the table goes.
  watchers_.emplace(key, std::thread([this, key, id = e->ID, proc = e->cmd] {
                      // kubectl's standard error ends when it does (or was never captured).
                      bool failed = false;
                      proc->readErrLines([&](std::string_view line) {
                        // Only the first failure is recorded; later lines are still read, but
                        // ignored.
                        if (failed) return;
                        const std::string reason = forwardFailure(line);
                        if (reason.empty()) return;
                        failed = true;
                        recordFailure(id, proc, reason);
                      });
                      proc->wait();
                      // Runs after the error output has been read to its end, so a failure in the
                      // last line is already recorded when ended() decides whether to keep the
                      // entry. It takes pfMu itself and so must come before the lock below.
                      ended(id, proc);
                      std::lock_guard<std::mutex> wl(pfMu);
                      // The last step on purpose: a key in finished_ promises that joining the
                      // thread will not wait for the process.
                      finished_.push_back(key);
                    }));
  return e;
}

void PortForwards::recordFailure(const std::string& id, const std::shared_ptr<proc::Child>& proc,
                                 const std::string& reason) {
  std::lock_guard<std::mutex> lk(pfMu);
  auto it = pfs.find(id);
  // The process is compared as well as the ID, so a late line from a stopped forward cannot mark
  // another entry stored under the same ID. A reason already present is kept.
  if (it == pfs.end() || it->second->cmd != proc || !it->second->Error.empty()) return;
  // Callers of list() and start() read entries without the lock, so the change goes into a copy
  // and the stored pointer is swapped.
  auto copy = std::make_shared<PfEntry>(*it->second);
  copy->Error = reason;
  it->second = std::move(copy);
}

// Called by the watcher once the process has exited. An entry without a failure is dropped; one
// with a failure loses its process and stays, within the limit on kept failures.
void PortForwards::ended(const std::string& id, const std::shared_ptr<proc::Child>& proc) {
  std::lock_guard<std::mutex> lk(pfMu);
  auto it = pfs.find(id);
  if (it == pfs.end() || it->second->cmd != proc) return;
  if (it->second->Error.empty()) {
    pfs.erase(it);
    return;
  }
  // Failed: stays listed with its reason, as an ended forward, until stopped.
  auto copy = std::make_shared<PfEntry>(*it->second);
  // A null cmd marks the forward as ended: it leaves the running count, and stop() then has
  // nothing to kill.
  copy->cmd = nullptr;
  it->second = std::move(copy);
  std::vector<std::shared_ptr<PfEntry>> failed;
  for (const auto& [key, e] : pfs) {
    if (!e->cmd) failed.push_back(e);
  }
  if (failed.size() <= kMaxFailedForwards) return;
  // IDs made by pfId start with the time in nanoseconds, so text order is age order as long as
  // those numbers have equally many digits.
  std::sort(failed.begin(), failed.end(),
            [](const auto& a, const auto& b) { return a->ID < b->ID; });
  // With 17 failed entries and a limit of 16 only i = 0 passes the test, so just the oldest goes.
  for (size_t i = 0; i + kMaxFailedForwards < failed.size(); i++) pfs.erase(failed[i]->ID);
}

std::string forwardFailure(std::string_view line) {
  constexpr std::string_view kMark = "an error occurred forwarding ";
  const auto at = line.find(kMark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at);
  // kubectl logs it as a structured line: err="..." logger="UnhandledError", with the
  // message's own quotes escaped.
  const bool quoted = at > 0 && line[at - 1] == '"';
  std::string out;
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (quoted && c == '\\' && i + 1 < rest.size()) {
      // Takes the escaped character itself, so an escaped quote becomes part of the text instead
      // of ending it.
      out += rest[++i];
      continue;
    }
    // The first unescaped quote closes the field; what follows, such as logger="...", is not part
    // of the reason.
    if (quoted && c == '"') break;
    out += c;
  }
  out = std::string(trimSpace(out));
  constexpr size_t kMaxReason = 400;
  if (out.size() > kMaxReason) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
    // character starts at byte 399, cut moves from 400 to 399 and the whole character is dropped.
    size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out = out.substr(0, cut) + "…";
  }
  return out;
}

void PortForwards::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(pfMu);
    for (uint64_t key : finished_) {
      auto it = watchers_.find(key);
      if (it == watchers_.end()) continue;
      // Threads are moved out under the lock and joined after it, so other requests need not wait
      // for the joins.
      done.push_back(std::move(it->second));
      watchers_.erase(it);
    }
    finished_.clear();
  }
  // Each has at most its return left to run.
  for (auto& t : done) t.join();
}

std::vector<std::shared_ptr<PfEntry>> PortForwards::list() const {
  std::vector<std::shared_ptr<PfEntry>> out;
  std::lock_guard<std::mutex> lk(pfMu);
  out.reserve(pfs.size());
  for (const auto& [id, e] : pfs) out.push_back(e);
  return out;
}

std::shared_ptr<PfEntry> PortForwards::stop(const std::string& id) {
  std::shared_ptr<PfEntry> e;
  {
    std::lock_guard<std::mutex> lk(pfMu);
    auto it = pfs.find(id);
    if (it == pfs.end()) return nullptr;
    e = it->second;
    // Erased before the kill, so the watcher finds no entry when the process ends and a deliberate
    // stop is never kept as a failure.
    pfs.erase(it);
  }
  // An ended forward kept for its failure has no process; stopping it just takes it off the list.
  if (e->cmd) e->cmd->kill();
  return e;
}

core::Reply handlePortForwardCollection(core::Server& s, http::Request& r,
                                        http::ResponseWriter& w) {
  if (r.method == "GET") {
    core::writeJSONRaw(w, 200, encodePfList(s.portForwards->list()));
    return {};
  }
  auto body = json::parse(r.body);
  if (!body) return core::httpError(400, "bad body: " + body.error().text);
  auto req = decodePfStart(*body);
  if (!req) return core::httpError(400, "bad body: " + req.error().text);
  if (auto msg = checkPfStart(*req); !msg.empty()) return core::httpError(400, msg);
  // checkPfStart has already refused negative ports, so this is the 0 of a missing or zero
  // localPort. The choice is made here because kubectl's arguments, the ID and the answer all need
  // the actual number.
  if (req->localPort <= 0) {
    auto port = core::freePort();
    if (!port) return core::httpError(500, "no free port: " + port.error().text);
    req->localPort = *port;
  }
  auto e = s.portForwards->start(s.kubeconfigPath(), req->ns, req->pod, req->podPort,
                                 req->localPort);
  // Only the cap's 429 keeps its code; every other start error is answered with 500.
  if (!e) return core::httpError(e.error().code == 429 ? 429 : 500, e.error().text);
  // The answer waits (a few seconds at most) until the local port accepts, so a link the
  // page shows works at once; a forward that ends first (no such pod, port taken) is
  // answered as before and leaves the list, as its watcher removes it.
  const auto proc = (*e)->cmd;
  waitUntilAccepting((*e)->LocalPort, [&] { return !proc || proc->exited(); },
                     std::chrono::seconds(3));
  json::Writer jw;
  (*e)->toJson(jw);
  core::writeJSONRaw(w, 200, jw.str());
  return {};
}

core::Reply handlePortForwardItem(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string id = r.path;
  if (startsWith(id, "/api/portforward/")) id = id.substr(std::string("/api/portforward/").size());
  if (id.empty()) return core::httpError(400, "id required");
  // Checked after the ID, so a request without one gets the 400 whatever its method.
  if (auto refusal = core::refuseMethod(r, {"DELETE"})) return *refusal;
  if (!s.portForwards->stop(id)) return core::httpError(404, "not found");
  json::Object o;
  o["status"] = "stopped";
  o["id"] = id;
  core::writeJSON(w, 200, json::Value(std::move(o)));
  return {};
}

bool waitUntilAccepting(int64_t port, const std::function<bool()>& gone,
                        std::chrono::milliseconds limit) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (true) {
    // Each try gets a new socket, since a socket's state is unspecified after a failed connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
    }
    // Tested after the attempt, so there is at least one try even with a limit of zero. With the
    // handler's 3 seconds and 50 ms pauses, refused connections allow about 60 tries.
    if (gone() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<PfStart> decodePfStart(const json::Value& body) {
  // A JSON null passes as well as an object. Whether required members are present is left to
  // checkPfStart.
  if (!body.isObject() && !body.isNull()) return Error("body must be a JSON object");
  PfStart s;
  if (auto st = json::takeString(body, "namespace", &s.ns); !st) return st.error();
  if (auto st = json::takeString(body, "pod", &s.pod); !st) return st.error();
  if (auto st = json::takeInt(body, "podPort", &s.podPort); !st) return st.error();
  if (auto st = json::takeInt(body, "localPort", &s.localPort); !st) return st.error();
  return s;
}

std::string checkPfStart(const PfStart& s) {
  // A zero or negative podPort gets the "required" text, as if it were missing; 70000 gets the
  // range text below.
  if (s.ns.empty() || s.pod.empty() || s.podPort <= 0) return kPfRequired;
  if (s.podPort > 65535) return "podPort must be between 1 and 65535";
  if (s.localPort < 0 || s.localPort > 65535) {
    return "localPort must be between 1 and 65535, or 0 to pick a free one";
  }
  // The name becomes a kubectl argument, where text shaped like a flag would be read as an option.
  if (core::looksLikeFlag(s.pod)) return core::flagNameError("pod name", s.pod);
  return {};
}

std::string pfId(int64_t unixNanos, int64_t localPort) {
  return "pf-" + std::to_string(unixNanos) + "-" + std::to_string(localPort);
}

std::string localRFC3339(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, or both quotients would carry it. An offset of -12600 seconds
  // gives 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
  off = std::labs(off);
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

std::string encodePfList(std::vector<std::shared_ptr<PfEntry>> entries) {
  // Started has whole seconds, so forwards started within the same second come in no fixed order.
  // The text order matches time while the zone's offset stays the same.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a->Started < b->Started; });
  json::Writer w;
  w.beginArray();
  for (const auto& e : entries) e->toJson(w);
  w.endArray();
  return w.take();
}

}  // namespace bf::pods
