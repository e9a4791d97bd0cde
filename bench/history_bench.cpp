// History service storage numbers: one ingest pass of N workloads, an aggregate over
// N workloads × M samples, and the database size per day at one pass every 30 s.
//   bench_history [workloads=5000] [samples=720] [dir=/tmp]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "history/aggregate.h"
#include "history/store.h"

using namespace bf::history;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds the samples of pass k without randomness, so each run of the bench stores the same data.
// The pass number shifts CPU and memory, so a workload's values change between passes: workload 1
// in pass 2 gets 50 + 33 = 83 for CPU and 64 + 65 = 129 MiB of memory.
std::vector<Sample> pass(int workloads, int k) {
  std::vector<Sample> out;
  out.reserve(static_cast<size_t>(workloads));
  for (int i = 0; i < workloads; ++i) {
    Sample s;
    s.ns = "ns-" + std::to_string(i % 50);
    s.workload = "workload-" + std::to_string(i);
    s.ownerKind = "Deployment";
    s.replicas = 1 + i % 5;
    s.cpuPerPod = 50 + (i * 7 + k * 13) % 400;
    s.memPerPod = (64LL << 20) + ((i * 31 + k * 17) % 512) * (1LL << 20);
    s.cpuReq = 500;
    s.memReq = 1LL << 30;
    out.push_back(std::move(s));
  }
  return out;
}

// A path that stat can't read counts as zero, so main can add the -wal file whether or not it
// exists.
int64_t fileSize(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int workloads = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 720;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  // The process id keeps runs that overlap out of each other's database.
  const std::string dir = base + "/bf-history-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/h.db";
  {
    auto store = Store::open(path);
    if (!store.ok()) {
      std::fprintf(stderr, "%s\n", store.error().text.c_str());
      return 1;
    }
    const int64_t interval = 30'000;
    const int64_t t0 = 1'700'000'000'000;
    std::vector<double> ingestMs;
    ingestMs.reserve(static_cast<size_t>(samples));
    for (int k = 0; k < samples; ++k) {
      auto p = pass(workloads, k);
      // The clock starts after the samples are built, so only the store's work is timed.
      auto a = Clock::now();
      if (auto st = (*store)->ingest(p, t0 + k * interval); !st) {
        std::fprintf(stderr, "%s\n", st.error().text.c_str());
        return 1;
      }
      ingestMs.push_back(ms(Clock::now() - a));
    }
    // Both figures are read by position in the sorted times: with 720 passes the median is entry
    // 360 and p95 is entry 684.
    std::sort(ingestMs.begin(), ingestMs.end());
    std::printf("ingest of one pass, %d workloads: median %.1f ms, p95 %.1f ms (%d passes)\n",
                workloads, ingestMs[ingestMs.size() / 2], ingestMs[ingestMs.size() * 95 / 100],
                samples);

    // Size: checkpoint the WAL into the main file first, so the file holds everything.
    store->reset();
    auto reopened = Store::open(path);
    const int64_t bytes = fileSize(path) + fileSize(path + "-wal");
    const double perSample = static_cast<double>(bytes) / (static_cast<double>(workloads) * samples);
    // A day of 86,400 s has 2,880 passes at one every 30 s, however many passes were stored here.
    std::printf("database: %.1f MB for %d samples (%.1f bytes per sample); at one pass every "
                "30 s: %.0f MB per day\n",
                static_cast<double>(bytes) / 1e6, workloads * samples, perSample,
                perSample * workloads * 2880 / 1e6);

    for (int run = 0; run < 3; ++run) {
      auto a = Clock::now();
      auto rows = (*reopened)->aggregate("", t0);
      const double took = ms(Clock::now() - a);
      if (!rows.ok()) {
        std::fprintf(stderr, "%s\n", rows.error().text.c_str());
        return 1;
      }
      std::printf("aggregate over %zu workloads × %d samples: %.0f ms\n", rows->size(), samples,
                  took);
    }
    auto a = Clock::now();
    // Workloads go round 50 namespaces, so with 5,000 of them this one holds 100: numbers 7, 57,
    // 107 and so on.
    auto one = (*reopened)->aggregate("ns-7", t0);
    std::printf("aggregate of one namespace (%zu workloads): %.0f ms\n", one.ok() ? one->size() : 0,
                ms(Clock::now() - a));
  }
  // Both store handles went out of scope with the block above, so nothing here still holds the
  // database when its directory is deleted.
  std::filesystem::remove_all(dir);
  return 0;
}
