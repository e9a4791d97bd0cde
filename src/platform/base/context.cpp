/*
 * Keeps each context as a shared state that ends once and then runs the callbacks registered on
 * it. The end comes from cancel(), a deadline or the parent's callback, and finish() carries it
 * out in each case. Parent and child hold only weak pointers to each other: the parent keeps a
 * callback, the child the registration that removes it. A state's fields are guarded by its own
 * mutex, which is released while a callback runs.
 */
#include "platform/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bf {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool isDone = false;
  std::string errText;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by finish(), so a Registration released meanwhile waits
  // for it: the callback may touch what the registration's owner is about to free.
  uint64_t runningId = 0;
  std::thread::id runningThread;
  Registration parentReg;  // unregisters from the parent when this state dies

  void finish(const std::string& why) {
    std::unique_lock<std::mutex> lk(mu);
    // The first end wins: a cancel() after the deadline leaves the deadline text in place.
    if (isDone) return;
    // Set under the mutex before the loop, so an onDone() during it runs its function itself and
    // adds nothing to the map.
    isDone = true;
    errText = why;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      runningId = it->first;
      runningThread = std::this_thread::get_id();
      // The entry goes before the unlock, because release() on another thread may change the map
      // while fn runs. The callback may also lock mu itself, as linkToParent's does to read
      // errText.
      callbacks.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      runningId = 0;
      cv.notify_all();
    }
  }
};

namespace {

const char kDeadline[] = "context deadline exceeded";
const char kCanceled[] = "context canceled";

// One thread ends contexts whose deadline has passed, so callbacks registered with
// onDone (aborting a transfer, killing a child) run on time even when nobody polls.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.emplace(when, std::move(s));
    }
    // The new deadline may be earlier than the one being waited for, so the thread must look at
    // the queue again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = q_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      // Entries stay until their time: a context that is gone gives null here, and one that
      // already ended ignores finish().
      auto s = first->second.lock();
      q_.erase(first);
      if (s) {
        // A callback may create another context with a deadline, and add() needs mu_.
        lk.unlock();
        s->finish(kDeadline);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> q_;
};

// Makes `child` end when its parent ends, with the parent's reason.
Context::Registration linkToParent(const Context& parent,
                                   const std::weak_ptr<Context::State>& parentState,
                                   const std::shared_ptr<Context::State>& child) {
  // A strong pointer would keep the child alive in the parent's map until the parent ended.
  std::weak_ptr<Context::State> weak = child;
  return parent.onDone([weak, parentState] {
    auto c = weak.lock();
    auto p = parentState.lock();
    if (!c) return;
    std::string why = kCanceled;
    if (p) {
      std::lock_guard<std::mutex> lk(p->mu);
      why = p->errText;
    }
    c->finish(why);
  });
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(Clock::time_point t) const {
  auto child = std::make_shared<State>();
  std::optional<Clock::time_point> parentDl;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    parentDl = s_->deadline;
  }
  // With 10 s left on the parent, a 15 s timeout gives a child that ends after 10 s.
  child->deadline = (parentDl && *parentDl < t) ? *parentDl : t;
  child->parentReg = linkToParent(*this, s_, child);
  // Ending here makes done() true on return, without waiting for the timer thread.
  if (*child->deadline <= Clock::now()) {
    child->finish(kDeadline);
  } else {
    DeadlineTimer::get().add(*child->deadline, child);
  }
  return Context(child);
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    // Kept for deadline() and remaining(); no timer entry is made, so the deadline reaches this
    // child through the parent.
    child->deadline = s_->deadline;
  }
  child->parentReg = linkToParent(*this, s_, child);
  return Context(child);
}

void Context::cancel() const { s_->finish(kCanceled); }

bool Context::done() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->isDone;
}

Error Context::err() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return Error(s_->errText);
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
  auto dl = deadline();
  if (!dl) return std::nullopt;
  auto now = Clock::now();
  return *dl > now ? *dl - now : Clock::duration::zero();
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->isDone; });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->isDone) {
      r.id_ = s_->nextId++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = s_;
      return r;
    }
  }
  // The context has ended: fn runs on the caller's thread, outside the mutex, and the returned
  // registration stays empty.
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
  if (id_ == 0) return;
  if (auto s = std::static_pointer_cast<State>(state_.lock())) {
    std::unique_lock<std::mutex> lk(s->mu);
    s->callbacks.erase(id_);
    // If finish() already took the callback, the erase found nothing and this waits until it
    // returns. On the callback's own thread that wait would never end, as when linkToParent's
    // callback drops the last owner of a child.
    if (s->runningThread != std::this_thread::get_id()) {
      s->cv.wait(lk, [&] { return s->runningId != id_; });
    }
  }
  id_ = 0;
  state_.reset();
}

}  // namespace bf
