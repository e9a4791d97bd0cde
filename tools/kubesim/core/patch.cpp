/*
 * Applies the two patch kinds of the Kubernetes API to JSON values: the plain merge patch, where
 * lists are replaced whole, and the strategic one, where some lists merge item by item. For the
 * strategic kind, smpObject() walks the members and smpList() the lists, calling each other as
 * they go deeper. Directives, the keys that start with "$", steer the merge. Work is done on
 * copies, so an error halfway leaves the original as it was.
 */
#include "core/patch.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/strings.h"

namespace bf::kubesim {

namespace {

constexpr std::string_view kSetOrder = "$setElementOrder/";
constexpr std::string_view kDeleteFromPrimitive = "$deleteFromPrimitiveList/";

json::Value mergeObjects(const json::Value& orig, const json::Value& patch) {
  // Anything but an object, lists included, replaces the old value outright.
  if (!patch.isObject()) return patch;
  // Starting from an empty object, rather than taking the patch as it is, makes nested nulls
  // vanish: {"a": {"b": null}} on {} gives {"a": {}}.
  json::Value result = orig.isObject() ? orig : json::Value(json::Object{});
  json::Object& out = result.mutableObject();
  for (const auto& [k, pv] : patch.asObject()) {
    if (pv.isNull()) {
      out.erase(k);
    } else {
      auto it = out.find(k);
      out[k] = mergeObjects(it == out.end() ? json::Value() : it->second, pv);
    }
  }
  return result;
}

// The key that identifies an item of a list, by the list's member name (and, for
// ports, by what the items carry: container ports versus service ports).
std::string mergeKeyFor(const std::string& field, const json::Value& sample) {
  if (field == "containers" || field == "initContainers" || field == "ephemeralContainers" ||
      field == "env" || field == "volumes" || field == "imagePullSecrets" ||
      field == "resourceClaims") {
    return "name";
  }
  if (field == "ports") return sample.has("containerPort") ? "containerPort" : "port";
  if (field == "volumeMounts") return "mountPath";
  if (field == "volumeDevices") return "devicePath";
  if (field == "hostAliases") return "ip";
  if (field == "ownerReferences") return "uid";
  if (field == "conditions") return "type";
  // No key means the list does not merge by item, and smpList() replaces it.
  return "";
}

// Lists of plain values that merge as sets.
bool isMergedPrimitiveList(const std::string& field) { return field == "finalizers"; }

// Compares the JSON text of the keys, so the number 80 and the string "80" differ. An item without
// the key matches nothing.
bool sameKey(const json::Value& a, const json::Value& b, const std::string& key) {
  return a.has(key) && b.has(key) && a[key].dump() == b[key].dump();
}

// Used wherever patch content is stored without merging. At every depth it drops members starting
// with "$" and list items that hold only $patch: [{"$patch": "replace"}, {"name": "a"}] becomes
// [{"name": "a"}].
json::Value stripDirectives(const json::Value& v) {
  if (v.isArray()) {
    json::Array out;
    for (const auto& c : v.asArray()) {
      if (c.isObject() && c.has("$patch") && c.asObject().size() == 1) continue;
      out.push_back(stripDirectives(c));
    }
    return json::Value(std::move(out));
  }
  if (!v.isObject()) return v;
  json::Object out;
  for (const auto& [k, c] : v.asObject()) {
    if (!k.empty() && k[0] == '$') continue;
    out[k] = stripDirectives(c);
  }
  return json::Value(std::move(out));
}

// Declared ahead because smpList() and smpObject() call each other.
Result<json::Value> smpObject(const json::Value& orig, const json::Value& patch);

Result<json::Value> smpList(const std::string& field, const json::Value& orig,
                            const json::Value& patch) {
  const json::Array& items = patch.asArray();
  // [{"$patch": "replace"}, ...] replaces the whole list with the other items.
  for (const auto& it : items) {
    if (it.isObject() && it["$patch"].asString() == "replace") return stripDirectives(patch);
  }
  // The first object in the patch list decides the merge key for the whole list; a list with no
  // objects has none.
  json::Value sample;
  for (const auto& it : items) {
    if (it.isObject()) {
      sample = it;
      break;
    }
  }
  // A union: the existing values keep their order, and new ones are added at the end once.
  if (isMergedPrimitiveList(field)) {
    json::Array out = orig.asArray();
    for (const auto& it : items) {
      bool seen = false;
      for (const auto& o : out) seen = seen || o.dump() == it.dump();
      if (!seen) out.push_back(it);
    }
    return json::Value(std::move(out));
  }
  std::string key = sample.isNull() ? "" : mergeKeyFor(field, sample);
  // Without a key, or without an existing list to merge into, the patch's list becomes the value.
  if (key.empty() || !orig.isArray()) return stripDirectives(patch);
  json::Array out = orig.asArray();
  for (const auto& it : items) {
    if (!it.isObject() || !it.has(key)) {
      return Error("strategic merge patch: an item of " + field + " lacks its key " + key);
    }
    std::string directive = it["$patch"].asString();
    // out.size() stands for "not found". The search runs over the list as changed so far, so a
    // second patch item with the same key merges into the one just added.
    size_t pos = out.size();
    for (size_t i = 0; i < out.size(); i++) {
      if (sameKey(out[i], it, key)) {
        pos = i;
        break;
      }
    }
    if (directive == "delete") {
      // Deleting an item that is not there is no error.
      if (pos < out.size()) out.erase(out.begin() + static_cast<ptrdiff_t>(pos));
      continue;
    }
    if (pos < out.size()) {
      auto merged = smpObject(out[pos], it);
      if (!merged) return merged.error();
      out[pos] = std::move(*merged);
    } else {
      out.push_back(stripDirectives(it));
    }
  }
  return json::Value(std::move(out));
}

// Orders a merged list as $setElementOrder says; items it does not name keep their
// relative order after the named ones.
json::Value applyOrder(const std::string& field, const json::Value& list,
                       const json::Value& order) {
  if (!list.isArray() || !order.isArray() || order.asArray().empty()) return list;
  const json::Array& items = list.asArray();
  json::Array out;
  std::vector<bool> used(items.size(), false);
  // The first entry decides how all are compared: objects by merge key, plain values by their
  // whole text.
  const json::Value& first = order.asArray().front();
  std::string key = first.isObject() ? mergeKeyFor(field, first) : "";
  for (const auto& o : order.asArray()) {
    for (size_t i = 0; i < items.size(); i++) {
      // Each item is placed at most once, so duplicates are neither lost nor repeated. Items a, b,
      // c with order c, a give c, a and then the unnamed b.
      if (used[i]) continue;
      bool match = key.empty() ? items[i].dump() == o.dump() : sameKey(items[i], o, key);
      if (match) {
        out.push_back(items[i]);
        used[i] = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < items.size(); i++) {
    if (!used[i]) out.push_back(items[i]);
  }
  return json::Value(std::move(out));
}

Result<json::Value> smpObject(const json::Value& orig, const json::Value& patch) {
  if (!patch.isObject()) return patch;
  std::string directive = patch["$patch"].asString();
  // The patch becomes the new value and nothing of the original survives.
  if (directive == "replace") return stripDirectives(patch);
  if (!directive.empty() && directive != "merge" && directive != "delete") {
    return Error("strategic merge patch: unknown $patch directive " + quoteGo(directive));
  }
  json::Value result = orig.isObject() ? orig : json::Value(json::Object{});
  json::Object& out = result.mutableObject();
  for (const auto& [k, pv] : patch.asObject()) {
    // These act on the finished object, so the passes below handle the ones with an effect.
    if (k == "$patch" || k == "$retainKeys" || startsWith(k, kSetOrder)) continue;
    // The field's name follows the slash: "$deleteFromPrimitiveList/finalizers" with ["x"] turns
    // ["x", "y"] into ["y"]. An absent field is passed over.
    if (startsWith(k, kDeleteFromPrimitive)) {
      std::string field = k.substr(kDeleteFromPrimitive.size());
      auto it = out.find(field);
      if (it == out.end() || !it->second.isArray()) continue;
      json::Array kept;
      for (const auto& v : it->second.asArray()) {
        bool drop = false;
        for (const auto& d : pv.asArray()) drop = drop || d.dump() == v.dump();
        if (!drop) kept.push_back(v);
      }
      it->second = json::Value(std::move(kept));
      continue;
    }
    if (pv.isNull()) {
      out.erase(k);
      continue;
    }
    auto it = out.find(k);
    json::Value cur = it == out.end() ? json::Value() : it->second;
    if (pv.isObject()) {
      // Must be caught here, since only the parent can remove the member itself.
      if (pv["$patch"].asString() == "delete") {
        out.erase(k);
        continue;
      }
      auto merged = smpObject(cur, pv);
      if (!merged) return merged.error();
      out[k] = std::move(*merged);
    } else if (pv.isArray()) {
      auto merged = smpList(k, cur, pv);
      if (!merged) return merged.error();
      out[k] = std::move(*merged);
    } else {
      out[k] = pv;
    }
  }
  // A separate pass after all merges, so that items the patch has just added can be ordered too,
  // whatever order the members came in.
  for (const auto& [k, order] : patch.asObject()) {
    if (!startsWith(k, kSetOrder)) continue;
    std::string field = k.substr(kSetOrder.size());
    auto it = out.find(field);
    if (it != out.end()) it->second = applyOrder(field, it->second, order);
  }
  // Runs last and drops every member not named, old ones included: with $retainKeys ["type"], a
  // leftover rollingUpdate beside type goes away.
  const json::Value& retain = patch["$retainKeys"];
  if (retain.isArray()) {
    for (auto it = out.begin(); it != out.end();) {
      bool keep = false;
      for (const auto& r : retain.asArray()) keep = keep || r.asString() == it->first;
      // erase returns the next position, which keeps the iterator valid while members are removed.
      it = keep ? std::next(it) : out.erase(it);
    }
  }
  return result;
}

}  // namespace

Result<json::Value> applyMergePatch(const json::Value& original, const json::Value& patch) {
  // mergeObjects() would let a non-object patch replace the whole original, so it is refused
  // before the call.
  if (!patch.isObject()) return Error("a merge patch must be a JSON object");
  return mergeObjects(original, patch);
}

Result<json::Value> applyStrategicMergePatch(const json::Value& original,
                                             const json::Value& patch) {
  if (!patch.isObject()) return Error("a strategic merge patch must be a JSON object");
  return smpObject(original, patch);
}

}  // namespace bf::kubesim
