/*
 * Answers HTTP requests the way a Kubernetes API server does, from objects held in memory. A
 * request enters at handle, which sends admin paths aside, counts the rest, authenticates, applies
 * faults, serves discovery, and otherwise splits the path into a Target for handleResource to pass
 * to a verb's handler. New objects go through addObjects, which completes them before they reach
 * store_. mu_ guards faults, logs, summaries, port targets and counters, while patch, create and
 * update hold writeMu_ from their read of the store to their write.
 */
#include "core/api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>

#include "core/api_util.h"
#include "core/container_metrics.h"
#include "core/feed.h"
#include "core/patch.h"
#include "core/table.h"
#include "core/workloads.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/json/writer.h"

namespace bf::kubesim {

namespace {

// Used by writeStatus when the caller names no reason. Codes outside the list fall into two
// groups: 500 or 502 gives InternalError, while 418 gives Unknown.
std::string reasonFor(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return code >= 500 ? "InternalError" : "Unknown";
  }
}

}  // namespace

void sendJson(http::ResponseWriter& w, int status, std::string body) {
  // The line break is added before the length is taken, so it is part of Content-Length: a body of
  // {} is announced as 3 bytes. Both headers must be set before writeHeader sends them.
  body.push_back('\n');
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}

namespace {

// "pods" or "deployments.apps", as the API server names a resource in messages.
std::string qualified(const ResourceInfo& r) {
  return r.group.empty() ? r.resource : r.resource + "." + r.group;
}

void writeNotFound(http::ResponseWriter& w, const ResourceInfo& r, const std::string& name) {
  // For a Deployment called web the message speaks of deployments.apps, while the details hold the
  // group apps and the plural deployments apart. The details' kind member therefore carries
  // r.resource here and not r.kind.
  writeStatus(w, 404, qualified(r) + " " + quoteGo(name) + " not found", "NotFound", name, r.group,
              r.resource);
}

bool isLoopback(const std::string& remote) {
  return startsWith(remote, "127.") || startsWith(remote, "[::1]") || startsWith(remote, "::1");
}

// Collects the differences of all bytes before deciding, so the time taken does not tell where the
// first mismatch lies. Texts of different length are turned down at once.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Spreads every input bit over the whole word, so that close inputs such as two neighbouring seeds
// give unrelated results. The arithmetic is unsigned and wraps on overflow by definition.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The seed goes into the starting value, so one text hashes differently under different seeds yet
// the same on each run. Bytes are read as unsigned char to keep the result independent of whether
// char is signed. Uids and the made-up disk usage rest on this function, so a change here alters
// them all.
uint64_t hashText(std::string_view s, uint64_t seed) {
  uint64_t h = 1469598103934665603ULL ^ mix(seed);
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return mix(h);
}

}  // namespace

std::string listBody(const ResourceInfo& r, int64_t rv, const std::vector<EntryPtr>& items,
                     size_t from, size_t count, const std::string& continueToken,
                     int64_t remaining) {
  // The window is cut to the list: with 5 items, from 3 and count 10 give items 3 and 4. A from of
  // 7 is pulled back to 5, which leaves an empty items array instead of a read past the end.
  size_t end = std::min(items.size(), from > items.size() ? items.size() : from + count);
  from = std::min(from, end);
  // Adds up the stored texts and a comma for each, so that a long list is built with few or no
  // reallocations. The items are copied in as JSON text and not parsed again.
  size_t total = 160 + continueToken.size();
  for (size_t i = from; i < end; i++) total += items[i]->json.size() + 1;
  std::string out;
  out.reserve(total);
  out += "{\"kind\":";
  json::appendQuoted(out, r.listKind());
  out += ",\"apiVersion\":";
  json::appendQuoted(out, r.groupVersion());
  out += ",\"metadata\":{\"resourceVersion\":\"" + std::to_string(rv) + "\"";
  // An empty token marks a complete list or its last chunk; remaining is then ignored and neither
  // member is written.
  if (!continueToken.empty()) {
    out += ",\"continue\":";
    json::appendQuoted(out, continueToken);
    out += ",\"remainingItemCount\":" + std::to_string(remaining);
  }
  out += "},\"items\":[";
  for (size_t i = from; i < end; i++) {
    if (i > from) out.push_back(',');
    out += items[i]->json;
  }
  out += "]}";
  return out;
}

bool wantsTable(const http::Request& r) {
  // A plain search in the header, so the table form is chosen wherever as=Table stands among the
  // accepted types, whatever their order.
  return r.header("Accept").find("as=Table") != std::string::npos;
}

namespace {

bool isDryRun(const http::Request& r) {
  // Looks at all pairs, so a repeated dryRun parameter counts if one of them says All. The
  // handlers that change objects ask this to leave the store untouched.
  for (const auto& [k, v] : r.queryPairs()) {
    if (k == "dryRun" && v == "All") return true;
  }
  return false;
}

// Quantities come out of the API server as text; a fixture may write `cpu: 2`.
void quantitiesAsText(json::Value& v) {
  // Numbers are turned into text only directly below these keys: limits with cpu 2 becomes "2",
  // while replicas 3 stays a number. std::less<> allows the lookup without first building a
  // std::string from the key.
  static const std::set<std::string, std::less<>> kMaps = {
      "requests", "limits", "capacity", "allocatable", "usage", "hard", "used"};
  if (v.isArray()) {
    for (auto& c : v.mutableArray()) quantitiesAsText(c);
    return;
  }
  if (!v.isObject()) return;
  for (auto& [k, c] : v.mutableObject()) {
    if (kMaps.count(k) && c.isObject()) {
      for (auto& [q, qv] : c.mutableObject()) {
        if (qv.isNumber()) qv = json::Value(scalarText(qv));
      }
    }
    // The walk also goes on below a quantity map, so nested objects and arrays are reached at any
    // depth.
    if (c.isObject() || c.isArray()) quantitiesAsText(c);
  }
}

std::vector<std::string> containerNames(const json::Value& pod) {
  std::vector<std::string> out;
  // Only spec.containers is read, in its own order; handleLog therefore does not accept the name
  // of an init container.
  for (const auto& c : pod["spec"]["containers"].asArray()) out.push_back(c["name"].asString());
  return out;
}

}  // namespace

void writeStatus(http::ResponseWriter& w, int code, const std::string& message,
                 const std::string& reason, const std::string& detailsName,
                 const std::string& detailsGroup, const std::string& detailsKind) {
  json::Writer j;
  j.beginObject();
  j.member("kind", "Status").member("apiVersion", "v1");
  j.key("metadata").beginObject().endObject();
  j.member("status", "Failure").member("message", message);
  // A reason given by the caller wins over the code's usual one. That is how handleCreate answers
  // 409 with AlreadyExists while handleUpdate uses Conflict for the same code.
  j.member("reason", reason.empty() ? reasonFor(code) : reason);
  // A group alone does not open the details object; it takes a name or a kind. A plain 401 thus
  // has no details at all.
  if (!detailsName.empty() || !detailsKind.empty()) {
    j.key("details").beginObject();
    if (!detailsName.empty()) j.member("name", detailsName);
    if (!detailsGroup.empty()) j.member("group", detailsGroup);
    if (!detailsKind.empty()) j.member("kind", detailsKind);
    j.endObject();
  }
  j.member("code", int64_t{code});
  j.endObject();
  sendJson(w, code, j.take());
}

