#pragma once
// Keeping a copy of one kind of object current: LIST it (in pages), then WATCH from
// the list's resourceVersion with bookmarks; on 410 Expired list again; on errors or
// a broken stream back off (capped, exponential, with jitter) and list again. The
// objects are kept decoded into the slim types, keyed by namespace and name, so the
// store's size follows the cluster's however fast events come.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/kube/api.h"
#include "platform/kube/types.h"

namespace bf::kube {

template <typename T>
struct ListPage {
  std::vector<T> items;
  std::string resourceVersion, continueToken;
};

template <typename T>
struct WatchEvent {
  std::string type;             // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  T object;                     // empty for BOOKMARK and ERROR
  std::string resourceVersion;  // the object's (for a BOOKMARK, where to resume)
  int32_t code = 0;             // ERROR: the Status carried
  std::string reason, message;
};

// Decoders by kind (the pointer only picks the overload). A page must be a List; an
// event must name its type before its object, and an object must have a name and a
// resourceVersion.
Result<ListPage<Pod>> decodeListPage(const std::string& json, Pod*);
Result<ListPage<Job>> decodeListPage(const std::string& json, Job*);
Result<ListPage<Event>> decodeListPage(const std::string& json, Event*);
Result<ListPage<Node>> decodeListPage(const std::string& json, Node*);
Result<ListPage<Namespace>> decodeListPage(const std::string& json, Namespace*);
Result<WatchEvent<Pod>> decodeWatchEvent(std::string_view line, Pod*);
Result<WatchEvent<Job>> decodeWatchEvent(std::string_view line, Job*);
Result<WatchEvent<Event>> decodeWatchEvent(std::string_view line, Event*);
Result<WatchEvent<Node>> decodeWatchEvent(std::string_view line, Node*);
Result<WatchEvent<Namespace>> decodeWatchEvent(std::string_view line, Namespace*);

struct ListWatchOptions {
  Resource resource;     // the kind, watched in every namespace
  ListOptions selectors;  // narrows what is kept (fieldSelector "type=Warning")
  std::string name;       // for log lines ("pods")
  int64_t pageSize = 500;
  std::chrono::milliseconds backoffBase{250}, backoffCap{8000};
  int64_t watchSeconds = 300;  // asked of the server; each watch is 1-1.5x this
  size_t maxLine = 16 << 20;   // one event larger than this is a broken stream
};

// Splits a stream into lines; false from `line` stops. False once a line exceeds max.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max) : max_(max) {}
  bool feed(std::string_view piece, const std::function<bool(std::string_view)>& line);
  bool overflowed() const { return overflow_; }

 private:
  size_t max_;
  std::string buf_;
  bool overflow_ = false;
};

// Capped exponential back-off with jitter: attempt 0 waits about base, each further
// one twice as long up to cap, each drawn from [d/2, d].
std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, uint64_t random);

// The loop, independent of the kind; Informer<T> below supplies the decoding.
class ListWatch {
 public:
  ListWatch(std::shared_ptr<Client> client, ListWatchOptions opts);
  virtual ~ListWatch();
  ListWatch(const ListWatch&) = delete;
  ListWatch& operator=(const ListWatch&) = delete;

  void start();
  // Ends the loop (its LIST or WATCH is cancelled) and waits for it.
  void stop();

  // A LIST has completed since start.
  bool synced() const { return synced_.load(); }
  // Unix seconds of the moment the data stopped following the cluster (a watch broke,
  // a re-list failed); 0 while it follows.
  int64_t staleSince() const { return staleSince_.load(); }
  // Runs after every change to the store (on the loop's thread); set before start.
  void onChange(std::function<void()> fn) { onChange_ = std::move(fn); }
  const std::string& name() const { return opts_.name; }

 protected:
  // Decode one page into the staging area (first page: start a new one); answers the
  // page's resourceVersion and continue token.
  virtual Result<std::pair<std::string, std::string>> addPage(const std::string& body,
                                                              bool first) = 0;
  virtual void commitList() = 0;
  // Applies one event line; answers its type and version, or the ERROR's code.
  struct Applied {
    std::string type, resourceVersion;
    int32_t code = 0;
    std::string message;
  };
  virtual Result<Applied> applyEvent(std::string_view line) = 0;
  void changed() {
    if (onChange_) onChange_();
  }

