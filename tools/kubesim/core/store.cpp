/*
 * Keeps objects in memory, one sorted table per resource key, and numbers changes from a single
 * counter shared by all tables. A put stamps the next version into the object and derives its
 * labels, field index and JSON into a new Entry; the tables hold it as shared const data, so
 * readers keep a valid snapshot after later changes. Reads take the lock shared and writes take it
 * exclusively. A write also hands its Change to the feed before releasing the lock, which keeps
 * the feed in version order. Private helpers expect the caller to hold the lock already.
 */
#include "core/store.h"

#include <mutex>

#include "core/feed.h"

namespace bf::kubesim {

namespace {

// Flattens nested objects into dotted paths, so {"status":{"phase":"Running"}} adds "status.phase"
// = "Running". An empty object adds nothing, while a null leaf adds an empty text.
void indexFields(const json::Value& v, const std::string& prefix,
                 std::map<std::string, std::string>& out) {
  for (const auto& [k, child] : v.asObject()) {
    std::string path = prefix.empty() ? k : prefix + "." + k;
    // Labels and annotations are matched by label selectors; managed fields are noise.
    if (path == "metadata.labels" || path == "metadata.annotations" ||
        path == "metadata.managedFields") {
      continue;
    }
    switch (child.kind()) {
      case json::Value::Kind::Object:
        indexFields(child, path, out);
        break;
      case json::Value::Kind::Array:
        break;
      default:
        out[path] = scalarText(child);
    }
  }
}

}  // namespace

Store::Store() : feed_(std::make_unique<Feed>()) {}
Store::~Store() = default;

std::string scalarText(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::String:
      return v.asString();
    case json::Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case json::Value::Kind::Int:
      return std::to_string(v.asInt());
    // A double is rendered by dump(), the same call that produces Entry::json.
    case json::Value::Kind::Double:
    case json::Value::Kind::Array:
    case json::Value::Kind::Object:
      return v.dump();
    case json::Value::Kind::Null:
      break;
  }
  return "";
}

