#pragma once
// A usage-history service stand-in on a free loopback port: records every request and
// answers ingest calls and every other call (an aggregate, a series, or a Prometheus
// query when it stands in for Prometheus) as a test tells it to.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"

namespace bft {

class HistoryStandIn {
 public:
  struct Seen {
    std::string method, path, rawQuery, authorization, contentType, body;
  };

  HistoryStandIn()
      : server_([this](bf::http::Request& r, bf::http::ResponseWriter& w) { serve(r, w); }) {
    if (!server_.listen("127.0.0.1:0").ok()) throw std::runtime_error("stand-in cannot listen");
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~HistoryStandIn() {
    server_.close();
    thread_.join();
    // Handlers run on the server's own threads and may outlive it: wait until none
    // still reads this object's members.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return active_ == 0; });
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  void answerAggregate(int status, std::string body) {
    answer(status, "application/json", std::move(body));
  }
  // Every call but an ingest, after `delay`.
  void answer(int status, std::string contentType, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard l(mu_);
    aggStatus_ = status;
    aggType_ = std::move(contentType);
    aggBody_ = std::move(body);
    aggDelay_ = delay;
  }
  void answerIngest(int status) {
    std::lock_guard l(mu_);
    ingestStatus_ = status;
  }
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<Seen> ingests() const {
    std::vector<Seen> out;
    for (auto& s : seen()) {
      if (s.path.size() >= 17 && s.path.compare(s.path.size() - 17, 17, "/api/usage/ingest") == 0) {
        out.push_back(s);
      }
    }
    return out;
  }
  // Waits until at least n ingest calls arrived.
  bool waitForIngests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return ingestCount_ >= n; });
  }

 private:
  void serve(bf::http::Request& r, bf::http::ResponseWriter& w) {
    int status;
    std::string type = "application/json", body;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard l(mu_);
      ++active_;
      seen_.push_back({r.method, r.path, r.rawQuery, r.header("Authorization"),
                       r.header("Content-Type"), r.body});
      const bool ingest = r.path.find("/api/usage/ingest") != std::string::npos;
      if (ingest) ++ingestCount_;
      status = ingest ? ingestStatus_ : aggStatus_;
      body = ingest ? "{}" : aggBody_;
      if (!ingest) {
        type = aggType_;
        delay = aggDelay_;
      }
      // Nothing below touches this object.
      --active_;
      cv_.notify_all();
    }
    std::this_thread::sleep_for(delay);
    w.header().set("Content-Type", type);
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    w.write(body);
  }

  bf::http::Server server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t ingestCount_ = 0;
  int active_ = 0;  // handlers inside serve() that still read members
  int aggStatus_ = 200, ingestStatus_ = 200;
  std::string aggType_ = "application/json", aggBody_ = "{\"rows\":[]}";
  std::chrono::milliseconds aggDelay_{0};
};

}  // namespace bft