// seed_ and now_ have to be set before the body runs, because addObjects uses them for the
// namespace's uid and creation time.
ApiServer::ApiServer(uint64_t seed, int64_t nowUnix) : seed_(seed), now_(nowUnix) {
  // Every cluster has a default namespace.
  json::Object meta;
  meta["name"] = "default";
  json::Object ns;
  // No apiVersion is given; addObjects finds the kind without it and writes the group version
  // itself.
  ns["kind"] = "Namespace";
  ns["metadata"] = json::Value(std::move(meta));
  (void)addObjects({json::Value(std::move(ns))});
}

std::string ApiServer::makeUid(const std::string& what) const {
  // The same text and seed give the same uid on every run, so restarts with one fixture agree. Two
  // hashes with different seeds supply the digits, which are laid out as a version 4 UUID: the
  // literal 4 is the version, and 0x8000 over 14 bits makes the next group start with 8, 9, a or
  // b. The text has 36 characters, which with its end mark fits the 40-byte buffer.
  uint64_t a = hashText(what, seed_);
  uint64_t b = hashText(what, seed_ + 0x51ed);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

Status ApiServer::addFixture(Fixture fx) {
  // Objects go first: if one of them is refused, no part of the fixture is taken over. The lock is
  // taken only after that.
  auto added = addObjects(std::move(fx.objects));
  if (!added) return added.error();
  std::lock_guard lock(mu_);
  // Summaries and logs replace an earlier value with the same key, whereas faults and port targets
  // are added at the end. Position matters for those two: applyFaults takes the first match and
  // resolvePort the last.
  for (auto& [k, v] : fx.nodeSummaries) summaries_[k] = v;
  for (auto& [k, v] : fx.logs) logs_[k] = std::move(v);
  for (auto& f : fx.faults) faults_.push_back(std::move(f));
  for (auto& t : fx.portForwards) portTargets_.push_back(std::move(t));
  return {};
}

Result<std::vector<EntryPtr>> ApiServer::addObjects(std::vector<json::Value> objs) {
  struct Prepared {
    const ResourceInfo* res;
    json::Value obj;
  };
  // Work is done in passes: each object is checked and completed, then references get their uids,
  // then absent namespaces are added, and only then is anything stored. An error in the third
  // object therefore leaves the first two out of the store as well.
  std::vector<Prepared> batch;
  // kind/namespace/name -> uid, for owner references and event subjects.
  std::map<std::string, std::string> uids;
  auto refKey = [](const std::string& kind, const std::string& ns, const std::string& name) {
    return kind + "/" + ns + "/" + name;
  };
  for (size_t i = 0; i < objs.size(); i++) {
    json::Value& o = objs[i];
    std::string where = "object " + std::to_string(i + 1);
    if (!o.isObject()) return Error(where + ": not a mapping");
    std::string kind = o["kind"].asString();
    std::string apiVersion = o["apiVersion"].asString();
    const ResourceInfo* res = findKind(apiVersion, kind);
    if (!res) {
      return Error(where + ": unknown kind " + quoteGo(kind) +
                   (apiVersion.empty() ? "" : " (apiVersion " + apiVersion + ")"));
    }
    json::Object& top = o.mutableObject();
    // Whatever apiVersion came in, even none, is replaced by the one of the resource that was
    // found.
    top["apiVersion"] = res->groupVersion();
    json::Object& meta = top["metadata"].mutableObject();
    std::string name = meta["name"].asString();
    if (name.empty()) return Error(where + " (" + kind + "): metadata.name is required");
    where = kind + " " + name;
    if (res->namespaced) {
      // A namespaced object without a namespace lands in default; for a cluster-wide kind the
      // member is dropped, so that its key is always built with an empty namespace.
      if (meta["namespace"].asString().empty()) meta["namespace"] = "default";
    } else {
      meta.erase("namespace");
    }
    std::string ns = res->namespaced ? meta["namespace"].asString() : "";
    resolveRelativeTimes(o, now_);
    quantitiesAsText(o);
    // The metadata is fetched again because the two calls above were given the whole object and
    // may have changed what the earlier reference points to.
    json::Object& m = top["metadata"].mutableObject();
    // A uid in the input is kept. A made one depends only on the resource, namespace, name and
    // seed, so an object that is deleted and added again gets the same uid as before.
    if (m["uid"].asString().empty()) m["uid"] = makeUid(res->key() + "/" + ns + "/" + name);
    if (m["creationTimestamp"].asString().empty()) m["creationTimestamp"] = formatRFC3339(now_);
    if (kind == "Namespace" && top["status"].isNull()) {
      json::Object st;
      st["phase"] = "Active";
      top["status"] = json::Value(std::move(st));
    }
    // Recorded for the whole batch before any reference is resolved, so an owner may stand after
    // the objects it owns.
    uids[refKey(kind, ns, name)] = m["uid"].asString();
    batch.push_back({res, std::move(o)});
  }
  auto uidOf = [&](const std::string& kind, const std::string& ns,
                   const std::string& name) -> std::string {
    // The batch comes before the store, since an object being added now is the newer one. An empty
    // result means the owner is unknown, and the reference is then left without a uid.
    auto it = uids.find(refKey(kind, ns, name));
    if (it != uids.end()) return it->second;
    const ResourceInfo* r = findKind("", kind);
    if (!r) return "";
    auto e = store_.get(*r, ns, name);
    return e ? e->parse()["metadata"]["uid"].asString() : "";
  };
  std::set<std::string> namespaces;
  for (auto& p : batch) {
    json::Object& top = p.obj.mutableObject();
    std::string ns = p.obj["metadata"]["namespace"].asString();
    if (p.obj["metadata"].has("ownerReferences")) {
      json::Object& meta = top["metadata"].mutableObject();
      for (auto& ref : meta["ownerReferences"].mutableArray()) {
        // References that already carry a uid are left alone, as are entries that are not objects.
        // The owner is looked for in the namespace of the object that refers to it.
        if (!ref.isObject() || !ref["uid"].asString().empty()) continue;
        std::string uid = uidOf(ref["kind"].asString(), ns, ref["name"].asString());
        if (!uid.empty()) ref.mutableObject()["uid"] = uid;
      }
    }
    if (p.obj["kind"].asString() == "Event" && p.obj["involvedObject"].isObject() &&
        p.obj["involvedObject"]["uid"].asString().empty()) {
      const json::Value& io = p.obj["involvedObject"];
      // Unlike an owner, the subject is looked up in the namespace written in involvedObject, not
      // in the event's own.
      std::string uid =
          uidOf(io["kind"].asString(), io["namespace"].asString(), io["name"].asString());
      if (!uid.empty()) top["involvedObject"].mutableObject()["uid"] = uid;
    }
    if (p.res->namespaced) namespaces.insert(ns);
  }
  const ResourceInfo* nsRes = findResource("", "v1", "namespaces");
  // Every namespace used by the batch must exist afterwards. The set holds each name once, and a
  // namespace that comes with the batch or is already stored is not overwritten.
  for (const auto& ns : namespaces) {
    if (uids.count(refKey("Namespace", "", ns)) || store_.get(*nsRes, "", ns)) continue;
    json::Object meta;
    meta["name"] = ns;
    meta["uid"] = makeUid("/namespaces//" + ns);
    meta["creationTimestamp"] = formatRFC3339(now_);
    json::Object labels;
    labels["kubernetes.io/metadata.name"] = ns;
    meta["labels"] = json::Value(std::move(labels));
    json::Object st;
    st["phase"] = "Active";
    json::Object o;
    o["apiVersion"] = "v1";
    o["kind"] = "Namespace";
    o["metadata"] = json::Value(std::move(meta));
    o["status"] = json::Value(std::move(st));
    batch.push_back({nsRes, json::Value(std::move(o))});
  }
  std::vector<EntryPtr> out;
  out.reserve(batch.size());
  // Stored in batch order, so the result starts with the caller's objects in the order given and
  // ends with the namespaces made above. handleCreate relies on this when it answers with the
  // first entry.
  for (auto& p : batch) out.push_back(store_.put(*p.res, std::move(p.obj)));
  return out;
}

void ApiServer::addFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void ApiServer::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void ApiServer::setNodeSummary(const std::string& node, NodeSummary s) {
  std::lock_guard lock(mu_);
  summaries_[node] = s;
}

bool ApiServer::authenticated(const http::Request& r) const {
  // A client certificate's common name is enough, without a look at the token. With an empty
  // token_ no Bearer header is accepted, not even an empty one; the 7 is the length of "Bearer "
  // with its blank.
  if (!r.peerCommonName.empty()) return true;
  std::string auth = r.header("Authorization");
  if (token_.empty() || !startsWith(auth, "Bearer ")) return false;
  return constantTimeEquals(trimSpace(std::string_view(auth).substr(7)), token_);
}

bool ApiServer::applyFaults(http::Request& r, http::ResponseWriter& w) {
  // The fault is copied out so that mu_ is free during the delay; otherwise one slow fault would
  // hold up other requests. The first match in the order of adding wins.
  std::optional<Fault> hit;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : faults_) {
      if (f.matches(r.method, r.path)) {
        hit = f;
        break;
      }
    }
  }
  if (!hit) return false;
  // True tells handle that the request is finished and nothing more may be written. That holds for
  // a client that left during the delay as well as for an answered fault.
  if (hit->delayMs > 0 && r.ctx.waitFor(std::chrono::milliseconds(hit->delayMs))) {
    return true;  // the client gave up while we waited
  }
  // A status of 0 means delay only: after the wait the request is handled as usual.
  if (hit->status == 0) return false;
  writeStatus(w, hit->status, hit->message.empty() ? "injected fault" : hit->message);
  return true;
}

