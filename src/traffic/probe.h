#pragma once
// The connection-timing probe: a few sequential GETs of a pod's endpoint through a
// temporary port forward, each on a fresh connection, timed phase by phase.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/route.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "traffic/numeric.h"

namespace bf::traffic {

struct ProbeSample {
  double dnsMs = 0, connectMs = 0, tlsMs = 0, waitMs = 0, transferMs = 0, totalMs = 0;
  int status = 0;
  int64_t bytes = 0;
  std::string err;  // left out of the JSON when empty

  void toJson(json::Writer& w) const;
};

struct ProbeStat {
  double min = 0, avg = 0, max = 0;
  void toJson(json::Writer& w) const;
};

struct ProbeResult {
  std::string target;
  std::string proto;
  int okCount = 0;
  int count = 0;
  std::vector<ProbeSample> samples;
  ProbeStat dns, connect, tls, wait, transfer, total;

  void toJson(json::Writer& w) const;
};

// Whole microseconds as milliseconds with two decimals.
double usToMs(int64_t us);
// The milliseconds elapsed since t, as usToMs gives them.
double msSince(std::chrono::steady_clock::time_point t);
// Min, mean and max, each with two decimals; all 0 for an empty list.
ProbeStat stat(const std::vector<double>& v);
// A transport error's reason alone: `Get "URL": ...: connection refused` gives
// "connection refused"; any other text is kept.
std::string cleanProbeErr(const std::string& err);

// The request body after the rules of the form (trimmed, scheme http or https, path
// with a leading "/", samples within 1..20).
struct ProbeRequest {
  std::string ns, pod, scheme, path;
  int64_t port = 0;
  int64_t samples = 0;
};
Result<ProbeRequest> decodeProbeRequest(const json::Value& body);
// The 400 text for a request that must not go ahead; empty when it may.
std::string checkTarget(const std::string& ns, const std::string& pod, int64_t port);
// "https" stays, anything else becomes "http"; the path gets its leading "/".
std::string normScheme(std::string_view s);
std::string normPath(std::string_view s);

// The phase marks of the answer that ends a sample (microseconds from the start of its
// own request; 0 when the phase never happened), where that request started after the
// sample's start (later than 0 after redirects), and whether its host is a name: a
// literal address looks nothing up, so its "lookup" mark is no phase of its own. Like a
// tracing client, the phases are the last connection's and the wait runs from the
// sample's start to the final answer's first byte.
struct PhaseMarks {
  int64_t lookupUs = 0, connectUs = 0, tlsUs = 0, firstByteUs = 0;
  int64_t hopStartUs = 0;
  bool namedHost = false;
};
void fillPhases(ProbeSample& s, const PhaseMarks& m, double totalMs);

inline constexpr int kMaxRedirects = 5;

// One timed GET of url on a fresh connection (no keep-alive, TLS unchecked, 20 s at
// most); the protocol of the answer beside it ("" on failure). Redirects are followed
// only to the same scheme, host and port, at most kMaxRedirects of them; a redirect
// elsewhere is never fetched and ends the sample with the error "redirect to another
// host not followed: " and its target.
std::pair<ProbeSample, std::string> probeOnce(const Context& ctx, const std::string& url);

// Waits until 127.0.0.1:port accepts a TCP connection, trying every 150 ms.
Status waitLocalPort(const Context& ctx, int port, std::chrono::milliseconds timeout);

// The statistics of the successful samples, okCount included.
void summarize(ProbeResult& r);

core::Reply handleProbe(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::traffic