 private:
  enum class End { Clean, Expired, Garbled, Failed };
  void run();
  Status list(std::string& rv);
  End watch(std::string& rv, std::string& why);
  void markStale();
  bool sleep(std::chrono::milliseconds d);

  std::shared_ptr<Client> client_;
  ListWatchOptions opts_;
  Context ctx_;
  std::thread thread_;
  std::atomic<bool> synced_{false};
  std::atomic<int64_t> staleSince_{0};
  std::function<void()> onChange_;
  uint64_t random_;
};

// The objects of one kind, kept current, each as an Entry: the object itself, or what
// `convert` keeps of it (the compact form a view needs). Readers get shared pointers to
// immutable entries, so a reader never blocks the loop for longer than a copy of
// pointers; an event replaces one entry.
template <typename T, typename Entry = T>
class Informer : public ListWatch {
 public:
  using Ptr = std::shared_ptr<const Entry>;
  using Convert = std::function<Entry(T&&)>;

  Informer(std::shared_ptr<Client> client, ListWatchOptions opts, Convert convert = {})
      : ListWatch(std::move(client), std::move(opts)), convert_(std::move(convert)) {}
  ~Informer() override { stop(); }

  // Every entry, by namespace then name.
  std::vector<Ptr> items() const {
    std::lock_guard lock(mu_);
    std::vector<Ptr> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Grows with every change to the entries (a new list, an applied event).
  uint64_t version() const { return version_.load(); }

 protected:
  Result<std::pair<std::string, std::string>> addPage(const std::string& body,
                                                      bool first) override {
    if (first) staging_.clear();
    auto page = decodeListPage(body, static_cast<T*>(nullptr));
    if (!page.ok()) return page.error();
    for (auto& o : page->items) put(staging_, entryOf(std::move(o)));
    return std::make_pair(std::move(page->resourceVersion), std::move(page->continueToken));
  }
  void commitList() override {
    {
      std::lock_guard lock(mu_);
      items_.swap(staging_);
      version_++;
    }
    staging_.clear();
    changed();
  }
  Result<Applied> applyEvent(std::string_view line) override {
    auto ev = decodeWatchEvent(line, static_cast<T*>(nullptr));
    if (!ev.ok()) return ev.error();
    Applied a{ev->type, ev->resourceVersion, ev->code, ev->message};
    if (ev->type == "ADDED" || ev->type == "MODIFIED") {
      Ptr p = entryOf(std::move(ev->object));
      std::lock_guard lock(mu_);
      put(items_, std::move(p));
      version_++;
    } else if (ev->type == "DELETED") {
      std::lock_guard lock(mu_);
      auto it = items_.find(Key{ev->object.meta.namespace_, ev->object.meta.name});
      if (it != items_.end()) items_.erase(it);
      version_++;
    } else {
      return a;
    }
    changed();
    return a;
  }

 private:
  // Namespace, then name: the order the API server lists in. The key points into its
  // own entry, so it is replaced together with the entry.
  using Key = std::pair<std::string_view, std::string_view>;
  using Map = std::map<Key, Ptr>;
  static Key keyOf(const Entry& e) {
    if constexpr (requires { e.meta; }) {
      return {e.meta.namespace_, e.meta.name};
    } else {
      return {e.namespace_(), e.name()};
    }
  }
  Ptr entryOf(T&& o) const {
    if constexpr (std::is_same_v<T, Entry>) {
      if (!convert_) return std::make_shared<const Entry>(std::move(o));
    }
    return std::make_shared<const Entry>(convert_(std::move(o)));
  }
  static void put(Map& m, Ptr p) {
    auto it = m.find(keyOf(*p));
    if (it == m.end()) {
      const Key k = keyOf(*p);
      m.emplace(k, std::move(p));
      return;
    }
    auto node = m.extract(it);
    node.key() = keyOf(*p);
    node.mapped() = std::move(p);
    m.insert(std::move(node));
  }

  Convert convert_;
  mutable std::mutex mu_;
  std::atomic<uint64_t> version_{0};
  Map items_;
  Map staging_;  // the loop's thread only
};

}  // namespace bf::kube