namespace {

// Passes everything through and counts the body bytes as they are sent.
class CountingWriter : public http::ResponseWriter {
 public:
  CountingWriter(http::ResponseWriter& w, std::atomic<int64_t>& bytes) : w_(w), bytes_(bytes) {}
  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override { w_.writeHeader(status); }
  bool write(std::string_view data) override {
    // Added before the write, so the bytes count even when the write fails.
    bytes_ += static_cast<int64_t>(data.size());
    return w_.write(data);
  }
  bool flush() override { return w_.flush(); }
  bool headerWritten() const override { return w_.headerWritten(); }
  Result<std::shared_ptr<http::WebSocket>> upgradeWebSocket(std::string_view p) override {
    // The socket comes straight from the inner writer, so what is later sent on it does not pass
    // through write above and is not counted.
    return w_.upgradeWebSocket(p);
  }

 private:
  http::ResponseWriter& w_;
  std::atomic<int64_t>& bytes_;
};

// A GET of a collection is a LIST (or a WATCH); of anything else a GET.
bool isCollectionPath(const std::string& path) {
  auto pieces = split(std::string_view(path).substr(path.empty() ? 0 : 1), "/");
  while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  size_t rest = 0;
  if (pieces.size() >= 2 && pieces[0] == "api") {
    rest = 2;
  } else if (pieces.size() >= 3 && pieces[0] == "apis") {
    rest = 3;
  } else {
    return false;
  }
  size_t n = pieces.size() - rest;
  // One piece left is a resource name, as in /api/v1/pods; three are a namespaced collection, as
  // in /api/v1/namespaces/shop/pods. With two, as in /api/v1/namespaces/shop, the path names a
  // single object. rest never exceeds the number of pieces, so n cannot wrap below zero.
  return n == 1 || (n == 3 && pieces[rest] == "namespaces");
}

}  // namespace

std::shared_ptr<ApiServer::Traffic> ApiServer::trafficFor(const std::string& path) {
  std::lock_guard lock(mu_);
  // The entry is made on first use. The caller gets shared ownership and updates the atomic
  // counters without mu_; the extra reference also tells the reset in handleAdmin that a request
  // is still running.
  auto& t = traffic_[path];
  if (!t) t = std::make_shared<Traffic>();
  return t;
}

