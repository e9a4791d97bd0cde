#pragma once
// The in-memory object store. Each object is rendered to JSON once when stored, so a
// LIST of thousands of pods is a concatenation, not an encoding.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/resources.h"
#include "core/selectors.h"
#include "platform/json/value.h"

namespace bf::kubesim {

struct Entry {
  std::string ns;
  std::string name;
  std::string json;  // compact, no trailing newline
  std::map<std::string, std::string> labels;
  // Scalar fields outside lists ("status.phase", "involvedObject.name"), as text, for
  // field selectors.
  std::map<std::string, std::string> fields;

  std::optional<std::string> field(const std::string& path) const;
  json::Value parse() const;  // a fresh, private tree
};
using EntryPtr = std::shared_ptr<const Entry>;

// Text form of a scalar as field selectors compare it ("true", "3", "x"); "" for null.
std::string scalarText(const json::Value& v);

class Feed;

class Store {
 public:
  Store();
  ~Store();

  // Stores obj under r, replacing an object of the same namespace and name, and gives
  // it a new metadata.resourceVersion.
  EntryPtr put(const ResourceInfo& r, json::Value obj);
  EntryPtr get(const ResourceInfo& r, const std::string& ns, const std::string& name) const;
  // Sorted by namespace, then name. An empty ns means every namespace.
  std::vector<EntryPtr> list(const ResourceInfo& r, const std::string& ns,
                             const LabelSelector& labels = {},
                             const FieldSelector& fields = {}) const;
  EntryPtr remove(const ResourceInfo& r, const std::string& ns, const std::string& name);
  std::vector<EntryPtr> removeMatching(const ResourceInfo& r, const std::string& ns,
                                       const LabelSelector& labels, const FieldSelector& fields);
  // The version of the last change, as lists report it.
  int64_t resourceVersion() const;
  // A list and the version it reflects, read together.
  std::pair<int64_t, std::vector<EntryPtr>> listAt(const ResourceInfo& r, const std::string& ns,
                                                   const LabelSelector& labels = {},
                                                   const FieldSelector& fields = {}) const;
  // Every change, in version order (for watches).
  Feed& feed() { return *feed_; }
  size_t size(const ResourceInfo& r) const;

 private:
  using Key = std::pair<std::string, std::string>;  // namespace, name
  using Table = std::map<Key, EntryPtr>;
  template <typename F>
  void forRange(const Table& t, const std::string& ns, F f) const;

  std::vector<EntryPtr> listLocked(const ResourceInfo& r, const std::string& ns,
                                   const LabelSelector& labels, const FieldSelector& fields) const;
  // Records the deletion of e as a change of its own version (lock held).
  void recordDeleted(const ResourceInfo& r, const EntryPtr& e);

  std::unique_ptr<Feed> feed_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Table> tables_;
  int64_t rv_ = 1000;
};

}  // namespace bf::kubesim
