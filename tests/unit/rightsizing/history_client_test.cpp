// The history client against a service that answers without end: what it reads is
// bounded, and an over-long answer is an error, not a report.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "rightsizing/history.h"

namespace bf::rightsizing {
namespace {

constexpr size_t kMiB = 1 << 20;

// Answers every request 200 with `{"rows":[` + `mib` MiB of blanks + `]}` (valid JSON
// however long) and counts what the client took before it hung up.
class EndlessService {
 public:
  explicit EndlessService(size_t mib)
      : mib_(mib), server_([this](http::Request& r, http::ResponseWriter& w) { serve(r, w); }) {
    if (!server_.listen("127.0.0.1:0").ok()) throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~EndlessService() {
    server_.close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Bytes written before the answer ended or the client went away; waits for the answer.
  size_t sent() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return done_; });
    return sent_;
  }

 private:
  void serve(http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    const std::string blanks(kMiB, ' ');
    size_t sent = 0;
    bool ok = w.write("{\"rows\":[");
    for (size_t i = 0; ok && i < mib_; ++i) {
      ok = w.write(blanks) && w.flush();
      if (ok) sent += blanks.size();
    }
    if (ok) w.write("]}");
    std::lock_guard l(mu_);
    sent_ = sent;
    done_ = true;
    cv_.notify_all();
  }

  size_t mib_;
  http::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t sent_ = 0;
  bool done_ = false;
};

TEST(HistoryClient, AnAggregateAnswerOverTheCapIsAnError) {
  EndlessService svc(kMaxAggregateBytes / kMiB + 40);
  History h(Settings{.server = svc.url(), .token = "t", .promUrl = {}, .promToken = {}});
  auto rows = h.fetchAggregate(Context::background(), "", 360);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().text, "answer larger than 64 MiB");
  // It stopped reading at the cap: what the service got out is the cap plus buffers.
  EXPECT_LT(svc.sent(), kMaxAggregateBytes + 24 * kMiB);

  // An answer under the cap is read whole.
  EndlessService small(2);
  History h2(Settings{.server = small.url(), .token = "t", .promUrl = {}, .promToken = {}});
  auto ok = h2.fetchAggregate(Context::background(), "", 360);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_TRUE(ok->empty());
}

TEST(HistoryClient, TheIngestAnswerIsNotRead) {
  EndlessService svc(200);
  History h(Settings{.server = svc.url(), .token = "t", .promUrl = {}, .promToken = {}});
  h.postSamples(Context::background(), {UsageSample{}});
  EXPECT_LT(svc.sent(), 24 * kMiB);
}

}  // namespace
}  // namespace bf::rightsizing