void ApiServer::handle(http::Request& r, http::ResponseWriter& out) {
  // Admin paths leave before counting, authentication and faults, so they do not show up in the
  // counters and still work while a fault matches everything else.
  if (startsWith(r.path, "/_sim/")) {
    handleAdmin(r, out);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Counted under the path as sent, before trailing slashes are cut, and before authentication,
    // so a request answered with 401 counts too.
    requestCounts_[r.path]++;
  }
  auto traffic = trafficFor(r.path);
  if (r.method != "GET") {
    traffic->other++;
  } else if (!isCollectionPath(r.path)) {
    traffic->get++;
  } else if (r.query("watch") == "true" || r.query("watch") == "1") {
    traffic->watch++;
  } else {
    traffic->list++;
  }
  // traffic stays in scope for the whole call, which keeps the counter alive that the writer
  // refers to, also during a long watch. Error answers pass through this writer and are counted.
  CountingWriter w(out, traffic->bytes);
  if (!authenticated(r)) {
    writeStatus(w, 401, "Unauthorized");
    return;
  }
  // Comes after authentication, so a request without credentials gets its 401 and never sees the
  // fault.
  if (applyFaults(r, w)) return;

  std::string path = r.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/version") {
    json::Writer j;
    j.beginObject()
        .member("major", "1")
        .member("minor", "32")
        .member("gitVersion", "v1.32.0")
        .member("gitCommit", "0000000000000000000000000000000000000000")
        .member("gitTreeState", "clean")
        .member("buildDate", "2024-12-11T00:00:00Z")
        .member("goVersion", "go1.23.3")
        .member("compiler", "gc")
        .member("platform", "linux/amd64")
        .endObject();
    sendJson(w, 200, j.take());
    return;
  }
  // Health checks sit behind authentication and faults as well; a fault that matches /healthz
  // makes the server look ill.
  if (path == "/healthz" || path == "/livez" || path == "/readyz") {
    http::writeText(w, 200, "ok");
    return;
  }
  if (path == "/api") {
    json::Writer j;
    j.beginObject().member("kind", "APIVersions");
    j.key("versions").beginArray().string("v1").endArray();
    j.key("serverAddressByClientCIDRs").beginArray().beginObject();
    j.member("clientCIDR", "0.0.0.0/0").member("serverAddress", address_);
    j.endObject().endArray().endObject();
    sendJson(w, 200, j.take());
    return;
  }
  // Splits at the slash: apps/v1 gives the name apps and the version v1, which is also named as
  // the preferred one.
  auto writeGroup = [](json::Writer& j, const std::string& gv) {
    auto slash = gv.find('/');
    j.beginObject().member("name", gv.substr(0, slash));
    j.key("versions").beginArray().beginObject();
    j.member("groupVersion", gv).member("version", gv.substr(slash + 1));
    j.endObject().endArray();
    j.key("preferredVersion").beginObject();
    j.member("groupVersion", gv).member("version", gv.substr(slash + 1));
    j.endObject().endObject();
  };
  if (path == "/apis") {
    json::Writer j;
    j.beginObject().member("kind", "APIGroupList").member("apiVersion", "v1");
    j.key("groups").beginArray();
    for (const auto& gv : servedGroupVersions()) writeGroup(j, gv);
    j.endArray().endObject();
    sendJson(w, 200, j.take());
    return;
  }
  auto pieces = split(std::string_view(path).substr(1), "/");
  // Discovery of one group ("/apis/apps") and of one group version's resources.
  if (pieces.size() == 2 && pieces[0] == "apis") {
    for (const auto& gv : servedGroupVersions()) {
      if (gv.substr(0, gv.find('/')) != pieces[1]) continue;
      json::Writer j;
      writeGroup(j, gv);
      std::string body = j.take();
      // APIGroup carries kind and apiVersion in front of the group's own members.
      body = "{\"kind\":\"APIGroup\",\"apiVersion\":\"v1\"," + body.substr(1);
      sendJson(w, 200, body);
      return;
    }
    writeStatus(w, 404, "the server could not find the requested resource", "NotFound");
    return;
  }
  std::string group, version;
  // The number of leading pieces that name the API, 2 for /api/v1 and 3 for /apis/apps/v1. What
  // follows names the resource; the core group is the empty string.
  size_t rest = 0;
  if (pieces.size() >= 2 && pieces[0] == "api" && pieces[1] == "v1") {
    version = "v1";
    rest = 2;
  } else if (pieces.size() >= 3 && pieces[0] == "apis") {
    group = pieces[1];
    version = pieces[2];
    rest = 3;
  } else {
    writeStatus(w, 404, "the server could not find the requested resource", "NotFound");
    return;
  }
  if (pieces.size() == rest) {
    // The list is built first and sent only if a resource was found. An unknown group version thus
    // gets a clean 404, as nothing has been written yet.
    bool any = false;
    json::Writer j;
    j.beginObject().member("kind", "APIResourceList").member("apiVersion", "v1");
    j.member("groupVersion", group.empty() ? version : group + "/" + version);
    j.key("resources").beginArray();
    for (const auto& res : allResources()) {
      if (res.group != group || res.version != version) continue;
      any = true;
      j.beginObject().member("name", res.resource).member("singularName", res.singular);
      j.member("namespaced", res.namespaced).member("kind", res.kind);
      j.key("verbs").stringList(res.verbs);
      if (!res.shortNames.empty()) j.key("shortNames").stringList(res.shortNames);
      if (!res.categories.empty()) j.key("categories").stringList(res.categories);
      j.endObject();
      // The pod's subresources have no entry of their own in allResources, so they are added right
      // behind it. Clients read from here that a log is fetched with get while exec and
      // portforward need create.
      if (res.kind == "Pod") {
        for (const char* sub : {"pods/exec", "pods/log", "pods/portforward"}) {
          std::string kind = std::string(sub) == "pods/log"    ? "Pod"
                             : std::string(sub) == "pods/exec" ? "PodExecOptions"
                                                               : "PodPortForwardOptions";
          j.beginObject().member("name", sub).member("singularName", "");
          j.member("namespaced", true).member("kind", kind);
          j.key("verbs").stringList({std::string(sub) == "pods/log" ? "get" : "create"});
          j.endObject();
        }
      }
    }
    j.endArray().endObject();
    if (!any) {
      writeStatus(w, 404, "the server could not find the requested resource", "NotFound");
      return;
    }
    sendJson(w, 200, j.take());
    return;
  }
  Target t;
  std::vector<std::string> segs(pieces.begin() + static_cast<ptrdiff_t>(rest), pieces.end());
  // segs has at least one piece here, since a bare group version was answered above.
  // namespaces/shop/pods/web/log gives the namespace shop, the resource pods, the name web and the
  // subresource log. namespaces/shop has only two pieces, so it stays the object shop of the
  // resource namespaces.
  size_t resAt = 0;
  if (segs.size() >= 3 && segs[0] == "namespaces") {
    t.ns = segs[1];
    resAt = 2;
  }
  t.res = findResource(group, version, segs[resAt]);
  // A cluster-wide resource below a namespace is an unknown path, not an empty list.
  if (!t.res || (!t.ns.empty() && !t.res->namespaced)) {
    writeStatus(w, 404, "the server could not find the requested resource", "NotFound");
    return;
  }
  if (segs.size() > resAt + 1) t.name = segs[resAt + 1];
  for (size_t i = resAt + 2; i < segs.size(); i++) t.sub.push_back(segs[i]);
  handleResource(r, w, t);
}

void ApiServer::handleResource(http::Request& r, http::ResponseWriter& w, const Target& t) {
  const ResourceInfo& res = *t.res;
  // Writing methods are checked against the verbs of the resource, the same list that discovery
  // shows, so the two cannot drift apart. GET is served without this check.
  auto allowed = [&](const std::string& verb) {
    return std::find(res.verbs.begin(), res.verbs.end(), verb) != res.verbs.end();
  };
  auto notAllowed = [&] {
    writeStatus(w, 405, "the server does not allow this method on the requested resource",
                "MethodNotAllowed");
  };
  if (!t.sub.empty()) {
    // Subresources are handled before the method is looked at for the object itself, so a DELETE
    // on a pod's log can never reach handleDelete. Paths that match none of these forms get 404.
    const std::string& sub = t.sub[0];
    if (res.kind == "Pod" && sub == "log" && t.sub.size() == 1) {
      if (r.method != "GET") return notAllowed();
      return handleLog(r, w, t);
    }
    if (res.kind == "Pod" && sub == "exec" && t.sub.size() == 1) return handleExec(r, w, t);
    if (res.kind == "Pod" && sub == "portforward" && t.sub.size() == 1) {
      return handlePortForward(r, w, t);
    }
    if (res.kind == "Node" && t.sub.size() == 3 && sub == "proxy" && t.sub[1] == "stats" &&
        t.sub[2] == "summary") {
      if (r.method != "GET") return notAllowed();
      return handleNodeSummary(r, w, t);
    }
    writeStatus(w, 404, "the server could not find the requested resource", "NotFound");
    return;
  }
  const std::string& m = r.method;
  if (t.name.empty()) {
    if (m == "GET") {
      std::string watch = r.query("watch");
      if (watch == "true" || watch == "1") return handleWatch(r, w, t);
      return handleList(r, w, t);
    }
    if (m == "DELETE" && allowed("deletecollection")) {
      // Deleting a collection needs a namespace when the resource has one; a DELETE on
      // /api/v1/pods is refused instead of emptying all namespaces.
      if (res.namespaced && t.ns.empty()) return notAllowed();
      return handleDeleteCollection(r, w, t);
    }
    if (m == "POST" && allowed("create")) return handleCreate(r, w, t);
    return notAllowed();
  }
  // A single namespaced object can only be reached through its namespace: /api/v1/pods/web names
  // no object.
  if (res.namespaced && t.ns.empty()) {
    writeStatus(w, 404, "the server could not find the requested resource", "NotFound");
    return;
  }
  if (m == "GET") return handleGet(r, w, t);
  if (m == "DELETE" && allowed("delete")) return handleDelete(r, w, t);
  if (m == "PATCH" && allowed("patch")) return handlePatch(r, w, t);
  if (m == "PUT" && allowed("update")) return handleUpdate(r, w, t);
  notAllowed();
}

