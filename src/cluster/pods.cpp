/*
 * Answers the pod list along two paths. When a live cache serves the request, handlePods has
 * encodePodAnswer write JSON straight from the cached facts, and requests with the same key share
 * one answer. Otherwise it lists from the API, turns each pod into a PodRow as it arrives,
 * overlays Warning events, sorts and encodes. Both paths go through Figures, ownerOf, fillRow and
 * writeRow, which keeps their fields and formats alike. The usage, owner and event maps are looked
 * up by "namespace/name".
 */
#include "cluster/pods.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "cluster/live.h"
#include "cluster/routes.h"
#include "cluster/rows.h"
#include "core/health.h"
#include "core/server.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"

namespace bf::cluster {

namespace {

using core::podKey;

// Kept only when the short line lost something.
std::string fullWhenCut(std::string whole, std::string_view shortLine) {
  return whole == shortLine ? std::string() : whole;
}

// One row as the answer writes it, pointing at where its parts are kept.
struct RowView {
  // These views own nothing: the row, facts, figures and strings they point into must outlive the
  // writeRow call.
  std::string_view namespace_, name, ready, status;
  int32_t restarts = 0;
  std::string_view cpuUsage, memUsage;
  int64_t rawCpu = 0, rawMem = 0;
  std::string_view nodeName, podIP;
  bool isReady = false;
  std::string_view message, age;
  int64_t cpuRequest = 0, cpuLimit = 0, memRequest = 0, memLimit = 0;
  std::string_view ownerKind, ownerName, messageFull;
};

// The container names come apart from the row because the two callers hold them in different
// ranges; an element only has to convert to a string_view.
template <typename Names>
void writeRow(json::Writer& w, const RowView& r, const Names& containers) {
  w.beginObject();
  w.member("namespace", r.namespace_);
  w.member("name", r.name);
  w.member("ready", r.ready);
  w.member("status", r.status);
  w.member("restarts", r.restarts);
  w.member("cpuUsage", r.cpuUsage);
  w.member("memUsage", r.memUsage);
  w.member("rawCpu", r.rawCpu);
  w.member("rawMem", r.rawMem);
  w.member("nodeName", r.nodeName);
  w.member("podIP", r.podIP);
  w.member("isReady", r.isReady);
  w.member("message", r.message);
  w.member("age", r.age);
  w.key("containers").beginArray();
  for (std::string_view c : containers) w.string(c);
  w.endArray();
  w.member("cpuRequest", r.cpuRequest);
  w.member("cpuLimit", r.cpuLimit);
  w.member("memRequest", r.memRequest);
  w.member("memLimit", r.memLimit);
  w.member("ownerKind", r.ownerKind);
  w.member("ownerName", r.ownerName);
  w.member("messageFull", r.messageFull);
  // The page colours the row by this kind; it reads the message only as text.
  w.member("health", core::healthKindName(core::podHealthKind(r.status, r.message, r.isReady)));
  w.endObject();
}

// The parts of a row that do not come from the facts as they are, formatted into
// small buffers so a row costs no allocation.
struct Figures {
  // 24 bytes fit the widest value: two ints of 11 characters with a slash make 23 plus the
  // terminator. The views below point into these buffers, so a copied Figures would still refer to
  // the original's.
  char ready[24], cpu[24], mem[24];
  std::string_view readyText, cpuText, memText;
  int64_t rawCpu = 0, rawMem = 0;

  // keyBuf is the caller's scratch string, overwritten here and again by ownerOf, so its capacity
  // serves pod after pod.
  Figures(const core::PodFacts& f, const UsageByPod& usage, std::string& keyBuf) {
    readyText = print(ready, "%d/%d", f.counts.ready, f.counts.total);
    keyBuf.assign(f.namespace_()).push_back('/');
    keyBuf.append(f.name());
    auto u = usage.find(keyBuf);
    if (u != usage.end()) {
      rawCpu = u->second.cpu.milliValue();
      rawMem = u->second.mem.value();
      cpuText = print(cpu, "%lldm", static_cast<long long>(rawCpu));
      // Whole mebibytes, rounded down: 200000000 bytes print as "190Mi", while rawMem keeps the
      // exact count.
      memText = print(mem, "%lldMi", static_cast<long long>(rawMem / 1048576));
    } else {
      // No usage shows as "-" with raw values of 0, which tells it apart from a measured "0m".
      cpuText = "-";
      memText = "-";
    }
  }

