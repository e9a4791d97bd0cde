#pragma once
// The right-sizing report's pure part: the history service's aggregate answer, the
// verdict rules and the rows the page reads.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace bf::rightsizing {

// One workload's aggregate over the window, as the history service returns it.
struct AggRow {
  std::string NS;
  std::string Workload;
  std::vector<double> CPUP95;  // first element: the 95th percentile; empty means 0
  std::vector<double> MemP95;
  int64_t CPUPeak = 0;
  int64_t MemPeak = 0;
  int64_t CPUReq = 0;
  int64_t MemReq = 0;
  int64_t Replicas = 0;
  std::string OwnerKind;
  int64_t Samples = 0;
  // Nanoseconds since the epoch; zero when the service sent none.
  int64_t First = 0;
  int64_t Last = 0;
};

// Decodes {"rows":[...]}. Integer members must be whole numbers and times RFC 3339
// texts; anything else makes the whole answer undecodable. No "rows" gives no rows.
Result<std::vector<AggRow>> decodeAggregate(std::string_view body);

struct RightsizeRow {
  std::string Namespace;
  std::string Workload;
  std::string OwnerKind;
  int64_t Replicas = 0;
  int64_t CPURequest = 0;
  int64_t CPUP95 = 0;
  int64_t CPUPeak = 0;
  int64_t MemRequest = 0;
  int64_t MemP95 = 0;
  int64_t MemPeak = 0;
  int64_t Samples = 0;
  int64_t WindowMins = 0;
  std::string Verdict;
  std::string VerdictCls;
  int64_t SuggestCPU = 0;
  int64_t SuggestMem = 0;
  std::string VerdictKind;  // "none", "up", "down", "ok": what the page colours by
};

struct Verdict {
  std::string verdict, cls;
  int64_t suggestCpu = 0, suggestMem = 0;
  std::string kind;  // cls is "verdict-" + kind
};

// The smallest request a downsize ever suggests: 10 millicores of CPU and 16 MiB of
// memory. Below these a container is starved on its first busy moment.
inline constexpr int64_t kSuggestFloorCpu = 10;
inline constexpr int64_t kSuggestFloorMem = 16LL << 20;

// The verdict of one row whose samples span `span`, for the minimum window `window`.
Verdict rightsizeVerdict(std::chrono::nanoseconds span, const RightsizeRow& row,
                         std::chrono::nanoseconds window);

// The report row of one aggregate: figures copied, p95s cut to whole numbers, the
// window of its samples and its verdict.
RightsizeRow reportRow(const AggRow& agg, std::chrono::nanoseconds window);

// Whole minutes of a duration, fraction cut off.
int64_t wholeMinutes(std::chrono::nanoseconds d);

inline constexpr const char* kNotReadyReason =
    "Usage history unavailable - sign in to your Brackenfold account to enable rightsizing.";

// {"ready":false,"reason":...,"windowMins":W,"rows":[]}
std::string encodeNotReady(int64_t windowMins);
// {"ready":true,"windowMins":W,"rows":[...]}
std::string encodeReport(int64_t windowMins, const std::vector<RightsizeRow>& rows);

// base + "/api/usage/aggregate?ns=...&windowMins=W"
std::string aggregateUrl(std::string_view base, std::string_view ns, int64_t windowMins);

}  // namespace bf::rightsizing