Result<Selectors> selectorsOf(const http::Request& r) {
  Selectors s;
  // Labels are parsed before fields, so when both are bad the answer speaks of the labels. Callers
  // turn the error into a 400.
  auto l = LabelSelector::parse(r.query("labelSelector"));
  if (!l) return l.error();
  auto f = FieldSelector::parse(r.query("fieldSelector"));
  if (!f) return f.error();
  s.labels = std::move(*l);
  s.fields = std::move(*f);
  return s;
}

void ApiServer::handleList(http::Request& r, http::ResponseWriter& w, const Target& t) {
  // Parsed before the choice of the form of the list, so a bad selector gets the same 400 with and
  // without paging.
  auto sel = selectorsOf(r);
  if (!sel) return writeStatus(w, 400, sel.error().text);
  // Tables (kubectl) stay whole: their chunks would need continue tokens of their own.
  if (!wantsTable(r) && (!r.query("limit").empty() || !r.query("continue").empty())) {
    return handlePagedList(r, w, t);
  }
  // The version and the items come from one call, so the list carries the version it was read at
  // and a client can start its watch from there.
  auto [rv, items] = store_.listAt(*t.res, t.ns, sel->labels, sel->fields);
  if (wantsTable(r)) return sendJson(w, 200, renderTable(*t.res, items, rv));
  sendJson(w, 200, listBody(*t.res, rv, withLoad(*t.res, std::move(items))));
}

void ApiServer::handleGet(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto e = store_.get(*t.res, t.ns, t.name);
  if (!e) return writeNotFound(w, *t.res, t.name);
  if (wantsTable(r)) return sendJson(w, 200, renderTable(*t.res, {e}, store_.resourceVersion()));
  // withLoad works on lists, so the single entry goes in as a list of one and is taken out again.
  sendJson(w, 200, withLoad(*t.res, {e})[0]->json);
}

std::vector<EntryPtr> ApiServer::withLoad(const ResourceInfo& res,
                                          std::vector<EntryPtr> items) const {
  if (res.kind != "PodMetrics" || !load_.any()) return items;
  // Uses the running clock and not now_, because handlePortForward records the load with the same
  // clock.
  const int64_t nowMs = nowUnixNanos() / 1'000'000;
  for (auto& e : items) {
    const int64_t extra = load_.extraMilli(e->ns, e->name, nowMs);
    if (extra <= 0) continue;
    // The entry is shared with the store, so the higher CPU figure goes into a copy that lives
    // only for this answer. Changing the original would add the load again on each read.
    auto copy = std::make_shared<Entry>(*e);
    copy->json = withExtraCpu(e->parse(), extra).dump();
    e = std::move(copy);
  }
  return items;
}

void ApiServer::handleDelete(http::Request& r, http::ResponseWriter& w, const Target& t) {
  // Gone at once: no grace period, no finalizers, no garbage collection of dependents.
  EntryPtr e = isDryRun(r) ? store_.get(*t.res, t.ns, t.name) : store_.remove(*t.res, t.ns, t.name);
  // A dry run looks the object up where a real one takes it out, so both give the same 404 and the
  // same body, the object as it last was.
  if (!e) return writeNotFound(w, *t.res, t.name);
  sendJson(w, 200, e->json);
}

void ApiServer::handleDeleteCollection(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto sel = selectorsOf(r);
  if (!sel) return writeStatus(w, 400, sel.error().text);
  // Both branches use the same selectors and return the matching entries; a dry run therefore
  // shows exactly what would go.
  auto gone = isDryRun(r) ? store_.list(*t.res, t.ns, sel->labels, sel->fields)
                          : store_.removeMatching(*t.res, t.ns, sel->labels, sel->fields);
  sendJson(w, 200, listBody(*t.res, store_.resourceVersion(), gone));
}

void ApiServer::handlePatch(http::Request& r, http::ResponseWriter& w, const Target& t) {
  // Parameters after a semicolon are cut off, so application/merge-patch+json; charset=utf-8 is
  // accepted. Without a semicolon find returns npos and the whole value is kept.
  std::string ct =
      toLower(trimSpace(r.header("Content-Type").substr(0, r.header("Content-Type").find(';'))));
  bool strategic = ct == "application/strategic-merge-patch+json";
  if (!strategic && ct != "application/merge-patch+json") {
    return writeStatus(
        w, 415,
        "the body of the request was in an unknown format - accepted media types include: "
        "application/merge-patch+json, application/strategic-merge-patch+json",
        "UnsupportedMediaType");
  }
  auto patch = json::parse(r.body);
  if (!patch) return writeStatus(w, 400, "error decoding patch: " + patch.error().text);
  // Held until the result is stored. Otherwise two patches could start from the same object, and
  // the later one would wipe out the change of the first.
  std::lock_guard write(writeMu_);
  auto e = store_.get(*t.res, t.ns, t.name);
  if (!e) return writeNotFound(w, *t.res, t.name);
  json::Value orig = e->parse();
  auto out = strategic ? applyStrategicMergePatch(orig, *patch) : applyMergePatch(orig, *patch);
  if (!out) return writeStatus(w, 400, out.error().text);
  json::Value& obj = *out;
  if (!obj.isObject()) return writeStatus(w, 422, "the patched object is not an object", "Invalid");
  // Identity is the server's: a patch cannot rename or re-home an object.
  json::Object& meta = obj.mutableObject()["metadata"].mutableObject();
  // Each field is put back to the stored value, and one that the stored object lacks is removed,
  // so a patch can neither change nor introduce it.
  for (const char* k : {"name", "namespace", "uid", "creationTimestamp", "resourceVersion"}) {
    if (orig["metadata"].has(k)) {
      meta[k] = orig["metadata"][k];
    } else {
      meta.erase(k);
    }
  }
  obj.mutableObject()["kind"] = orig["kind"];
  obj.mutableObject()["apiVersion"] = orig["apiVersion"];
  // The generation counts changes of the spec: at 3, a new replica count makes it 4, while a patch
  // of labels leaves it alone. The dumped texts are compared.
  if (obj["spec"].dump() != orig["spec"].dump()) {
    meta["generation"] = orig["metadata"]["generation"].asInt() + 1;
  }
  // Checked before the dry run returns, so a dry run reports the same problem as the real request.
  if (auto bad = resourceLimitProblem(*t.res, obj)) {
    return writeStatus(w, 422, *bad, "Invalid", t.name, t.res->group, t.res->kind);
  }
  if (isDryRun(r)) return sendJson(w, 200, obj.dump());
  storeAndRoll(*t.res, orig, std::move(obj), w);
}

