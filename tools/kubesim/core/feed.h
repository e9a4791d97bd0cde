#pragma once
// The change feed behind watches: every write to the store is recorded here in
// resourceVersion order, for a bounded window, so a watch can resume from a version a
// LIST gave it. Older versions have fallen out of the window and answer 410 Expired.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/store.h"

namespace bf::kubesim {

struct Change {
  int64_t rv = 0;
  std::string resKey;  // ResourceInfo::key()
  std::string type;    // ADDED, MODIFIED or DELETED
  EntryPtr obj;        // the object as of this change (its metadata.resourceVersion is rv)
  EntryPtr prev;       // the object before a MODIFIED (for selectors it may leave or enter)
};

class Feed {
 public:
  explicit Feed(size_t capacity = 20000) : capacity_(capacity) {}

  // Appends a change; the caller keeps the store's write lock, so rv only grows.
  void record(Change c);
  void setCapacity(size_t n);

  // What a watch sees when it wakes up.
  struct Read {
    bool expired = false;  // `from` is older than the window (or a compaction ended it)
    bool dropped = false;  // every open watch was told to end
    int64_t last = 0;      // the newest version read; the watch resumes from it
    std::vector<Change> changes;
  };

  // One open watch's place in the feed; ends with the object.
  class Watch {
   public:
    Watch(Feed& f, int64_t from);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Waits up to `d` for changes after the watch's place; answers those of resource
    // `resKey` and moves the place past everything read.
    Read next(const std::string& resKey, std::chrono::milliseconds d);
    int64_t position() const { return pos_; }

   private:
    Feed& f_;
    int64_t pos_;
    uint64_t expireEpoch_, dropEpoch_;
  };

  // The oldest version a watch may start from (every change after it is kept).
  int64_t oldestVersion() const;
  int64_t latestVersion() const;
  // Forgets the history up to now and expires every open watch.
  void compact();
  // Ends every open watch, as a restarting API server would.
  void dropWatches();
  size_t openWatches() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Change> history_;
  size_t capacity_;
  int64_t oldest_ = 0;  // version of the last change dropped from the window
  int64_t latest_ = 0;
  uint64_t expireEpoch_ = 0, dropEpoch_ = 0;
  size_t open_ = 0;
};

}  // namespace bf::kubesim
