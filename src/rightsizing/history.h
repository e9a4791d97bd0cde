#pragma once
// The usage-history client: settings fixed at start-up, the ingest and aggregate calls,
// and the background sampler that feeds it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/client/client.h"
#include "rightsizing/prometheus.h"
#include "rightsizing/report.h"
#include "rightsizing/sampler.h"

namespace bf::core {
class Server;
}

namespace bf::rightsizing {

class History {
 public:
  explicit History(Settings s);
  ~History();  // stops the sampler, if running, and waits for it
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::string& server() const { return settings_.server; }
  const std::string& token() const { return settings_.token; }
  std::chrono::nanoseconds interval() const { return settings_.interval; }
  std::chrono::nanoseconds window() const { return settings_.window; }
  bool ready() const { return ready_.load(); }
  // The Prometheus source, when PROMETHEUS_URL is set; null for the history service.
  PromClient* prometheus() const { return prom_.get(); }
  void setReady() { ready_.store(true); }

  // One ingest call; the answer and any failure are ignored (the next pass posts afresh).
  void postSamples(const Context& ctx, const std::vector<UsageSample>& samples);
  // The aggregates over the last windowMins minutes, of one namespace when ns is set.
  Result<std::vector<AggRow>> fetchAggregate(const Context& ctx, const std::string& ns,
                                             int64_t windowMins);

  // One workload's samples over the last windowMins minutes, oldest first.
  Result<std::vector<core::Point>> fetchSeries(const Context& ctx, const std::string& ns,
                                                  const std::string& workload,
                                                  int64_t windowMins);

  // Runs sampleLoop on a thread of its own until this record goes away.
  void startSampler(core::Server& s);

 private:
  Settings settings_;
  std::unique_ptr<PromClient> prom_;
  std::atomic<bool> ready_{false};
  client::HttpClient client_;
  Context stop_ = Context::background().withCancel();
  std::thread loop_;
};

inline constexpr std::chrono::seconds kHistoryTimeout{20};
// The largest aggregate answer read: a row per workload of the largest cluster
// Kubernetes supports (150,000 pods, each its own workload) at about 300 bytes a row,
// with room to spare. A longer answer ends the read with an error.
inline constexpr size_t kMaxAggregateBytes = 64u << 20;

// A pass at once, then one on every tick of the sample interval; passes never overlap.
void sampleLoop(core::Server& s, const Context& stop);
// One pass: list pods, pod metrics and jobs, build the samples, post them.
void sampleOnce(core::Server& s, const Context& stop);

}  // namespace bf::rightsizing