void ApiServer::handleCreate(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto body = json::parseObject(r.body);
  if (!body) return writeStatus(w, 400, "error decoding body: " + body.error().text);
  json::Value obj = std::move(*body);
  json::Object& top = obj.mutableObject();
  // A body may leave out its kind, as the URL already names the resource; a different kind is
  // refused below.
  if (top["kind"].asString().empty()) top["kind"] = t.res->kind;
  if (top["kind"].asString() != t.res->kind) {
    return writeStatus(
        w, 400,
        "the kind " + quoteGo(top["kind"].asString()) + " does not match " + t.res->resource);
  }
  // addObjects then finds the resource by its kind alone and writes the fitting apiVersion.
  top.erase("apiVersion");
  json::Object& meta = top["metadata"].mutableObject();
  if (t.res->namespaced) {
    std::string ns = meta["namespace"].asString();
    // The body may leave out its namespace but not contradict the URL: shop in the body and test
    // in the path is a 400.
    if (!ns.empty() && ns != t.ns) {
      return writeStatus(
          w, 400,
          "the namespace of the provided object does not match the namespace sent on the request");
    }
    meta["namespace"] = t.ns.empty() ? std::string("default") : t.ns;
  }
  // Held from here so that no other create, patch or update comes between the check for an
  // existing name and the storing.
  std::lock_guard write(writeMu_);
  std::string name = meta["name"].asString();
  if (name.empty() && !meta["generateName"].asString().empty()) {
    // Appends the first five hexadecimal digits of a uid to the prefix, so job- becomes a name of
    // nine characters. The store's version is hashed along with the body, so that a repeated
    // identical request gets another name once the store has moved on.
    name = meta["generateName"].asString() +
           makeUid(std::to_string(store_.resourceVersion()) + obj.dump()).substr(0, 5);
    meta["name"] = name;
  }
  if (name.empty())
    return writeStatus(w, 422, "metadata.name: Required value: name or generateName is required",
                       "Invalid");
  if (store_.get(*t.res, t.ns, name)) {
    return writeStatus(w, 409, qualified(*t.res) + " " + quoteGo(name) + " already exists",
                       "AlreadyExists", name, t.res->group, t.res->resource);
  }
  if (isDryRun(r)) return sendJson(w, 201, obj.dump());
  auto added = addObjects({std::move(obj)});
  if (!added) return writeStatus(w, 400, added.error().text);
  // The list may also hold a namespace made for this object, but the object itself comes first.
  sendJson(w, 201, added->front()->json);
}

void ApiServer::handleUpdate(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto body = json::parseObject(r.body);
  if (!body) return writeStatus(w, 400, "error decoding body: " + body.error().text);
  std::lock_guard write(writeMu_);
  auto e = store_.get(*t.res, t.ns, t.name);
  if (!e) return writeNotFound(w, *t.res, t.name);
  json::Value orig = e->parse();
  json::Value obj = std::move(*body);
  if (obj["metadata"]["name"].asString() != t.name) {
    return writeStatus(w, 400,
                       "the name of the object (" + obj["metadata"]["name"].asString() +
                           ") does not match the name on the URL (" + t.name + ")");
  }
  // The version is optional. If the client sends one it must be the stored one: an object read at
  // version 12 and changed to 13 by someone else gets a 409. Without it the update goes ahead
  // whatever has happened since the read.
  std::string rv = obj["metadata"]["resourceVersion"].asString();
  if (!rv.empty() && rv != orig["metadata"]["resourceVersion"].asString()) {
    return writeStatus(w, 409,
                       "Operation cannot be fulfilled on " + qualified(*t.res) + " " +
                           quoteGo(t.name) +
                           ": the object has been modified; please apply your changes to the "
                           "latest version and try again",
                       "Conflict", t.name, t.res->group, t.res->resource);
  }
  json::Object& meta = obj.mutableObject()["metadata"].mutableObject();
  for (const char* k : {"namespace", "uid", "creationTimestamp"}) meta[k] = orig["metadata"][k];
  // The loop above has just set namespace from a stored object that has none, so for cluster-wide
  // kinds the member is taken away again.
  if (!t.res->namespaced) meta.erase("namespace");
  if (obj["spec"].dump() != orig["spec"].dump()) {
    meta["generation"] = orig["metadata"]["generation"].asInt() + 1;
  }
  obj.mutableObject()["kind"] = orig["kind"];
  obj.mutableObject()["apiVersion"] = orig["apiVersion"];
  // The same check as for a patch, and again ahead of the dry run, so both ways of changing an
  // object obey one rule.
  if (auto bad = resourceLimitProblem(*t.res, obj)) {
    return writeStatus(w, 422, *bad, "Invalid", t.name, t.res->group, t.res->kind);
  }
  if (isDryRun(r)) return sendJson(w, 200, obj.dump());
  storeAndRoll(*t.res, orig, std::move(obj), w);
}

// Stores a changed object and answers it; a Deployment whose pod template changed rolls
// its pods as its controller would (the caller holds writeMu_).
void ApiServer::storeAndRoll(const ResourceInfo& res, const json::Value& orig, json::Value obj,
                             http::ResponseWriter& w) {
  EntryPtr stored = store_.put(res, std::move(obj));
  // Both states are passed in because the decision rests on their difference; the time is the
  // running clock, not now_. The returned objects go through addObjects, which gives them their
  // uids and fills in their owner references.
  auto rollout = rollDeployment(store_, orig, stored->parse(), std::time(nullptr));
  if (!rollout.empty()) {
    if (auto added = addObjects(std::move(rollout)); !added) {
      return writeStatus(w, 500, "rollout: " + added.error().text);
    }
  }
  sendJson(w, 200, stored->json);
}

