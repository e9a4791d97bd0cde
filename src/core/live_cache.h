#pragma once
// The live cluster cache (-watch): list-then-watch copies of what the list views read
// (pods, Jobs, nodes, namespaces, Warning events), usage figures fetched at most every
// 15 s and shared by every page, and change notices for the page's event stream. One
// cache belongs to one context's clients and is stopped when they are replaced.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cluster_clients.h"
#include "core/pod_facts.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/kube/api.h"
#include "platform/kube/watch.h"

namespace bf::core {

enum class Watched { Pods, Jobs, Nodes, Namespaces, Events };
// "pods", "jobs", "nodes", "namespaces", "events": the names the page's stream uses.
const char* watchedName(Watched w);

struct LiveCacheOptions {
  std::chrono::milliseconds usageMaxAge{15000};   // pod/node metrics, kubelet summaries
  std::chrono::milliseconds noticeEvery{250};     // at most one change notice per resource
  std::chrono::milliseconds backoffCap{8000};
  int64_t pageSize = 500;
};

class LiveCache {
 public:
  LiveCache(std::shared_ptr<kube::Client> k8s, std::shared_ptr<kube::MetricsClient> metrics,
            LiveCacheOptions opts = {});
  ~LiveCache();
  LiveCache(const LiveCache&) = delete;
  LiveCache& operator=(const LiveCache&) = delete;

  void start();
  // Ends every watch and the notifier; nothing is read from the cluster afterwards.
  void stop();

  // Every one of `what` has completed its first LIST.
  bool synced(std::initializer_list<Watched> what) const;
  // The earliest moment (Unix seconds) one of `what` stopped following the cluster;
  // 0 when all follow it.
  int64_t staleSince(std::initializer_list<Watched> what) const;

  // Pods are kept as their facts, by namespace then name; the other kinds as objects.
  std::vector<std::shared_ptr<const PodFacts>> pods() const { return pods_.items(); }
  std::vector<kube::Job> jobs() const;
  std::vector<kube::Node> nodes() const;
  std::vector<kube::Namespace> namespaces() const;
  std::vector<std::shared_ptr<const kube::Event>> warningEvents() const { return events_.items(); }
  // Grows with every change to what is kept of `w`.
  uint64_t version(Watched w) const;

  // Usage, shared: fetched when asked and older than usageMaxAge (failures too). Pod
  // usage is kept summed by pod; `generation` names the fetch an answer came from.
  Result<std::shared_ptr<const UsageByPod>> podUsage(const Context& ctx,
                                                     uint64_t* generation = nullptr);
  Result<std::vector<kube::NodeMetrics>> nodeMetrics(const Context& ctx);
  Result<kube::NodeSummary> nodeSummary(const Context& ctx, const std::string& node);

  // One answer shared by the requests that ask for the same `key` at about the same
  // time: the first builds it (given the size of the last one built, to reserve),
  // those arriving meanwhile wait and take it; it is kept only while a request still
  // holds it. Builds run one at a time, so however many pages ask at once, answering
  // holds one answer in the making.
  using Answer = std::shared_ptr<const std::string>;
  Answer sharedAnswer(const std::string& key, const std::function<std::string(size_t)>& build);

  // Change notices ("pods", ...), at most one per resource per noticeEvery; the
  // callback runs on the notifier's thread and must not block.
  using Listener = std::function<void(const std::string& resource)>;
  uint64_t subscribe(Listener fn);
  void unsubscribe(uint64_t id);

 private:
  template <typename T>
  struct Fetched {
    std::mutex fetchMu;  // one fetch at a time; the others take its answer
    std::mutex mu;
    std::optional<Result<T>> value;
    std::chrono::steady_clock::time_point at;
    uint64_t generation = 0;  // of the value kept
  };
  template <typename T, typename F>
  Result<T> shared(const Context& ctx, Fetched<T>& f, F fetch, uint64_t* generation = nullptr);
  const kube::ListWatch& informer(Watched w) const;
  void notice(Watched w);
  void notifyLoop();

  std::shared_ptr<kube::Client> k8s_;
  std::shared_ptr<kube::MetricsClient> metrics_;
  LiveCacheOptions opts_;
  kube::Informer<kube::Pod, PodFacts> pods_;
  kube::Informer<kube::Job> jobs_;
  kube::Informer<kube::Node> nodes_;
  kube::Informer<kube::Namespace> namespaces_;
  kube::Informer<kube::Event> events_;

  Fetched<std::shared_ptr<const UsageByPod>> podUsage_;
  Fetched<std::vector<kube::NodeMetrics>> nodeMetrics_;
  std::mutex summariesMu_;
  std::map<std::string, std::shared_ptr<Fetched<kube::NodeSummary>>> summaries_;

  struct {
    std::mutex mu;
    std::condition_variable cv;
    bool building = false;
    std::string key;
    std::weak_ptr<const std::string> answer;
    size_t lastSize = 0;
  } answer_;

  std::mutex noticeMu_;
  std::condition_variable noticeCv_;
  bool stopping_ = false;
  bool pending_[5] = {};
  std::chrono::steady_clock::time_point lastSent_[5] = {};
  std::map<uint64_t, Listener> listeners_;
  uint64_t nextListener_ = 1;
  std::thread notifier_;
};

// The live cache that belongs to a context's clients (by their API client), or null
// when answers are fetched per request. A switch attaches one to the new clients and
// detaches (stopping it) the old one's.
std::shared_ptr<LiveCache> liveCacheOf(const Clients& c);
void attachLiveCache(const Clients& c, std::shared_ptr<LiveCache> cache);
void detachLiveCache(const Clients& c);

}  // namespace bf::core
