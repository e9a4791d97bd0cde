#pragma once
// The Job list: one row per batch Job with a single outcome word.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "platform/kube/types.h"

namespace bf::cluster {

struct JobRow {
  std::string namespace_;
  std::string name;
  std::string completions;  // "succeeded/wanted"
  int32_t succeeded = 0;
  int32_t failed = 0;
  int32_t active = 0;
  std::string status;    // Complete, Failed, Running or Pending
  std::string duration;  // "-" when the Job has not started
  std::string age;
  int64_t created = 0;
  int64_t deadline = 0;
  std::string ownerKind;
  std::string ownerName;
  std::string message;

  void write(json::Writer& w) const;
};

// One row; `nowNanos` is the wall clock (nanoseconds since the epoch).
JobRow buildJobRow(const kube::Job& j, int64_t nowNanos);
// Rows for every Job, sorted by namespace then name.
std::vector<JobRow> buildJobRows(const std::vector<kube::Job>& jobs, int64_t nowNanos);
// The rows as a JSON array.
std::string encodeJobs(const std::vector<JobRow>& rows);
using Job = JobRow;  // the row's former name

}  // namespace bf::cluster