void ApiServer::handleLog(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto e = store_.get(*t.res, t.ns, t.name);
  if (!e) return writeNotFound(w, *t.res, t.name);
  json::Value pod = e->parse();
  auto names = containerNames(pod);
  std::string container = r.query("container");
  if (container.empty()) {
    // The container may be left out only if the pod has exactly one, which also makes the front()
    // below valid. With none or several the answer lists the names.
    if (names.size() != 1) {
      return writeStatus(w, 400,
                         "a container name must be specified for pod " + t.name +
                             ", choose one of: [" + join(names, " ") + "]");
    }
    container = names.front();
  } else if (std::find(names.begin(), names.end(), container) == names.end()) {
    return writeStatus(w, 400, "container " + container + " is not valid for pod " + t.name);
  }
  std::string text;
  bool found = false;
  // The log of the container before its last restart lives under ".../previous".
  const bool previous = r.query("previous") == "true";
  {
    std::lock_guard lock(mu_);
    // Keys have the form namespace/pod/container, for example shop/web/app, or
    // shop/web/app/previous. The text is copied so that the work below runs without the lock.
    auto it = logs_.find(t.ns + "/" + t.name + "/" + container + (previous ? "/previous" : ""));
    if (it != logs_.end()) {
      text = it->second;
      found = true;
    }
  }
  if (!found && previous) {
    return writeStatus(w, 400,
                       "previous terminated container " + quoteGo(container) + " in pod " +
                           quoteGo(t.name) + " not found");
  }
  // A container without a stored log gets four made-up lines, so that a log view is never blank.
  // They use the pod's own start time, or its creation time if it has not started, and so stay the
  // same between calls. A previous log is not invented but answered with 400 above.
  if (!found) {
    std::string started = pod["status"]["startTime"].asString();
    if (started.empty()) started = pod["metadata"]["creationTimestamp"].asString();
    text = started + " INFO container " + container + " of pod " + t.ns + "/" + t.name +
           " starting\n" + started + " INFO configuration loaded\n" + started +
           " INFO listening on :8080\n" + started + " INFO ready\n";
  }
  // The options are applied in a fixed order: first the last lines, then the timestamps, then the
  // byte limit. The limit thus includes the timestamps.
  std::string tail = r.query("tailLines");
  if (!tail.empty()) {
    char* end = nullptr;
    long long n = std::strtoll(tail.c_str(), &end, 10);
    // A value such as 5x stops the conversion before the end of the text and is refused, as is a
    // negative number.
    if (*end != '\0' || n < 0)
      return writeStatus(w, 400, "tailLines: invalid value " + quoteGo(tail));
    // Keep the last n lines; a final line break does not start another line.
    size_t pos = text.size();
    if (pos > 0 && text.back() == '\n') pos--;
    long long seen = 0;
    size_t cut = 0;
    // Walks backwards and counts line breaks. For a, b and c on three lines and n = 2 the search
    // starts at 5, meets breaks at 3 and 1, and cuts at 2, which leaves b and c. With fewer than n
    // lines cut stays 0 and the whole text is kept.
    while (pos > 0) {
      if (text[pos - 1] == '\n' && ++seen == n) {
        cut = pos;
        break;
      }
      pos--;
    }
    // The loop counts from 1 and so never matches 0; without this line tailLines=0 would return
    // everything.
    if (n == 0) cut = text.size();
    text = text.substr(cut);
  }
  if (r.query("timestamps") == "true") {
    std::string stamp = pod["status"]["startTime"].asString();
    if (stamp.empty()) stamp = pod["metadata"]["creationTimestamp"].asString();
    std::string stamped;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // The line break is kept with its line; a last line without one ends at the end of the text.
      // Every line gets the same time.
      end = end == std::string::npos ? text.size() : end + 1;
      stamped += stamp + " " + text.substr(at, end - at);
      at = end;
    }
    text = std::move(stamped);
  }
  if (std::string limit = r.query("limitBytes"); !limit.empty()) {
    char* end = nullptr;
    long long n = std::strtoll(limit.c_str(), &end, 10);
    if (*end != '\0' || n < 1)
      return writeStatus(w, 400, "limitBytes: invalid value " + quoteGo(limit));
    // n is at least 1 here, so the cast keeps its value. The text is only ever shortened, even in
    // the middle of a line.
    if (static_cast<unsigned long long>(n) < text.size()) text.resize(static_cast<size_t>(n));
  }
  http::writeText(w, 200, text, "text/plain");
}

