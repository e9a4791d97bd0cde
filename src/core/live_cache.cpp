/*
 * Keeps watched copies of five resource kinds, shares costly fetches and built answers between
 * callers, and tells listeners when a kind has changed. Informer callbacks only mark a kind as
 * pending; one notifier thread turns the marks into spaced-out notices. Usage figures are fetched
 * on demand and reused while fresh. A process-wide table ties each cache to its API client, and
 * detaching a cache also stops it.
 */
#include "core/live_cache.h"

#include <algorithm>

namespace bf::core {

namespace {

using Clock = std::chrono::steady_clock;

kube::ListWatchOptions watchOf(const kube::Resource& resource, kube::ListOptions selectors,
                               std::string name, const LiveCacheOptions& o) {
  kube::ListWatchOptions lw;
  lw.resource = resource;
  lw.selectors = std::move(selectors);
  lw.name = std::move(name);
  lw.pageSize = o.pageSize;
  lw.backoffCap = o.backoffCap;
  return lw;
}

// Deep copies, so callers may keep or change them while the cache moves on.
template <typename T>
std::vector<T> copies(const std::vector<std::shared_ptr<const T>>& items) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& p : items) out.push_back(*p);
  return out;
}

}  // namespace

const char* watchedName(Watched w) {
  switch (w) {
    case Watched::Pods:
      return "pods";
    case Watched::Jobs:
      return "jobs";
    case Watched::Nodes:
      return "nodes";
    case Watched::Namespaces:
      return "namespaces";
    case Watched::Events:
      return "events";
  }
  return "";
}

// The informers are given k8s_, since the parameter k8s has been moved from. Pods are reduced by
// podFacts before storing, and only Warning events are watched.
LiveCache::LiveCache(std::shared_ptr<kube::Client> k8s,
                     std::shared_ptr<kube::MetricsClient> metrics, LiveCacheOptions opts)
    : k8s_(std::move(k8s)),
      metrics_(std::move(metrics)),
      opts_(opts),
      pods_(k8s_, watchOf(kube::kPods, {}, "pods", opts_),
            [](kube::Pod&& p) { return podFacts(p); }),
      jobs_(k8s_, watchOf(kube::kJobs, {}, "jobs", opts_)),
      nodes_(k8s_, watchOf(kube::kNodes, {}, "nodes", opts_)),
      namespaces_(k8s_, watchOf(kube::kNamespaces, {}, "namespaces", opts_)),
      events_(k8s_, watchOf(kube::kEvents, {"type=Warning", ""}, "events", opts_)) {
  // Set before start(), so no change goes unmarked. The callbacks hold `this`, which is why the
  // destructor stops everything first.
  pods_.onChange([this] { notice(Watched::Pods); });
  jobs_.onChange([this] { notice(Watched::Jobs); });
  nodes_.onChange([this] { notice(Watched::Nodes); });
  namespaces_.onChange([this] { notice(Watched::Namespaces); });
  events_.onChange([this] { notice(Watched::Events); });
}

LiveCache::~LiveCache() { stop(); }

void LiveCache::start() {
  {
    std::lock_guard lock(noticeMu_);
    // A second start does nothing, and a stopped cache cannot be started again because stopping_
    // is not reset.
    if (stopping_ || notifier_.joinable()) return;
    notifier_ = std::thread([this] { notifyLoop(); });
  }
  pods_.start();
  jobs_.start();
  nodes_.start();
  namespaces_.start();
  events_.start();
}

