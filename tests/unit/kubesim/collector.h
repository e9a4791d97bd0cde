#pragma once
// A ResponseWriter that collects an answer in memory for the handler tests. A watch
// writes on another thread while the test reads, so writes and events() take a lock
// (copies share it); status, headers and body may be read directly once the handler
// has returned.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/json/value.h"

namespace bf::kubesim {

class Collector : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    std::lock_guard lock(sync_->mu);
    if (!written) status = s;
    written = true;
  }
  bool write(std::string_view d) override {
    if (!headerWritten()) writeHeader(200);
    std::lock_guard lock(sync_->mu);
    body.append(d);
    sync_->cv.notify_all();
    return true;
  }
  bool flush() override { return true; }
  bool headerWritten() const override {
    std::lock_guard lock(sync_->mu);
    return written;
  }
  Result<std::shared_ptr<http::WebSocket>> upgradeWebSocket(std::string_view) override {
    return Error("no WebSocket here");
  }

  // The whole body as JSON; null when it does not parse.
  json::Value json() const {
    std::lock_guard lock(sync_->mu);
    auto v = json::parse(body);
    return v ? *v : json::Value();
  }
  // A streamed answer's events so far, one JSON value per line.
  std::vector<json::Value> events() const {
    std::lock_guard lock(sync_->mu);
    std::vector<json::Value> out;
    for (const auto& line : split(body, "\n")) {
      if (line.empty()) continue;
      auto v = json::parse(line);
      out.push_back(v ? *v : json::Value("undecodable: " + line));
    }
    return out;
  }
  // Waits until at least n events arrived.
  bool waitEvents(size_t n, std::chrono::milliseconds d = std::chrono::milliseconds(10000)) {
    auto until = std::chrono::steady_clock::now() + d;
    while (events().size() < n) {
      std::unique_lock lock(sync_->mu);
      // Short waits: a write between the count and the wait must not be missed. The
      // lock is released before counting again (events() takes it).
      bool late = sync_->cv.wait_for(lock, std::chrono::milliseconds(50)) ==
                      std::cv_status::timeout &&
                  std::chrono::steady_clock::now() >= until;
      lock.unlock();
      if (late) return events().size() >= n;
    }
    return true;
  }

  http::Headers headers;
  int status = 0;
  bool written = false;
  std::string body;

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
};

}  // namespace bf::kubesim
