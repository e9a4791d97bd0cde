// The change feed's side of the API server: watches, paged lists of one snapshot,
// churn over the pods, and the admin paths that steer them.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/api.h"
#include "core/api_util.h"
#include "core/feed.h"
#include "core/table.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/json/writer.h"

namespace bf::kubesim {

namespace {

using Clock = std::chrono::steady_clock;

// How many paged-list snapshots are kept for their continue tokens.
constexpr size_t kMaxSnapshots = 32;

// Accepts digits only, so signs and spaces fail. The limit of 18 digits keeps the value below the
// int64 maximum of about 9.2e18, so strtoll cannot overflow. out is left alone on failure.
// Timeouts, limits and both halves of a continue token go through here too.
bool parseVersion(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  out = std::strtoll(s.c_str(), nullptr, 10);
  return true;
}

// One frame of the watch stream: a JSON object ended by a newline. Both arguments go in unescaped,
// so object must already be valid JSON. The fixed text takes 22 bytes and the longest type used
// here, BOOKMARK, 8 more, which fits the 32 reserved.
std::string eventLine(std::string_view type, std::string_view object) {
  std::string line;
  line.reserve(object.size() + 32);
  line += "{\"type\":\"";
  line += type;
  line += "\",\"object\":";
  line += object;
  line += "}\n";
  return line;
}

// The 410 that travels inside an ERROR event, for a watch whose HTTP status has already been sent
// as 200.
std::string expiredStatus(const std::string& message) {
  json::Writer j;
  j.beginObject();
  j.member("kind", "Status").member("apiVersion", "v1");
  j.key("metadata").beginObject().endObject();
  j.member("status", "Failure").member("message", message);
  j.member("reason", "Expired").member("code", int64_t{410});
  j.endObject();
  return j.take();
}

// The splitmix64 step: the state moves on by a constant and the output is a mix of it. The same
// starting state gives the same sequence.
uint64_t nextRandom(uint64_t& s) {
  s += 0x9e3779b97f4a7c15ULL;
  uint64_t x = s;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// One list frozen at version rv, from which the pages are cut. Once it is in snapshots_ just the
// used time changes, under mu_, so the other fields can be read without the lock.
struct ApiServer::Snapshot {
  int64_t rv = 0;
  std::string scope;  // resource, namespace and selectors the list was made for
  std::vector<EntryPtr> items;
  Clock::time_point used;
};

ApiServer::~ApiServer() {
  {
    // Set under the lock so that churnLoop cannot miss the wake-up between testing the flag and
    // going to sleep. The lock must be released before the join, because the loop needs it to see
    // the flag.
    std::lock_guard lock(churnMu_);
    churnStop_ = true;
  }
  churnCv_.notify_all();
  if (churnThread_.joinable()) churnThread_.join();
}

void ApiServer::setHistoryLimit(size_t changes) { store_.feed().setCapacity(changes); }

// Errors found before writeHeader can still be answered with a status code; after it the stream
// can just carry an ERROR event or end. The handler stays in its loop until the client goes, the
// timeout passes, the feed drops or expires the watch, or a write fails.
void ApiServer::handleWatch(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto sel = selectorsOf(r);
  if (!sel) return writeStatus(w, 400, sel.error().text);
  Feed& feed = store_.feed();
  const std::string from = r.query("resourceVersion");
  const bool bookmarks = r.query("allowWatchBookmarks") == "true";
  // Seconds: 30 unless the client asks, and at most 1800. A value of 0 ends the watch right after
  // the initial events.
  int64_t timeout = 30;
  if (std::string ts = r.query("timeoutSeconds"); !ts.empty()) {
    if (!parseVersion(ts, timeout)) {
      return writeStatus(w, 400, "timeoutSeconds: invalid value " + quoteGo(ts));
    }
    timeout = std::min<int64_t>(timeout, 1800);
  }
  int64_t pos = 0;
  std::vector<EntryPtr> initial;
  // listAt gives the items together with the version they were read at, and the watch goes on from
  // that version. A separate query for the version could lose or repeat a change made in between.
  if (from.empty() || from == "0") {
    // A watch from "now" first sees what exists, as ADDED events.
    std::tie(pos, initial) = store_.listAt(*t.res, t.ns, sel->labels, sel->fields);
  } else {
    if (!parseVersion(from, pos)) {
      return writeStatus(w, 400, "resourceVersion: invalid value " + quoteGo(from));
    }
    int64_t oldest = feed.oldestVersion();
    // A position equal to the oldest version is still accepted. With oldest at 100, version 100
    // works and 99 is answered with "too old resource version: 99 (101)".
    if (pos < oldest) {
      return writeStatus(w, 410,
                         "too old resource version: " + from + " (" + std::to_string(oldest + 1) +
                             ")",
                         "Expired");
    }
  }
  Feed::Watch watch(feed, pos);
  const bool table = wantsTable(r);
  const std::string resKey = t.res->key();
  // A client that asked for tables gets every object as a table of its own with a single row.
  auto render = [&](const EntryPtr& e) {
    return table ? renderTable(*t.res, {e}, store_.resourceVersion()) : e->json;
  };
  // A null entry matches nothing, which covers a change with no previous object. The namespace is
  // compared just for namespaced resources and when the request names one.
  auto matches = [&](const EntryPtr& e) {
    if (!e) return false;
    if (t.res->namespaced && !t.ns.empty() && e->ns != t.ns) return false;
    if (!sel->labels.matches(e->labels)) return false;
    return sel->fields.matches([&](const std::string& p) { return e->field(p); });
  };

  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  for (const auto& e : initial) {
    if (!w.write(eventLine("ADDED", render(e)))) return;
  }
  // The loop below can run for many minutes, so the references to the listed entries are let go
  // first.
  initial.clear();
  if (!w.flush()) return;

  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  // Read once, so a new interval applies to watches opened later.
  const auto every = bookmarkEvery_.load();
  auto nextBookmark = Clock::now() + every;
  while (!r.ctx.done()) {
    auto now = Clock::now();
    if (now >= deadline) return;
    // Waits are cut to 250 ms so that a client that has gone is noticed even when the feed is
    // quiet.
    auto until = std::min(deadline, now + std::chrono::milliseconds(250));
    if (bookmarks) until = std::min(until, nextBookmark);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // The cast cuts fractions of a millisecond, and nextBookmark may have just passed, so the wait
    // can come out as zero or negative. It is raised to 1 ms.
    Feed::Read got = watch.next(resKey, std::max(wait, std::chrono::milliseconds(1)));
    // A dropped watch ends without an ERROR event, so to the client it looks like an ordinary end
    // of stream.
    if (got.dropped) return;
    // The feed no longer holds the changes after this watch's position. The headers are long gone,
    // so the 410 is sent as an event.
    if (got.expired) {
      (void)w.write(eventLine("ERROR", expiredStatus("too old resource version: " +
                                                     std::to_string(watch.position()) + " (" +
                                                     std::to_string(got.last + 1) + ")")));
      w.flush();
      return;
    }
    bool wrote = false;
    for (const auto& c : got.changes) {
      // A change that moves an object into or out of the selection looks to this
      // watch like its creation or deletion.
      const bool inNow = matches(c.obj);
      const bool inBefore = c.type == "MODIFIED" && matches(c.prev);
      std::string_view type;
      // Additions and deletions keep their type if the object matches. For a modification both
      // states count: when a label goes from app=a to app=b, a watch on app=a gets DELETED and one
      // on app=b gets ADDED.
      if (c.type != "MODIFIED") {
        if (!inNow) continue;
        type = c.type;
      } else if (inNow) {
        type = inBefore ? "MODIFIED" : "ADDED";
      } else if (inBefore) {
        type = "DELETED";
      } else {
        continue;
      }
      if (!w.write(eventLine(type, render(c.obj)))) return;
      wrote = true;
    }
    // Comes after the changes of this round are written, because a client may resume from the
    // bookmark's version and would miss what had not been sent yet.
    if (bookmarks && Clock::now() >= nextBookmark) {
      json::Writer j;
      j.beginObject().member("kind", t.res->kind).member("apiVersion", t.res->groupVersion());
      j.key("metadata").beginObject();
      j.member("resourceVersion", std::to_string(watch.position())).endObject().endObject();
      if (!w.write(eventLine("BOOKMARK", j.take()))) return;
      wrote = true;
      nextBookmark = Clock::now() + every;
    }
    // One flush for the whole round rather than one per event.
    if (wrote && !w.flush()) return;
  }
}

// The first request takes a snapshot and later ones cut pages from it, so changes made meanwhile
// do not shift the pages. The token is "id.offset": 5 items with limit 2 under id 7 give "7.2",
// then "7.4", then a last page without a token.
void ApiServer::handlePagedList(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto sel = selectorsOf(r);
  if (!sel) return writeStatus(w, 400, sel.error().text);
  int64_t limit = 0;
  if (std::string l = r.query("limit"); !l.empty() && !parseVersion(l, limit)) {
    return writeStatus(w, 400, "limit: invalid value " + quoteGo(l));
  }
  // Compared when a token comes back, so that it cannot be used with another resource, namespace
  // or selector. The limit is left out, so the page size may change between pages.
  const std::string scope = t.res->key() + "\n" + t.ns + "\n" + r.query("labelSelector") + "\n" +
                            r.query("fieldSelector");
  const std::string cont = r.query("continue");
  std::shared_ptr<Snapshot> snap;
  size_t offset = 0;
  uint64_t id = 0;
  if (cont.empty()) {
    auto [rv, listed] = store_.listAt(*t.res, t.ns, sel->labels, sel->fields);
    auto items = withLoad(*t.res, std::move(listed));
    // A list that fits on one page needs no snapshot.
    if (limit == 0 || items.size() <= static_cast<size_t>(limit)) {
      return sendJson(w, 200, listBody(*t.res, rv, items));
    }
    snap = std::make_shared<Snapshot>(Snapshot{rv, scope, std::move(items), Clock::now()});
    std::lock_guard lock(mu_);
    id = nextSnapshot_++;
    snapshots_[id] = snap;
    while (snapshots_.size() > kMaxSnapshots) {
      // Evicts the snapshot used longest ago. A request still reading it holds its own shared_ptr,
      // so it can finish.
      auto oldest = std::min_element(snapshots_.begin(), snapshots_.end(), [](auto& a, auto& b) {
        return a.second->used < b.second->used;
      });
      snapshots_.erase(oldest);
    }
  } else {
    auto dot = cont.find('.');
    int64_t idNum = 0, off = 0;
    // Both halves must be plain digits; "7", "7." and "7.2.1" are all refused.
    if (dot == std::string::npos || !parseVersion(cont.substr(0, dot), idNum) ||
        !parseVersion(cont.substr(dot + 1), off)) {
      return writeStatus(w, 400, "continue key is not valid: " + quoteGo(cont));
    }
    id = static_cast<uint64_t>(idNum);
    offset = static_cast<size_t>(off);
    {
      std::lock_guard lock(mu_);
      auto it = snapshots_.find(id);
      if (it != snapshots_.end()) {
        snap = it->second;
        // Each page served puts the snapshot back among the most recently used, so a client that
        // keeps paging is less likely to lose it.
        snap->used = Clock::now();
      }
    }
    // A compaction past the snapshot's version ends it, as it does on the API server.
    if (!snap || snap->rv < store_.feed().oldestVersion()) {
      return writeStatus(w, 410,
                         "The provided continue parameter is too old to display a consistent "
                         "list result. You can start a new list without the continue parameter.",
                         "Expired");
    }
    // Holding the offset within the list also keeps the remaining count at the end from going
    // below zero.
    if (snap->scope != scope || offset > snap->items.size()) {
      return writeStatus(w, 400, "continue key does not match the request");
    }
  }
  // Without a limit, a continued request gets all the rest. The sum of offset and count cannot
  // overflow, as the limit has at most 18 digits.
  size_t count = limit == 0 ? snap->items.size() : static_cast<size_t>(limit);
  size_t end = std::min(snap->items.size(), offset + count);
  std::string token;
  if (end < snap->items.size()) {
    token = std::to_string(id) + "." + std::to_string(end);
  } else {
    // The last page frees the snapshot, after which its earlier tokens get a 410 as well. The
    // local snap keeps the items alive for the answer.
    std::lock_guard lock(mu_);
    snapshots_.erase(id);
  }
  sendJson(w, 200,
           listBody(*t.res, snap->rv, snap->items, offset, count, token,
                    static_cast<int64_t>(snap->items.size() - end)));
}

void ApiServer::setChurn(double perSecond) {
  {
    std::lock_guard lock(churnMu_);
    // Negative, infinite and NaN rates all become 0, which pauses the churn.
    churnRate_ = std::isfinite(perSecond) ? std::max(0.0, perSecond) : 0.0;
    // The thread starts with the first positive rate and then stays until the destructor; a rate
    // of 0 leaves it idling.
    if (!churnThread_.joinable() && churnRate_ > 0) {
      churnThread_ = std::thread([this] { churnLoop(); });
    }
  }
  churnCv_.notify_all();
}

// Every 100 ms or so the elapsed time is turned into a number of changes owed. At a rate of 25, a
// tenth of a second gives 2.5: two changes run now and 0.5 is carried over. The cap never falls
// below 1, or rates under one per second could not reach a whole change.
void ApiServer::churnLoop() {
  uint64_t rng = seed_ * 7919 + 17;
  double owed = 0;
  auto last = Clock::now();
  while (true) {
    double rate = 0;
    {
      std::unique_lock lock(churnMu_);
      // The predicate looks at the stop flag alone, so a new rate is picked up when the wait times
      // out.
      churnCv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return churnStop_; });
      if (churnStop_) return;
      rate = churnRate_;
    }
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    if (rate <= 0) {
      // Clears the fraction, so a later restart begins from nothing. last was moved on above, so
      // idle time is not charged either.
      owed = 0;
      continue;
    }
    // At most one second's worth at once, so a stalled thread does not burst.
    owed = std::min(owed + rate * elapsed, std::max(rate, 1.0));
    while (owed >= 1) {
      // Each change under the lock: once setChurn(0) returns, no change is under way.
      std::lock_guard lock(churnMu_);
      // rate is a copy from the start of the round, so the shared values are tested again before
      // each change.
      if (churnStop_ || churnRate_ <= 0) break;
      // churnOnce takes writeMu_ while churnMu_ is held. Code that needs both must lock them in
      // this order or risk a deadlock.
      churnOnce(rng);
      owed -= 1;
    }
  }
}

// Picks a random pod and, with equal odds, clones it, deletes it, restarts a container or flips
// readiness. The early returns change nothing and are not counted.
void ApiServer::churnOnce(uint64_t& rng) {
  static const ResourceInfo* pods = findResource("", "v1", "pods");
  // Held from the listing to the write, so the pod is not replaced in between by another holder of
  // this lock.
  std::lock_guard write(writeMu_);
  auto all = store_.list(*pods, "");
  if (all.empty()) return;
  // A reference into all, which must therefore outlive every use of pick, also after the pod is
  // removed from the store.
  const EntryPtr& pick = all[nextRandom(rng) % all.size()];
  json::Value pod = pick->parse();
  switch (nextRandom(rng) % 4) {
    case 0: {  // a new pod like this one
      json::Object& meta = pod.mutableObject()["metadata"].mutableObject();
      // Replaces the last part of the name: "web-x1" becomes "web-c1" when the serial reaches 1. A
      // name without a dash is kept whole, since rfind then gives npos.
      std::string base = pick->name.substr(0, pick->name.rfind('-'));
      meta["name"] = base + "-c" + std::to_string(++churnSerial_);
      // The uid and version belong to the original pod and must not be carried over to the copy.
      meta.erase("uid");
      meta.erase("resourceVersion");
      std::string now = formatRFC3339(nowUnixNanos() / 1'000'000'000);
      meta["creationTimestamp"] = now;
      json::Object& st = pod.mutableObject()["status"].mutableObject();
      st["startTime"] = now;
      for (auto& cs : st["containerStatuses"].mutableArray()) {
        if (cs.isObject()) cs.mutableObject()["restartCount"] = int64_t{0};
      }
      (void)addObjects({std::move(pod)});
      break;
    }
    case 1:
      store_.remove(*pods, pick->ns, pick->name);
      break;
    case 2: {  // a container restarted
      json::Object& st = pod.mutableObject()["status"].mutableObject();
      auto& list = st["containerStatuses"].mutableArray();
      if (list.empty() || !list[0].isObject()) return;  // nothing runs in it yet
      json::Object& cs = list[0].mutableObject();
      cs["restartCount"] = cs["restartCount"].asInt() + 1;
      store_.put(*pods, std::move(pod));
      break;
    }
    default: {  // readiness flips
      json::Object& st = pod.mutableObject()["status"].mutableObject();
      auto& list = st["containerStatuses"].mutableArray();
      if (list.empty() || !list[0].isObject()) return;
      json::Object& cs = list[0].mutableObject();
      // Flips the first container's flag, which moves a pod with one container between 1/1 and 0/1
      // in the Ready column.
      cs["ready"] = !cs["ready"].asBool();
      store_.put(*pods, std::move(pod));
      break;
    }
  }
  churnChanges_++;
}

// True means the path was one of these and has been answered, errors included; false leaves the
// request to the caller. The comma in the returns sends the answer and then yields true.
bool ApiServer::handleFeedAdmin(http::Request& r, http::ResponseWriter& w) {
  auto answer = [&](int status, json::Object o) {
    sendJson(w, status, json::Value(std::move(o)).dump());
  };
  const std::string& m = r.method;
  Feed& feed = store_.feed();
  if (r.path == "/_sim/compact") {
    if (m != "POST") return answer(405, {{"error", "POST required"}}), true;
    // Watches and continue tokens from before the new oldest version are answered with 410
    // afterwards.
    feed.compact();
    return answer(200, {{"oldestVersion", feed.oldestVersion()}}), true;
  }
  if (r.path == "/_sim/watches") {
    if (m == "DELETE") {
      // Counted before the drop, as the answer reports how many were open.
      size_t open = feed.openWatches();
      feed.dropWatches();
      return answer(200, {{"dropped", static_cast<int64_t>(open)}}), true;
    }
    if (m != "GET") return answer(405, {{"error", "method not allowed"}}), true;
    return answer(200, {{"open", static_cast<int64_t>(feed.openWatches())},
                        {"oldestVersion", feed.oldestVersion()},
                        {"resourceVersion", store_.resourceVersion()}}),
           true;
  }
  if (r.path == "/_sim/churn") {
    if (m == "POST") {
      auto body = json::parseObject(r.body);
      if (!body) return answer(400, {{"error", "bad body: " + body.error().text}}), true;
      const json::Value& rate = (*body)["rate"];
      // setChurn would quietly turn such values into 0, so they are refused here to let the caller
      // know.
      if (!rate.isNumber() || rate.asDouble() < 0 || !std::isfinite(rate.asDouble())) {
        return answer(400, {{"error", "rate must be a number of changes per second, 0 to stop"}}),
               true;
      }
      setChurn(rate.asDouble());
    } else if (m != "GET") {
      return answer(405, {{"error", "method not allowed"}}), true;
    }
    // A successful POST falls through to here and answers with the rate now in force, just like a
    // GET.
    double rate = 0;
    {
      std::lock_guard lock(churnMu_);
      rate = churnRate_;
    }
    return answer(200, {{"rate", rate}, {"changes", churnChanges()}}), true;
  }
  if (r.path == "/_sim/traffic") {
    if (m != "GET") return answer(405, {{"error", "GET required"}}), true;
    json::Object o;
    // The lock guards the map. The counters are loaded one at a time, so a row may mix values from
    // slightly different moments.
    std::lock_guard lock(mu_);
    for (const auto& [p, t] : traffic_) {
      o[p] = json::Object{{"list", t->list.load()},
                          {"watch", t->watch.load()},
                          {"get", t->get.load()},
                          {"other", t->other.load()},
                          {"bytes", t->bytes.load()}};
    }
    return answer(200, std::move(o)), true;
  }
  return false;
}

}  // namespace bf::kubesim