void LiveCache::stop() {
  pods_.stop();
  jobs_.stop();
  nodes_.stop();
  namespaces_.stop();
  events_.stop();
  {
    // Set under the lock, so the notifier cannot miss it between testing stopping_ and going to
    // sleep. The join comes after the lock is released, because the thread needs that lock to wake
    // and leave.
    std::lock_guard lock(noticeMu_);
    stopping_ = true;
    listeners_.clear();
  }
  noticeCv_.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

const kube::ListWatch& LiveCache::informer(Watched w) const {
  switch (w) {
    case Watched::Pods:
      return pods_;
    case Watched::Jobs:
      return jobs_;
    case Watched::Nodes:
      return nodes_;
    case Watched::Namespaces:
      return namespaces_;
    case Watched::Events:
      break;
  }
  return events_;
}

// An empty list counts as synced.
bool LiveCache::synced(std::initializer_list<Watched> what) const {
  return std::all_of(what.begin(), what.end(), [&](Watched w) { return informer(w).synced(); });
}

// The earliest non-zero time wins, 0 meaning not stale: 0, 500 and 300 give 300.
int64_t LiveCache::staleSince(std::initializer_list<Watched> what) const {
  int64_t out = 0;
  for (Watched w : what) {
    int64_t s = informer(w).staleSince();
    if (s != 0 && (out == 0 || s < out)) out = s;
  }
  return out;
}

std::vector<kube::Job> LiveCache::jobs() const { return copies(jobs_.items()); }
std::vector<kube::Node> LiveCache::nodes() const { return copies(nodes_.items()); }
std::vector<kube::Namespace> LiveCache::namespaces() const { return copies(namespaces_.items()); }

uint64_t LiveCache::version(Watched w) const {
  switch (w) {
    case Watched::Pods:
      return pods_.version();
    case Watched::Jobs:
      return jobs_.version();
    case Watched::Nodes:
      return nodes_.version();
    case Watched::Namespaces:
      return namespaces_.version();
    case Watched::Events:
      break;
  }
  return events_.version();
}

// Two locks split the work: f.mu guards the stored value briefly, while fetchMu is held through a
// fetch so that one caller fetches and the others wait. Callers finding a fresh value do not touch
// fetchMu. Failures are stored like successes, so a failing source is not asked again by each
// caller until usageMaxAge has passed.
template <typename T, typename F>
Result<T> LiveCache::shared(const Context& ctx, Fetched<T>& f, F fetch, uint64_t* generation) {
  auto fresh = [&]() -> std::optional<Result<T>> {
    std::lock_guard lock(f.mu);
    if (f.value && Clock::now() - f.at < opts_.usageMaxAge) {
      if (generation != nullptr) *generation = f.generation;
      return f.value;
    }
    return std::nullopt;
  };
  if (auto v = fresh()) return std::move(*v);
  std::lock_guard one(f.fetchMu);
  // With a usageMaxAge of 10 s, a fetch asked for at 0 s and answered at 3 s expires at 10 s, not
  // 13 s.
  if (auto v = fresh()) return std::move(*v);  // another caller just fetched it
  // Aged from when it was asked for, so what is shared is never older than usageMaxAge.
  const auto asked = Clock::now();
  Result<T> got = fetch();
  // A fetch cut short by its caller leaving says nothing about the cluster: not kept.
  std::lock_guard lock(f.mu);
  // When the context has ended, this caller still gets its result, but the next one waiting finds
  // nothing fresh and fetches for itself.
  if (!ctx.done()) {
    f.value = got;
    f.at = asked;
    f.generation++;
    if (generation != nullptr) *generation = f.generation;
  } else if (generation != nullptr) {
    *generation = 0;  // not kept: shared with nobody
  }
  return got;
}

Result<std::shared_ptr<const UsageByPod>> LiveCache::podUsage(const Context& ctx,
                                                              uint64_t* generation) {
  return shared(
      ctx, podUsage_,
      [&]() -> Result<std::shared_ptr<const UsageByPod>> {
        // Summed as the items are read: only the sums are kept.
        auto byPod = std::make_shared<UsageByPod>();
        Status st = metrics_->eachPodMetrics(ctx, "", [&](kube::PodMetrics&& m) {
          (*byPod)[podKey(m.meta.namespace_, m.meta.name)] = containerUsageExact(m);
        });
        // An error part way through drops the partial sums.
        if (!st.ok()) return st.error();
        return std::shared_ptr<const UsageByPod>(std::move(byPod));
      },
      generation);
}

Result<std::vector<kube::NodeMetrics>> LiveCache::nodeMetrics(const Context& ctx) {
  return shared(ctx, nodeMetrics_, [&] { return metrics_->listNodeMetrics(ctx); });
}

// Each node has its own entry, so a slow fetch for one does not hold up another. summariesMu_
// covers only the lookup.
Result<kube::NodeSummary> LiveCache::nodeSummary(const Context& ctx, const std::string& node) {
  std::shared_ptr<Fetched<kube::NodeSummary>> f;
  {
    std::lock_guard lock(summariesMu_);
    auto& slot = summaries_[node];
    if (!slot) slot = std::make_shared<Fetched<kube::NodeSummary>>();
    // This reference keeps the entry alive if the table is emptied below, now or by another
    // caller. With 10 nodes that happens above 104 entries.
    f = slot;
    // Nodes that left the cluster do not keep their entries forever.
    if (summaries_.size() > 4 * nodes_.size() + 64) summaries_.clear();
  }
  return shared(ctx, *f, [&] { return k8s_->getNodeSummary(ctx, node); });
}

// One slot serves all keys, and one build runs at a time. The slot holds the text weakly: it can
// be reused only while some caller still keeps it. The key must cover everything the text depends
// on, since a match returns without building. `build` must not call sharedAnswer itself, or it
// would wait for its own end.
LiveCache::Answer LiveCache::sharedAnswer(const std::string& key,
                                          const std::function<std::string(size_t)>& build) {
  auto& slot = answer_;
  std::unique_lock lock(slot.mu);
  // A waiter looks again after each wake: it takes the finished text if the key matches, or
  // becomes the next builder if the slot is idle, as after a build that threw.
  for (;;) {
    if (slot.key == key) {
      if (auto a = slot.answer.lock()) return a;
    }
    if (!slot.building) break;
    slot.cv.wait(lock);
  }
  slot.building = true;
  slot.key = key;
  slot.answer.reset();
  // The previous answer's size, so the builder can reserve room in advance.
  const size_t hint = slot.lastSize;
  lock.unlock();

  struct Done {  // the next builder may start however this build ends
    decltype(slot)& s;
    ~Done() {
      std::lock_guard l(s.mu);
      s.building = false;
      s.cv.notify_all();
    }
  };
  Answer a;
  {
    // Declared before the lock below, so it is destroyed after it: the destructor takes slot.mu
    // itself and would deadlock if that lock were still held.
    Done done{slot};
    a = std::make_shared<const std::string>(build(hint));
    std::lock_guard l(slot.mu);
    slot.answer = a;
    slot.lastSize = a->size();
  }
  return a;
}

uint64_t LiveCache::subscribe(Listener fn) {
  std::lock_guard lock(noticeMu_);
  uint64_t id = nextListener_++;
  listeners_[id] = std::move(fn);
  return id;
}

// Listeners run under noticeMu_, so once this returns, called from another thread, the listener is
// neither running nor called again.
void LiveCache::unsubscribe(uint64_t id) {
  std::lock_guard lock(noticeMu_);
  listeners_.erase(id);
}

void LiveCache::notice(Watched w) {
  {
    std::lock_guard lock(noticeMu_);
    // Marks merge: any number of changes before the next notice give a single one.
    pending_[static_cast<int>(w)] = true;
  }
  noticeCv_.notify_all();
}

// A kind is announced at once if noticeEvery has passed since its last notice, else when it has.
// With 1 s, a notice at 10.0 s and fifty changes from 10.3 s on lead to one more at 11.0 s.
void LiveCache::notifyLoop() {
  std::unique_lock lock(noticeMu_);
  while (!stopping_) {
    auto now = Clock::now();
    // Only an upper bound for idle sleep; notice() and stop() wake the thread sooner.
    auto wake = now + std::chrono::hours(1);
    for (int i = 0; i < 5; i++) {
      if (!pending_[i]) continue;
      if (now - lastSent_[i] >= opts_.noticeEvery) {
        pending_[i] = false;
        lastSent_[i] = now;
        const std::string name = watchedName(static_cast<Watched>(i));
        // Called with noticeMu_ held: a listener must return quickly and must not call subscribe,
        // unsubscribe or stop. A slow one also holds up the informers' callbacks in notice().
        for (const auto& [id, fn] : listeners_) fn(name);
      } else {
        wake = std::min(wake, lastSent_[i] + opts_.noticeEvery);
      }
    }
    // An early wake does no harm, as the loop works everything out again from the marks and times.
    noticeCv_.wait_until(lock, wake);
  }
}

namespace {

// The caches by the API client of the clients they belong to. A side table rather than
// a member of Clients, so the record every handler includes stays as it is.
// Never destroyed: a cache's threads must not be joined by exit's destructors.
std::mutex& tableMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<const kube::Client*, std::shared_ptr<LiveCache>>& table() {
  static auto* t = new std::map<const kube::Client*, std::shared_ptr<LiveCache>>;
  return *t;
}

}  // namespace

// The caller shares ownership, so the cache stays valid in its hands after a detach, though it is
// no longer updated.
std::shared_ptr<LiveCache> liveCacheOf(const Clients& c) {
  if (!c.k8s) return nullptr;
  std::lock_guard lock(tableMu());
  auto it = table().find(c.k8s.get());
  return it == table().end() ? nullptr : it->second;
}

void attachLiveCache(const Clients& c, std::shared_ptr<LiveCache> cache) {
  std::lock_guard lock(tableMu());
  table()[c.k8s.get()] = std::move(cache);
}

void detachLiveCache(const Clients& c) {
  std::shared_ptr<LiveCache> gone;
  {
    std::lock_guard lock(tableMu());
    auto it = table().find(c.k8s.get());
    if (it == table().end()) return;
    // Moved out so that stop(), which joins threads, runs without the table lock and does not
    // block lookups for other clients.
    gone = std::move(it->second);
    table().erase(it);
  }
  gone->stop();
}

}  // namespace bf::core