void ApiServer::handleNodeSummary(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto e = store_.get(*t.res, "", t.name);
  if (!e) return writeNotFound(w, *t.res, t.name);
  NodeSummary s;
  bool configured = false;
  {
    std::lock_guard lock(mu_);
    auto it = summaries_.find(t.name);
    if (it != summaries_.end()) {
      s = it->second;
      configured = true;
    }
  }
  // The lock is already released, so a slow node does not hold up other requests. If the client
  // leaves meanwhile there is nobody to answer.
  if (s.delayMs > 0 && r.ctx.waitFor(std::chrono::milliseconds(s.delayMs))) return;
  if (s.fail != 0) {
    return writeStatus(w, s.fail,
                       "error trying to reach service: kubelet on node " + t.name + " answered " +
                           std::to_string(s.fail));
  }
  if (!configured) {
    // A healthy kubelet: 20-70 % of a 100 GB root file system in use, fixed per node.
    s.capacityBytes = 100'000'000'000;
    // One percent of the capacity is 1 GB, and the hash adds 0 to 49 to a base of 20. A remainder
    // of 17 gives 37 GB used and 63 GB available.
    s.usedBytes = s.capacityBytes / 100 * static_cast<int64_t>(20 + hashText(t.name, seed_) % 50);
    s.availableBytes = s.capacityBytes - s.usedBytes;
  }
  std::string now = formatRFC3339(nowUnixNanos() / 1'000'000'000);
  json::Writer j;
  j.beginObject().key("node").beginObject();
  j.member("nodeName", t.name);
  j.key("systemContainers").beginArray().endArray();
  j.member("startTime", e->parse()["metadata"]["creationTimestamp"].asString());
  j.key("fs").beginObject();
  j.member("time", now);
  j.member("availableBytes", s.availableBytes).member("capacityBytes", s.capacityBytes);
  j.member("usedBytes", s.usedBytes);
  // Fixed figures that agree with each other: 6,553,600 less 6,000,000 free leaves 553,600 used.
  j.member("inodesFree", int64_t{6'000'000}).member("inodes", int64_t{6'553'600});
  j.member("inodesUsed", int64_t{553'600});
  j.endObject();
  j.endObject();
  j.key("pods").beginArray().endArray();
  j.endObject();
  sendJson(w, 200, j.take());
}

namespace {
// The slot is created on first use, so a handler can be set even while other static objects are
// being built. It is shared by all servers in the process, and being atomic it may be set while
// requests run.
std::atomic<ExecHandler>& execHandlerSlot() {
  static std::atomic<ExecHandler> slot{nullptr};
  return slot;
}
}  // namespace

void setExecHandler(ExecHandler h) { execHandlerSlot().store(h); }

void ApiServer::handleExec(http::Request& r, http::ResponseWriter& w, const Target& t) {
  // The remote-command WebSocket (channels 0 stdin .. 4 resize) with a local shell in
  // a pty belongs here.
  auto e = store_.get(*t.res, t.ns, t.name);
  if (!e) return writeNotFound(w, *t.res, t.name);
  // Loaded once, so the pointer that was tested is the one that is called. The object is checked
  // first: an unknown pod gets 404 even without a handler.
  if (auto h = execHandlerSlot().load()) return h(r, w, e->parse());
  writeStatus(w, 400, "exec is not supported by this server yet");
}

namespace {
// Works like the slot for exec; without a handler a forward to a running pod is answered with 400.
std::atomic<PortForwardHandler>& portForwardSlot() {
  static std::atomic<PortForwardHandler> slot{nullptr};
  return slot;
}
}  // namespace

void setPortForwardHandler(PortForwardHandler h) { portForwardSlot().store(h); }

void ApiServer::addPortTarget(PortTarget t) {
  std::lock_guard lock(mu_);
  portTargets_.push_back(std::move(t));
}

void ApiServer::setAppAddress(std::string hostPort) {
  std::lock_guard lock(mu_);
  appAddress_ = std::move(hostPort);
}

std::string ApiServer::resolvePort(const std::string& ns, const std::string& pod,
                                   int port) const {
  std::lock_guard lock(mu_);
  // Runs from the newest target to the oldest, so a later, more specific entry overrides an
  // earlier one. An empty result means that no target matches.
  for (auto it = portTargets_.rbegin(); it != portTargets_.rend(); ++it) {
    if (!it->matches(ns, pod, port)) continue;
    // The word app stands for the address set last with setAppAddress; it is looked up at each
    // call, so a target may be added before that address is known.
    return it->target == "app" ? appAddress_ : it->target;
  }
  return {};
}

void ApiServer::handlePortForward(http::Request& r, http::ResponseWriter& w, const Target& t) {
  auto e = store_.get(*t.res, t.ns, t.name);
  if (!e) return writeNotFound(w, *t.res, t.name);
  json::Value pod = e->parse();
  if (pod["status"]["phase"].asString() != "Running") {
    return writeStatus(w, 400,
                       "unable to forward port because pod is not running. Current status=" +
                           pod["status"]["phase"].asString());
  }
  auto h = portForwardSlot().load();
  if (!h) return writeStatus(w, 400, "port forwarding is not supported by this server");
  // Copied into the callbacks because t belongs to the caller and they may be called later. They
  // also hold this, so the server must outlive them.
  std::string ns = t.ns, name = t.name;
  h(
      r, w, pod, [this, ns, name](int port) { return resolvePort(ns, name, port); },
      [this, ns, name] { load_.served(ns, name, nowUnixNanos() / 1'000'000); });
}

void ApiServer::handleAdmin(http::Request& r, http::ResponseWriter& w) {
  auto answer = [&](int status, const json::Value& v) { sendJson(w, status, v.dump()); };
  auto fail = [&](int status, const std::string& msg) {
    json::Object o;
    o["error"] = msg;
    answer(status, json::Value(std::move(o)));
  };
  // Checked before any path, as these requests never pass through authenticated. Errors here are a
  // small object with an error member, not a Status.
  if (!isLoopback(r.remoteAddr)) return fail(403, "admin paths answer loopback clients only");
  const std::string& m = r.method;
  if (r.path == "/_sim/metrics/containers") {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string body = containerMetricsText(store_, now_, nowMs, &load_);
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    w.write(body);
    return;
  }
  if (r.path == "/_sim/faults") {
    if (m == "POST") {
      auto body = json::parseObject(r.body);
      if (!body) return fail(400, "bad body: " + body.error().text);
      auto f = faultFromJson(*body);
      if (!f) return fail(400, f.error().text);
      // addFault takes mu_ itself, so this branch holds no lock, unlike the GET below.
      addFault(*f);
      return answer(200, faultToJson(*f));
    }
    if (m == "DELETE") {
      clearFaults();
      json::Object o;
      o["status"] = "cleared";
      return answer(200, json::Value(std::move(o)));
    }
    if (m == "GET") {
      json::Array a;
      std::lock_guard lock(mu_);
      for (const auto& f : faults_) a.push_back(faultToJson(f));
      return answer(200, json::Value(std::move(a)));
    }
    return fail(405, "method not allowed");
  }
  if (r.path == "/_sim/objects") {
    if (m != "POST") return fail(405, "POST required");
    auto body = json::parseObject(r.body);
    if (!body) return fail(400, "bad body: " + body.error().text);
    std::vector<json::Value> objs;
    // Both signs are needed to unpack a list: a kind ending in List, such as PodList, and an items
    // member. Anything else is taken as a single object.
    if (body->has("items") && endsWith((*body)["kind"].asString(), "List")) {
      objs = (*body)["items"].asArray();
    } else {
      objs.push_back(*body);
    }
    auto added = addObjects(std::move(objs));
    if (!added) return fail(400, added.error().text);
    std::string out = "[";
    for (size_t i = 0; i < added->size(); i++) {
      if (i) out += ",";
      out += (*added)[i]->json;
    }
    out += "]";
    return sendJson(w, 200, out);
  }
  if (r.path == "/_sim/portforwards") {
    if (m == "POST") {
      auto body = json::parseObject(r.body);
      if (!body) return fail(400, "bad body: " + body.error().text);
      auto t = portTargetFromJson(*body);
      if (!t) return fail(400, t.error().text);
      // Added behind the others and therefore asked first by resolvePort, so a new POST replaces
      // an earlier mapping of the same port in effect.
      addPortTarget(*t);
      return answer(200, portTargetToJson(*t));
    }
    if (m == "DELETE") {
      std::lock_guard lock(mu_);
      portTargets_.clear();
      json::Object o;
      o["status"] = "cleared";
      return answer(200, json::Value(std::move(o)));
    }
    if (m == "GET") {
      json::Array a;
      std::lock_guard lock(mu_);
      for (const auto& t : portTargets_) a.push_back(portTargetToJson(t));
      return answer(200, json::Value(std::move(a)));
    }
    return fail(405, "method not allowed");
  }
  // Gets its turn after the paths above; true means it has answered and nothing more may be
  // written.
  if (handleFeedAdmin(r, w)) return;
  if (r.path == "/_sim/requests") {
    // Covers both branches, so the counts cannot change while they are cleared or copied into the
    // answer.
    std::lock_guard lock(mu_);
    if (m == "DELETE") {
      requestCounts_.clear();
      // Counters start again from zero; a stream still open (a watch) keeps its entry,
      // so what it sends from now on is counted.
      for (auto it = traffic_.begin(); it != traffic_.end();) {
        // A count of 1 means that only the map holds the entry. trafficFor needs mu_ to hand out
        // another reference, so no request can pick it up while it is erased.
        if (it->second.use_count() == 1) {
          // erase returns the next position, so the loop must go on without the increment at its
          // end.
          it = traffic_.erase(it);
          continue;
        }
        for (auto* n : {&it->second->list, &it->second->watch, &it->second->get, &it->second->other,
                        &it->second->bytes}) {
          n->store(0);
        }
        ++it;
      }
      json::Object o;
      o["status"] = "cleared";
      return answer(200, json::Value(std::move(o)));
    }
    json::Object o;
    // Answers every method but DELETE with the number of requests for each path.
    for (const auto& [p, n] : requestCounts_) o[p] = n;
    return answer(200, json::Value(std::move(o)));
  }
  fail(404, "unknown admin path " + r.path);
}

}  // namespace bf::kubesim
