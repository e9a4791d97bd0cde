#pragma once
// Reading a load test's results file (JMeter's comma-separated form with at least the
// "timeStamp", "elapsed" and "success" columns) into the summary the page shows.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/writer.h"

namespace bf::traffic {

struct HistBucket {
  std::string label;
  int64_t count = 0;
  double pct = 0;
};

struct LoadBucket {
  int64_t t = 0;
  int64_t count = 0;
  double avgMs = 0;
  int64_t errors = 0;
};

struct LoadResult {
  std::string target;
  int64_t threads = 0;
  int64_t samples = 0;
  int64_t errors = 0;
  double errorPct = 0;
  double throughput = 0;
  double durationS = 0;
  double avgMs = 0;
  int64_t minMs = 0, maxMs = 0;
  int64_t p50Ms = 0, p90Ms = 0, p95Ms = 0, p99Ms = 0;
  double stdDev = 0;
  int64_t peakRps = 0;
  double peakAvgMs = 0;
  std::vector<HistBucket> histogram;
  std::vector<LoadBucket> series;

  void toJson(json::Writer& w) const;
};

inline constexpr const char* kNoResults = "no results - target may be unreachable";
inline constexpr const char* kBadFormat = "unexpected results format";
inline constexpr const char* kNoSamples = "no samples recorded - target may be unreachable";

// Reads results piece by piece, so a file of millions of rows never sits in memory
// whole: only the three numbers of each row are kept.
class JtlReader {
 public:
  JtlReader();
  ~JtlReader();
  void feed(std::string_view bytes);
  // The summary (without target and threads), or one of the three errors above.
  Result<LoadResult> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same over bytes in memory (any bytes: the reader never trusts them).
Result<LoadResult> parseJTLBytes(std::string_view bytes);
// The same over a file; an open failure comes back as "open PATH: reason".
Result<LoadResult> parseJTL(const std::string& path);

}  // namespace bf::traffic
