#pragma once
// Context: a deadline and a cancellation signal that flow from a request into every
// outbound call and child process made on its behalf. A child context ends when its
// parent ends, at its own deadline, or when cancelled.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/result.h"

namespace bf {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends unless cancelled.
  static Context background();

  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;
  Context withCancel() const;

  // Ends this context (and its children) with "context canceled".
  void cancel() const;

  bool done() const;
  // "context deadline exceeded" or "context canceled"; empty text while not done.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (zero when past); nullopt without a deadline.
  std::optional<Clock::duration> remaining() const;

  // Blocks until done or until d has passed; true when the context is done.
  bool waitFor(Clock::duration d) const;

  // Runs fn once when the context ends (at once if it already has). The returned
  // handle unregisters fn when destroyed; keep it alive as long as fn may run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void release();

   private:
    friend class Context;
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A derived context that cancels itself when it goes out of scope: the deadline made
// for a block of work ends with the block, so nothing registered on it (a transfer, a
// child process, the timer's entry) outlives the work.
//   const ScopedContext ctx(r.ctx.withTimeout(15s));
class ScopedContext : public Context {
 public:
  explicit ScopedContext(Context c) : Context(std::move(c)) {}
  ~ScopedContext() { cancel(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
};

}  // namespace bf
