#pragma once
// Answering the list views from the live cache (-watch).
#include <initializer_list>
#include <memory>

#include "core/live_cache.h"
#include "core/server.h"
#include "platform/base/duration.h"

namespace bf::cluster {

// The cache to answer from, when the server keeps one and it has synced all of `what`
// (until then answers are fetched per request, with their errors). When one of them
// stopped following the cluster, the answer says since when, in its header.
inline std::shared_ptr<core::LiveCache> liveFor(const core::Clients& c, http::ResponseWriter& w,
                                                std::initializer_list<core::Watched> what) {
  auto live = core::liveCacheOf(c);
  if (!live || !live->synced(what)) return nullptr;
  if (int64_t since = live->staleSince(what); since != 0) {
    w.header().set("X-Brackenfold-Stale-Since", formatRFC3339(since));
  }
  return live;
}

}  // namespace bf::cluster
