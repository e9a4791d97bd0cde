#include "cluster/stream.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "core/live_cache.h"
#include "core/server.h"

namespace bf::cluster {

namespace {

// What the cache reported and the stream has not sent yet.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> resources;
};

}  // namespace

core::Reply handleStream(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  using namespace std::chrono_literals;
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  if (!w.write(": stream open\n\n") || !w.flush()) return {};

  auto pending = std::make_shared<Pending>();
  std::shared_ptr<core::LiveCache> source;
  uint64_t id = 0;
  auto lastSent = std::chrono::steady_clock::now();
  while (!r.ctx.done()) {
    // Follow the current context's cache: after a switch, the new cluster's changes.
    if (auto live = core::liveCacheOf(s.clients()); live != source) {
      if (source) source->unsubscribe(id);
      source = live;
      if (source) {
        id = source->subscribe([pending](const std::string& resource) {
          std::lock_guard lock(pending->mu);
          pending->resources.insert(resource);
          pending->cv.notify_all();
        });
      }
    }
    std::set<std::string> got;
    {
      std::unique_lock lock(pending->mu);
      pending->cv.wait_for(lock, 500ms, [&] { return !pending->resources.empty(); });
      got.swap(pending->resources);
    }
    std::string out;
    for (const auto& res : got) {
      out += "event: changed\ndata: {\"resource\":\"" + res + "\"}\n\n";
    }
    auto now = std::chrono::steady_clock::now();
    // A comment now and then keeps proxies from closing an idle stream.
    if (out.empty() && now - lastSent >= 15s) out = ": keep-alive\n\n";
    if (out.empty()) continue;
    lastSent = now;
    if (!w.write(out) || !w.flush()) break;
  }
  if (source) source->unsubscribe(id);
  return {};
}

}  // namespace bf::cluster