  template <typename... A>
  static std::string_view print(char (&buf)[24], const char* fmt, A... a) {
    const int n = std::snprintf(buf, sizeof buf, fmt, a...);
    // snprintf returns the length it wanted, or a negative value on error. Clamping to 0..23 keeps
    // the view inside the buffer: a wanted length of 30 gives the 23 characters that were written.
    return {buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1))};
  }
};

// The controller, seen through a Job to the Job's own controller when it has one.
std::pair<std::string_view, std::string_view> ownerOf(const core::PodFacts& f,
                                                      const JobOwners& owners,
                                                      std::string& keyBuf) {
  // A pod of Job "backup-1", itself controlled by CronJob "backup", is shown under the CronJob.
  // The views returned point into owners or the facts, not into keyBuf, so reusing keyBuf does not
  // disturb them.
  if (f.ownerKind() == "Job") {
    keyBuf.assign(f.namespace_()).push_back('/');
    keyBuf.append(f.ownerName());
    auto o = owners.find(keyBuf);
    if (o != owners.end()) return {o->second.kind, o->second.name};
  }
  // A Job without a controller, or one missing from the map because the job listing failed, is
  // shown as the owner itself.
  return {f.ownerKind(), f.ownerName()};
}

// The latest Warning event of each pod that has one. Only a strictly later stamp
// replaces: among equal stamps the first listed stays.
template <typename Events, typename Get>
std::unordered_map<std::string, const kube::Event*> latestPodEvents(const Events& events, Get get) {
  // The map points into the events, so they must outlive it. The type is not checked here: callers
  // have to pass Warning events only.
  std::unordered_map<std::string, const kube::Event*> latest;
  for (const auto& item : events) {
    const kube::Event& e = get(item);
    // Objects of other kinds can share a pod's namespace and name, and the key does not hold the
    // kind.
    if (e.involvedObject.kind != "Pod") continue;
    auto [it, inserted] =
        latest.try_emplace(podKey(e.involvedObject.namespace_, e.involvedObject.name), &e);
    if (!inserted && e.lastTimestampNanos > it->second->lastTimestampNanos) it->second = &e;
  }
  return latest;
}

}  // namespace

void PodRow::toJson(json::Writer& w) const {
  RowView v;
  v.namespace_ = namespace_;
  v.name = name;
  v.ready = ready;
  v.status = status;
  v.restarts = restarts;
  v.cpuUsage = cpuUsage;
  v.memUsage = memUsage;
  v.rawCpu = rawCpu;
  v.rawMem = rawMem;
  v.nodeName = nodeName;
  v.podIP = podIP;
  v.isReady = isReady;
  v.message = message;
  v.age = age;
  v.cpuRequest = cpuRequest;
  v.cpuLimit = cpuLimit;
  v.memRequest = memRequest;
  v.memLimit = memLimit;
  v.ownerKind = ownerKind;
  v.ownerName = ownerName;
  v.messageFull = messageFull;
  writeRow(w, v, containers);
}

// Jobs without a controller get no entry, which is what makes ownerOf fall back to the Job.
JobOwners jobOwners(const std::vector<kube::Job>& jobs) {
  JobOwners out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) {
    if (const auto* ref = j.meta.controllerRef()) {
      out[podKey(j.meta.namespace_, j.meta.name)] = OwnerName{ref->kind, ref->name};
    }
  }
  return out;
}

UsageByPod podUsage(const std::vector<kube::PodMetrics>& metrics) {
  return core::usageByPod(metrics);
}

PodRow buildPodRow(const kube::Pod& p, const JobOwners& owners, const UsageByPod& usage,
                   int64_t nowUnixNanos) {
  return buildPodRow(core::podFacts(p), owners, usage, nowUnixNanos);
}

