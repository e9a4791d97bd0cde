#pragma once
// Bounded fan-out for per-item calls (one summary per node): at most `limit` run at
// once, each on its own thread, and the call returns when all are done.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace bf::cluster {

template <typename Fn>
void forEachBounded(size_t n, size_t limit, Fn&& fn) {
  if (n == 0) return;
  const size_t workers = std::min(n, std::max<size_t>(limit, 1));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (size_t k = 1; k < workers; ++k) pool.emplace_back(work);
  work();  // the calling thread takes a share too
  for (auto& t : pool) t.join();
}

}  // namespace bf::cluster
