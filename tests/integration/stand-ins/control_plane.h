#pragma once
// A stand-in SRE control plane on a loopback port: it records every request (method,
// path as sent, query, headers, body) and answers scripted bodies per path, by default
// {"ok":true}. A scripted delay ends early when the stand-in goes away.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace bft {

class ControlPlane {
 public:
  struct Seen {
    std::string method;
    std::string path;   // as it came over the wire, still percent-encoded
    std::string query;  // raw text after "?"
    bf::http::Headers headers;
    std::string body;
  };
  struct Answer {
    Answer() = default;
    Answer(int s, std::string b, std::string type = "application/json",
           std::chrono::milliseconds d = {}, std::vector<std::pair<std::string, std::string>> h = {})
        : status(s), body(std::move(b)), contentType(std::move(type)), delay(d), headers(std::move(h)) {}
    int status = 200;
    std::string body = "{\"ok\":true}";
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::string>> headers;
  };

  ControlPlane() : st_(std::make_shared<State>()) {
    auto st = st_;
    server_ = std::make_unique<bf::http::Server>(
        [st](bf::http::Request& r, bf::http::ResponseWriter& w) { st->serve(r, w); });
    if (!server_->listen("127.0.0.1:0").ok()) throw std::runtime_error("stand-in: listen failed");
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~ControlPlane() {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->stopping = true;
    }
    st_->cv.notify_all();
    server_->close();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Answers requests for this wire path (without the query) with `a` from now on.
  void script(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->answers[path] = std::move(a);
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->seen;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->seen.clear();
    st_->answers.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::map<std::string, Answer> answers;
    std::vector<Seen> seen;

    void serve(bf::http::Request& r, bf::http::ResponseWriter& w) {
      std::string wirePath = r.target.substr(0, r.target.find('?'));
      Answer a;
      {
        std::unique_lock<std::mutex> lk(mu);
        seen.push_back(Seen{r.method, wirePath, r.rawQuery, r.headers, r.body});
        if (auto it = answers.find(wirePath); it != answers.end()) a = it->second;
        if (a.delay.count() > 0) cv.wait_for(lk, a.delay, [&] { return stopping; });
      }
      w.header().set("Content-Type", a.contentType);
      for (const auto& [k, v] : a.headers) w.header().set(k, v);
      w.header().set("Content-Length", std::to_string(a.body.size()));
      w.writeHeader(a.status);
      w.write(a.body);
    }
  };
  std::shared_ptr<State> st_;
  std::unique_ptr<bf::http::Server> server_;
  std::thread thread_;
};

}  // namespace bft
