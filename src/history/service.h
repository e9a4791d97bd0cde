#pragma once
// The two endpoints of the usage-history service over a Store:
//   POST /api/usage/ingest     {"samples":[...]}  one pass of samples, stored at arrival
//   GET  /api/usage/aggregate  ?ns=&windowMins=   {"rows":[...]} per workload
// Both need "Authorization: Bearer <token>" unless the service runs open.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "history/store.h"
#include "platform/http/head_check.h"
#include "platform/http/http.h"
#include "platform/http/senders.h"

namespace bf::history {

// The largest ingest body: one pass over a cluster at the largest size Kubernetes
// supports (150,000 pods), every pod its own workload, at about 220 bytes a sample.
inline constexpr size_t kMaxIngestBytes = 32u << 20;
// Ingests read and stored at once; the dashboard posts one pass at a time.
inline constexpr int kMaxConcurrentIngests = 2;

struct ServiceOptions {
  std::string token;  // empty: no check (open on loopback only; main enforces that)
  int64_t retentionMillis = 14LL * 24 * 3600 * 1000;
  std::function<int64_t()> nowMillis;  // the wall clock when unset
  // Which Host names are served and that no other site's page may send requests.
  http::SenderRules senders{.anyHost = true, .allowHosts = {}};
  size_t maxIngestBytes = kMaxIngestBytes;
  int maxConcurrentIngests = kMaxConcurrentIngests;
};

inline constexpr int64_t kDefaultWindowMins = 360;

http::Handler serviceHandler(Store& store, ServiceOptions opts);

struct Refusal {
  int status = 0;
  std::string text;
};

// What the head of a request alone refuses, in this order: a Host not served, an unknown
// path, a request from another site's page, a missing or wrong token, the wrong method,
// an ingest that is not JSON or declares a body over the bound.
std::optional<Refusal> refuseHead(const ServiceOptions& opts, const http::Request& head);

// The server's head check: refuseHead, then for an ingest one of the ingest slots (503
// while all are taken) and its body bound. Nothing of a refused body is read.
http::HeadCheck serviceHeadCheck(const ServiceOptions& opts);

// Constant-time comparison of the Authorization header with "Bearer " + token.
bool bearerMatches(std::string_view header, std::string_view token);

}  // namespace bf::history