// What a row takes straight from the facts, the figures and the owner: the same for the
// kept row and the row written in place.
template <typename Row>
void fillRow(Row& r, const core::PodFacts& f, const Figures& fig,
             std::pair<std::string_view, std::string_view> owner) {
  // A PodRow copies these strings while a RowView only points at them. Message, full text, age and
  // containers are left to the caller.
  r.namespace_ = f.namespace_();
  r.name = f.name();
  r.ready = fig.readyText;
  r.status = f.phase();
  r.restarts = f.counts.restarts;
  r.cpuUsage = fig.cpuText;
  r.memUsage = fig.memText;
  r.rawCpu = fig.rawCpu;
  r.rawMem = fig.rawMem;
  r.nodeName = f.nodeName();
  r.podIP = f.podIP();
  r.isReady = f.isReady;
  r.cpuRequest = f.requests.cpu;
  r.cpuLimit = f.limits.cpu;
  r.memRequest = f.requests.mem;
  r.memLimit = f.limits.mem;
  r.ownerKind = owner.first;
  r.ownerName = owner.second;
}

PodRow buildPodRow(const core::PodFacts& f, const JobOwners& owners, const UsageByPod& usage,
                   int64_t nowUnixNanos) {
  std::string keyBuf;
  const Figures fig(f, usage, keyBuf);
  // The row must own its text: the overload taking a kube::Pod passes temporary facts that are
  // gone once it returns.
  PodRow row;
  fillRow(row, f, fig, ownerOf(f, owners, keyBuf));
  row.message = f.statusLine();
  row.messageFull = f.statusFull();
  row.age = ageAt(f.created, nowUnixNanos);
  for (std::string_view c : f.containers()) row.containers.emplace_back(c);
  return row;
}

// The whole message has to match: a bare "Pending" gives way to an event, but "Pending: no node"
// stays. An empty message qualifies whatever the pod's status is.
bool needsEventOverlay(std::string_view m) {
  return m.empty() || m == "Failed" || m == "Pending" || m == "Unknown";
}

void applyEventOverlay(std::vector<PodRow>& rows, const std::vector<kube::Event>& events) {
  const auto latest =
      latestPodEvents(events, [](const kube::Event& e) -> const kube::Event& { return e; });
  for (auto& row : rows) {
    if (!needsEventOverlay(row.message)) continue;
    auto it = latest.find(podKey(row.namespace_, row.name));
    // An event without a reason leaves the row's own message standing.
    if (it == latest.end() || it->second->reason.empty()) continue;
    row.message = core::reasonWithMessage(it->second->reason, it->second->message);
    row.messageFull = fullWhenCut(
        core::reasonWithWholeText(it->second->reason, it->second->message), row.message);
  }
}

void sortPodRows(std::vector<PodRow>& rows) { sortByNamespaceAndName(rows); }

std::string encodePodRows(const std::vector<PodRow>& rows) {
  json::Writer w;
  w.reserve(rows.size() * 512 + 2);
  w.beginArray();
  for (const auto& r : rows) r.toJson(w);
  w.endArray();
  return w.take();
}

std::string encodePodAnswer(const std::vector<std::shared_ptr<const core::PodFacts>>& pods,
                            const JobOwners& owners, const UsageByPod& usage,
                            const std::function<LiveEvents()>& events, int64_t nowUnixNanos,
                            size_t sizeHint) {
  // Declared outside the loop because latest points at events that this list keeps alive.
  LiveEvents eventList;
  std::unordered_map<std::string, const kube::Event*> latest;
  bool eventsRead = false;
  // Reused from pod to pod. The row's views point into message and messageFull, so writeRow must
  // run before the next pod overwrites them.
  std::string keyBuf, message, messageFull;

  json::Writer w;
  // The hint gets a sixteenth on top for growth, so 160000 reserves 170000. Without a hint, 512
  // bytes a pod are assumed, plus the two brackets.
  w.reserve(sizeHint != 0 ? sizeHint + sizeHint / 16 : pods.size() * 512 + 2);
  w.beginArray();
  for (const auto& p : pods) {
    const core::PodFacts& f = *p;
    const Figures fig(f, usage, keyBuf);
    const auto [ownerKind, ownerName] = ownerOf(f, owners, keyBuf);
    const std::string age = ageAt(f.created, nowUnixNanos);
    RowView v;
    v.message = f.statusLine();
    v.messageFull = f.statusFull();
    if (needsEventOverlay(v.message)) {
      // A flag, not an emptiness test, marks the read: an empty event list is a valid result and
      // must not be fetched again for each pod.
      if (!eventsRead) {
        eventList = events();
        latest = latestPodEvents(eventList, [](const auto& e) -> const kube::Event& { return *e; });
        eventsRead = true;
      }
      auto it = latest.find(podKey(f.namespace_(), f.name()));
      if (it != latest.end() && !it->second->reason.empty()) {
        message = core::reasonWithMessage(it->second->reason, it->second->message);
        messageFull = fullWhenCut(
            core::reasonWithWholeText(it->second->reason, it->second->message), message);
        v.message = message;
        v.messageFull = messageFull;
      }
    }
    fillRow(v, f, fig, {ownerKind, ownerName});
    v.age = age;
    writeRow(w, v, f.containers());
  }
  w.endArray();
  return w.take();
}

