#pragma once
// Sample storage in one SQLite file (WAL): workloads and their per-pass samples, keyed
// by time first so a window is one range scan and pruning one range delete.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/aggregate.h"
#include "platform/base/result.h"

struct sqlite3;

namespace bf::history {

class Store {
 public:
  // Opens (creating when missing) the database file and its tables.
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one pass's samples at one time, in one transaction: all or nothing. A second
  // sample of a workload at the same time replaces the first.
  Status ingest(const std::vector<Sample>& samples, int64_t tsMillis);
  // Aggregates of every workload with samples at or after fromMillis (of namespace ns
  // when it is non-empty), sorted by namespace and workload.
  Result<std::vector<Aggregate>> aggregate(const std::string& ns, int64_t fromMillis) const;
  // One workload's samples at or after fromMillis, oldest first.
  Result<std::vector<Point>> series(const std::string& ns, const std::string& workload,
                                    int64_t fromMillis) const;
  // Deletes samples older than beforeMillis, and workloads left without samples; gives
  // how many samples went.
  Result<int64_t> prune(int64_t beforeMillis);

  const std::string& path() const { return path_; }

 private:
  Store() = default;
  Status loadWorkloads();  // the id cache from the table; with mu_ held (or before use)
  std::string path_;
  sqlite3* db_ = nullptr;  // the writer; readers open their own connections
  std::mutex mu_;          // one writer at a time
  struct Known {
    int64_t id = 0;
    std::string kind;
  };
  std::unordered_map<std::string, Known> workloads_;  // ns + "\x1f" + name
};

}  // namespace bf::history
