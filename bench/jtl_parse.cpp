// Reading a load test's results: rows per second and peak memory of parseJTL on a
// results file of N rows (default 1,000,000) in JMeter's CSV layout.
//   bench_jtl [ROWS] [FILE]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "traffic/jtl.h"

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string path = argc > 2 ? argv[2] : "/tmp/bench-jtl-" + std::to_string(::getpid()) + ".jtl";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return 1;
    std::fputs(
        "timeStamp,elapsed,label,responseCode,responseMessage,threadName,dataType,success,"
        "failureMessage,bytes,sentBytes,grpThreads,allThreads,URL,Latency,IdleTime,Connect\n",
        f);
    // A fixed seed makes each run parse the same rows; unsigned arithmetic wraps, so the generator
    // needs no range check.
    unsigned seed = 7;
    for (long i = 0; i < rows; ++i) {
      seed = seed * 1103515245 + 12345;
      // Gives 5 to 404 ms from the upper half of the seed; the success test uses lower bits too
      // and fails about one row in 50.
      long elapsed = 5 + (seed >> 16) % 400;
      bool ok = (seed >> 8) % 50 != 0;
      // Start times spread evenly over 300 s whatever the row count: of 1,000,000 rows, number
      // 500,000 starts 150,000 ms in. Failed rows carry a quoted message with doubled quotes, so
      // the parser meets that CSV form too.
      std::fprintf(f,
                   "%ld,%ld,HTTP Request,%s,%s,Threads 1-%ld,text,%s,%s,512,120,50,50,"
                   "http://127.0.0.1:41234/api/orders,%ld,0,1\n",
                   1765800000000L + i * 300000L / rows, elapsed,
                   ok ? "200" : "503", ok ? "OK" : "Service Unavailable", i % 50 + 1,
                   ok ? "true" : "false", ok ? "" : "\"status 503, \"\"busy\"\"\"", elapsed - 1);
    }
    std::fclose(f);
  }
  // ru_maxrss is a high-water mark that never falls, so the reading before parsing shows how much
  // of the later peak was already there.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  auto r = bf::traffic::parseJTL(path);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // Deleted before the result is looked at, so a failed parse leaves no file behind.
  std::remove(path.c_str());
  if (!r) {
    std::fprintf(stderr, "parse failed: %s\n", r.error().text.c_str());
    return 1;
  }
  std::printf("rows %lld in %.3f s: %.0f rows/s; peak RSS %ld MiB (before parsing %ld MiB)\n",
              static_cast<long long>(r->samples), secs, static_cast<double>(r->samples) / secs,
              after.ru_maxrss / 1024, before.ru_maxrss / 1024);
  std::printf("p50 %lld ms, p99 %lld ms, %zu seconds in the series\n",
              static_cast<long long>(r->p50Ms), static_cast<long long>(r->p99Ms),
              r->series.size());
  return 0;
}
