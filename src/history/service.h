#pragma once
// The two endpoints of the usage-history service over a Store:
//   POST /api/usage/ingest     {"samples":[...]}  one pass of samples, stored at arrival
//   GET  /api/usage/aggregate  ?ns=&windowMins=   {"rows":[...]} per workload
// Both need "Authorization: Bearer <token>" unless the service runs open.
#include <cstdint>
#include <functional>
#include <string>

#include "history/store.h"
#include "platform/http/http.h"

namespace bf::history {

struct ServiceOptions {
  std::string token;  // empty: no check (open on loopback only; main enforces that)
  int64_t retentionMillis = 14LL * 24 * 3600 * 1000;
  std::function<int64_t()> nowMillis;  // the wall clock when unset
};

inline constexpr int64_t kDefaultWindowMins = 360;

http::Handler serviceHandler(Store& store, ServiceOptions opts);

// Constant-time comparison of the Authorization header with "Bearer " + token.
bool bearerMatches(std::string_view header, std::string_view token);

}  // namespace bf::history
