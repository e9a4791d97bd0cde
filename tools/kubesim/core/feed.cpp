/*
 * Keeps a bounded queue of changes under one mutex and wakes waiting watches when something is
 * added, compacted or dropped. A watch stores only its version and the two epochs it saw when it
 * opened; next() compares these with the feed to decide between changes, expiry and the end. It
 * refers to the feed directly, so the feed must outlive it.
 */
#include "core/feed.h"

#include <algorithm>

namespace bf::kubesim {

void Feed::record(Change c) {
  {
    std::lock_guard lock(mu_);
    latest_ = c.rv;
    history_.push_back(std::move(c));
    while (history_.size() > capacity_) {
      // With capacity 3 and versions 1 to 4, dropping 1 sets oldest_ to 1: a watch at 1 can still
      // read 2, 3 and 4.
      oldest_ = history_.front().rv;
      history_.pop_front();
    }
  }
  cv_.notify_all();
}

void Feed::setCapacity(size_t n) {
  std::lock_guard lock(mu_);
  capacity_ = std::max<size_t>(n, 1);
  while (history_.size() > capacity_) {
    oldest_ = history_.front().rv;
    history_.pop_front();
  }
}

int64_t Feed::oldestVersion() const {
  std::lock_guard lock(mu_);
  return oldest_;
}

int64_t Feed::latestVersion() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void Feed::compact() {
  {
    std::lock_guard lock(mu_);
    history_.clear();
    oldest_ = latest_;
    // A watch already at latest_ would pass the position test, so the epoch is what expires it.
    expireEpoch_++;
  }
  cv_.notify_all();
}

void Feed::dropWatches() {
  {
    std::lock_guard lock(mu_);
    dropEpoch_++;
  }
  cv_.notify_all();
}

size_t Feed::openWatches() const {
  std::lock_guard lock(mu_);
  return open_;
}

Feed::Watch::Watch(Feed& f, int64_t from) : f_(f), pos_(from) {
  std::lock_guard lock(f_.mu_);
  expireEpoch_ = f_.expireEpoch_;
  dropEpoch_ = f_.dropEpoch_;
  f_.open_++;
}

Feed::Watch::~Watch() {
  std::lock_guard lock(f_.mu_);
  f_.open_--;
}

Feed::Read Feed::Watch::next(const std::string& resKey, std::chrono::milliseconds d) {
  Read out;
  std::unique_lock lock(f_.mu_);
  auto ready = [&] {
    // A change to another resource also ends the wait, so next() can return no changes and still
    // move its place.
    return f_.latest_ > pos_ || f_.dropEpoch_ != dropEpoch_ || f_.expireEpoch_ != expireEpoch_ ||
           pos_ < f_.oldest_;
  };
  f_.cv_.wait_for(lock, d, ready);
  // The watch's epochs are not updated, so later calls give the same answer at once.
  if (f_.dropEpoch_ != dropEpoch_) {
    out.dropped = true;
    return out;
  }
  if (f_.expireEpoch_ != expireEpoch_ || pos_ < f_.oldest_) {
    out.expired = true;
    out.last = f_.oldest_;
    return out;
  }
  // Binary search works because history_ is in ascending rv order.
  auto it = std::upper_bound(f_.history_.begin(), f_.history_.end(), pos_,
                             [](int64_t rv, const Change& c) { return rv < c.rv; });
  for (; it != f_.history_.end(); ++it) {
    if (it->resKey == resKey) out.changes.push_back(*it);
  }
  pos_ = std::max(pos_, f_.latest_);
  out.last = pos_;
  return out;
}

}  // namespace bf::kubesim
