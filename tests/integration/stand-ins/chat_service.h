/*
 * Runs an HTTP server on its own thread so that a test can point a client at base() and look
 * afterwards at what the client sent. Each request is recorded and given its reply under one
 * mutex, then answered outside it. A test queues replies with script(), makes its calls and reads
 * seen() or hungUp().
 */
#pragma once
// A stand-in for the chat-completion service, served in the test process on a free
// loopback port: it hands out scripted replies in order (then a fallback), records every
// request, and notes requests whose caller hung up while it was holding the answer.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bft {

class ChatService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    int delayMs = 0;
  };
  struct Seen {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bf::json::Value body;
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        // Header names match in any letter case, and the first match wins; an absent header gives
        // an empty string.
        if (bf::toLower(k) == bf::toLower(name)) return v;
      }
      return {};
    }
    std::string model() const { return body["model"].asString(); }
    // The content of message i ("system" is 0).
    std::string content(size_t i) const {
      const auto& m = body["messages"].asArray();
      return i < m.size() ? m[i]["content"].asString() : std::string();
    }
  };

  // A reply carrying one choice with this content.
  static Reply text(const std::string& content, int status = 200) {
    bf::json::Writer w;
    w.beginObject().key("choices").beginArray().beginObject().key("message").beginObject();
    w.member("role", "assistant").member("content", content).endObject().endObject();
    w.endArray().endObject();
    return {status, w.str(), 0};
  }
  // An error object; code is JSON text ("429", "\"401\"").
  static Reply error(const std::string& message, const std::string& code,
                     const std::string& provider = {}) {
    // The message goes through dump() so quotes in it are escaped, while code is pasted in raw and
    // must already be valid JSON. error("slow", "429") gives
    // {"error":{"message":"slow","code":429}}.
    std::string body =
        "{\"error\":{\"message\":" + bf::json::Value(message).dump() + ",\"code\":" + code;
    if (!provider.empty()) {
      body += ",\"metadata\":{\"provider_name\":" + bf::json::Value(provider).dump() + "}";
    }
    // The HTTP status stays 200, so a caller learns of this failure only from the body.
    return {200, body + "}}", 0};
  }

  ChatService()
      : server_([this](bf::http::Request& r, bf::http::ResponseWriter& w) { serve(r, w); }) {
    // Listening comes before the thread starts, so port() is already known when the constructor
    // returns.
    if (auto st = server_.listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().text);
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~ChatService() {
    // Closing comes first because join() waits for serve() to return.
    server_.close();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void script(std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    queue_.assign(replies.begin(), replies.end());
    // A new script also forgets earlier requests and hang-ups, but keeps the fallback.
    seen_.clear();
    hungUp_ = 0;
  }
  void fallback(Reply r) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(r);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int hungUp() const { return hungUp_.load(); }

 private:
  void serve(bf::http::Request& r, bf::http::ResponseWriter& w) {
    Reply reply;
    {
      std::lock_guard lk(mu_);
      Seen s;
      s.path = r.path;
      s.headers = r.headers.all();
      auto doc = bf::json::parse(r.body);
      // A body that doesn't parse is still recorded, with the default JSON value.
      if (doc) s.body = *doc;
      seen_.push_back(std::move(s));
      if (!queue_.empty()) {
        reply = queue_.front();
        queue_.pop_front();
      } else {
        reply = fallback_;
      }
    }
    // The lock is already released here, so one held reply doesn't block other requests or seen().
    // A true result means the request ended before the delay did, so nothing is written.
    if (reply.delayMs > 0 && r.ctx.waitFor(std::chrono::milliseconds(reply.delayMs))) {
      hungUp_++;
      return;
    }
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", std::to_string(reply.body.size()));
    w.writeHeader(reply.status);
    w.write(reply.body);
  }

  // Guards queue_, fallback_ and seen_; hungUp_ is atomic because it is changed and read without
  // the lock.
  mutable std::mutex mu_;
  std::deque<Reply> queue_;
  Reply fallback_ = text("[-] (no more scripted replies)");
  std::vector<Seen> seen_;
  std::atomic<int> hungUp_{0};
  bf::http::Server server_;
  std::thread thread_;
};

}  // namespace bft