std::optional<std::string> Entry::field(const std::string& path) const {
  auto it = fields.find(path);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// Text that does not parse yields an empty object, so callers can use the result without a check.
json::Value Entry::parse() const {
  auto v = json::parse(json);
  return v ? std::move(*v) : json::Value(json::Object{});
}

EntryPtr Store::put(const ResourceInfo& r, json::Value obj) {
  std::unique_lock lock(mu_);
  int64_t rv = ++rv_;
  // The version goes in before the fields are indexed and the JSON is rendered, so both carry it.
  // The first put on a new store gets 1001.
  obj.mutableObject()["metadata"].mutableObject()["resourceVersion"] = std::to_string(rv);
  const json::Value& meta = obj["metadata"];
  auto e = std::make_shared<Entry>();
  // A cluster-scoped object is keyed under an empty namespace even if its metadata names one; get
  // and remove drop the namespace in the same way.
  if (r.namespaced) e->ns = meta["namespace"].asString();
  e->name = meta["name"].asString();
  for (const auto& [k, v] : meta["labels"].asObject()) e->labels[k] = v.asString();
  indexFields(obj, "", e->fields);
  e->json = obj.dump();
  EntryPtr& slot = tables_[r.key()][{e->ns, e->name}];
  // The change must be built before slot is overwritten: it tells ADDED from MODIFIED by the old
  // slot and carries the previous entry.
  Change c{rv, r.key(), slot ? "MODIFIED" : "ADDED", e, slot};
  slot = e;
  feed_->record(std::move(c));
  return e;
}

EntryPtr Store::get(const ResourceInfo& r, const std::string& ns, const std::string& name) const {
  std::shared_lock lock(mu_);
  auto t = tables_.find(r.key());
  if (t == tables_.end()) return nullptr;
  auto it = t->second.find({r.namespaced ? ns : std::string(), name});
  return it == t->second.end() ? nullptr : it->second;
}

// Keys sort by namespace first, and an empty name sorts before any other, so lower_bound lands on
// the first entry of ns and the loop ends at the next namespace. f must not change the table while
// it runs.
template <typename F>
void Store::forRange(const Table& t, const std::string& ns, F f) const {
  if (ns.empty()) {
    for (const auto& [k, e] : t) f(e);
    return;
  }
  for (auto it = t.lower_bound({ns, std::string()}); it != t.end() && it->first.first == ns; ++it) {
    f(it->second);
  }
}

std::vector<EntryPtr> Store::list(const ResourceInfo& r, const std::string& ns,
                                  const LabelSelector& labels, const FieldSelector& fields) const {
  std::shared_lock lock(mu_);
  return listLocked(r, ns, labels, fields);
}

std::pair<int64_t, std::vector<EntryPtr>> Store::listAt(const ResourceInfo& r,
                                                        const std::string& ns,
                                                        const LabelSelector& labels,
                                                        const FieldSelector& fields) const {
  // One lock covers both reads, so no write can fall between the version and the list.
  std::shared_lock lock(mu_);
  return {rv_, listLocked(r, ns, labels, fields)};
}

void Store::recordDeleted(const ResourceInfo& r, const EntryPtr& e) {
  int64_t rv = ++rv_;
  // A watcher sees the deleted object at the deletion's version.
  auto gone = std::make_shared<Entry>(*e);
  json::Value obj = e->parse();
  obj.mutableObject()["metadata"].mutableObject()["resourceVersion"] = std::to_string(rv);
  gone->json = obj.dump();
  gone->fields["metadata.resourceVersion"] = std::to_string(rv);
  feed_->record(Change{rv, r.key(), "DELETED", std::move(gone), nullptr});
}

std::vector<EntryPtr> Store::listLocked(const ResourceInfo& r, const std::string& ns,
                                        const LabelSelector& labels,
                                        const FieldSelector& fields) const {
  std::vector<EntryPtr> out;
  auto t = tables_.find(r.key());
  if (t == tables_.end()) return out;
  forRange(t->second, r.namespaced ? ns : std::string(), [&](const EntryPtr& e) {
    if (!labels.matches(e->labels)) return;
    if (!fields.matches([&](const std::string& p) { return e->field(p); })) return;
    out.push_back(e);
  });
  return out;
}

EntryPtr Store::remove(const ResourceInfo& r, const std::string& ns, const std::string& name) {
  std::unique_lock lock(mu_);
  auto t = tables_.find(r.key());
  if (t == tables_.end()) return nullptr;
  auto it = t->second.find({r.namespaced ? ns : std::string(), name});
  if (it == t->second.end()) return nullptr;
  // The caller gets the entry as last stored, with its old version; only the feed sees the
  // deletion's version.
  EntryPtr e = it->second;
  t->second.erase(it);
  recordDeleted(r, e);
  return e;
}

std::vector<EntryPtr> Store::removeMatching(const ResourceInfo& r, const std::string& ns,
                                            const LabelSelector& labels,
                                            const FieldSelector& fields) {
  std::unique_lock lock(mu_);
  std::vector<EntryPtr> out;
  auto t = tables_.find(r.key());
  if (t == tables_.end()) return out;
  forRange(t->second, r.namespaced ? ns : std::string(), [&](const EntryPtr& e) {
    if (!labels.matches(e->labels)) return;
    if (!fields.matches([&](const std::string& p) { return e->field(p); })) return;
    out.push_back(e);
  });
  // Erasing waits until the scan is over, since forRange still uses its iterator after the
  // callback returns. Each removal gets its own version, in key order.
  for (const auto& e : out) {
    t->second.erase({e->ns, e->name});
    recordDeleted(r, e);
  }
  return out;
}

int64_t Store::resourceVersion() const {
  std::shared_lock lock(mu_);
  return rv_;
}

size_t Store::size(const ResourceInfo& r) const {
  std::shared_lock lock(mu_);
  auto t = tables_.find(r.key());
  return t == tables_.end() ? 0 : t->second.size();
}

}  // namespace bf::kubesim