core::Reply handlePods(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  using namespace std::chrono_literals;
  const ScopedContext ctx(r.ctx.withTimeout(15s));
  const core::Clients c = s.clients();

  using core::Watched;
  if (auto live = liveFor(c, w, {Watched::Pods, Watched::Jobs, Watched::Events})) {
    uint64_t usageGeneration = 0;
    auto usage = live->podUsage(ctx, &usageGeneration);
    // Read once, so the second in the key and the ages in the answer come from the same moment.
    const int64_t now = nowUnixNanos();
    // Every page asks the same question: requests that meet ask the cache once. The
    // answer depends on the three lists, the usage fetch and the second (the ages).
    const std::string key = "pods " + std::to_string(live->version(Watched::Pods)) + " " +
                            std::to_string(live->version(Watched::Jobs)) + " " +
                            std::to_string(live->version(Watched::Events)) + " " +
                            std::to_string(usageGeneration) + " " +
                            std::to_string(now / 1000000000LL);
    auto answer = live->sharedAnswer(key, [&](size_t sizeHint) {
      // Used when the usage could not be had: the rows then show "-" and the request still
      // succeeds.
      static const UsageByPod kNone;
      return encodePodAnswer(
          live->pods(), jobOwners(live->jobs()), usage.ok() && *usage ? **usage : kNone,
          [&] { return live->warningEvents(); }, now, sizeHint);
    });
    core::writeJSONRaw(w, 200, *answer);
    return {};
  }

  // The four lists are independent: run the best-effort ones beside the pod list.
  auto jobsF = std::async(std::launch::async, [&] { return c.k8s->listJobs(ctx, ""); });
  // Both tasks use c and ctx by reference. A future from std::async waits for its task when
  // destroyed, so neither task outlives them.
  auto metricsF =
      std::async(std::launch::async, [&] { return c.metrics->listPodMetrics(ctx, ""); });
  // Each pod becomes its row as it is decoded (the decoded objects of a big cluster
  // would be the largest thing this request holds); the rows need the other two lists,
  // taken when the first pod is ready.
  JobOwners owners;
  UsageByPod usage;
  int64_t now = 0;  // ages are of when the answer is made
  bool ready = false;
  auto others = [&] {
    if (ready) return;
    // Set before the futures are read, since get() may be called only once on each.
    ready = true;
    auto jobs = jobsF.get();
    auto metrics = metricsF.get();
    // A failed list costs just its own columns: without jobs the owner stays the Job, without
    // metrics the usage stays "-".
    if (jobs.ok()) owners = jobOwners(*jobs);
    if (metrics.ok()) usage = podUsage(*metrics);
    now = nowUnixNanos();
  };
  std::vector<PodRow> rows;
  bool overlay = false;
  Status listed = c.k8s->eachPod(ctx, "", [&](kube::Pod&& p) {
    others();
    rows.push_back(buildPodRow(p, owners, usage, now));
    // Remembers whether any row needs an event, so that the event list is requested only then.
    overlay = overlay || needsEventOverlay(rows.back().message);
  });
  // With no pods, or a listing that failed before the first one, the callback has not run and the
  // futures are still unread. Otherwise this returns at once.
  others();
  // Rows built before the failure are dropped, so a partial list is not passed off as the whole.
  if (!listed.ok()) return core::httpError(500, listed.error().text);

  if (overlay) {
    const ScopedContext evCtx(ctx.withTimeout(5s));
    auto events = c.k8s->listEvents(evCtx, "", kube::ListOptions{"type=Warning", ""});
    // Events are best effort: if their listing fails, the rows keep the messages they have.
    if (events.ok()) applyEventOverlay(rows, *events);
  }

  // The overlay finds rows by key, not by position, so sorting can wait until the end.
  sortPodRows(rows);
  core::writeJSONRaw(w, 200, encodePodRows(rows));
  return {};
}

}  // namespace bf::cluster
