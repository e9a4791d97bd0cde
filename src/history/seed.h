#pragma once
// Past samples made up from a usage profile, so a fresh history (a demo, a trial) shows
// verdicts at once instead of after hours of sampling.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "history/aggregate.h"
#include "platform/base/result.h"

namespace bf::history {

// One workload of a profile: its requests and replicas as the sampler would see them,
// its typical per-pod use, the occasional peak, and how many hours of history it gets.
struct SeedWorkload {
  Sample sample;  // ns, workload, ownerKind, replicas, cpuReq, memReq
  int64_t cpu = 0, cpuPeak = 0, mem = 0, memPeak = 0;
  double hours = 0;  // 0: the whole seeded span
};

// {"workloads":[{"ns","workload","ownerKind","replicas","cpuReq","memReq","cpu",
// "cpuPeak","mem","memPeak","hours"}]}
Result<std::vector<SeedWorkload>> decodeProfile(std::string_view text);

// The samples of pass `pass` (0 = the oldest) of a run of `passes` passes: every workload
// whose history reaches back that far, its use varying by up to ±10 % around its
// typical figure, with its peak on every 97th pass.
std::vector<Sample> seedPass(const std::vector<SeedWorkload>& profile, int64_t pass,
                             int64_t passes, int64_t intervalMillis);

}  // namespace bf::history
