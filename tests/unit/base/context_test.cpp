/*
 * Exercises the tree of contexts that carries cancellation and deadlines. An end, by cancel or by
 * time, travels from a context to its descendants along with its reason, and the first reason
 * sticks. The later tests cover onDone: the Registration it returns owns the callback's place, so
 * dropping or releasing it unregisters the callback. Two of them check release() against a
 * callback that is already running, from another thread and from the callback itself.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bf {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.err().text, "");
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.remaining().has_value());
  // waitFor returns false when its own time runs out before the context ends.
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto ctx = Context::background().withTimeout(20ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  // 30s is a ceiling, not a delay: the wait returns once the 20ms deadline passes. It is generous
  // so that a slow machine does not fail the test.
  EXPECT_TRUE(ctx.waitFor(30s));
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().text, "context deadline exceeded");
  EXPECT_EQ(ctx.remaining(), Clock::duration::zero());
  // A later cancel does not rewrite why it ended.
  ctx.cancel();
  EXPECT_EQ(ctx.err().text, "context deadline exceeded");
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto ctx = Context::background().withDeadline(Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().text, "context deadline exceeded");
}

TEST(Context, CancelPropagatesDownNeverUp) {
  auto root = Context::background().withCancel();
  auto child = root.withTimeout(1h);
  auto grandchild = child.withCancel();
  auto sibling = root.withCancel();

  // Cancelling the leaf first shows that the end does not climb; cancelling the root then has to
  // reach the child and the sibling.
  grandchild.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(root.done());

  root.cancel();
  for (const Context* c : {&root, &child, &sibling}) {
    EXPECT_TRUE(c->done());
    EXPECT_EQ(c->err().text, "context canceled");
  }
  // A child made after the parent ended starts out ended.
  auto late = root.withTimeout(1h);
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.err().text, "context canceled");
}

TEST(Context, ParentDeadlineEndsChildWithItsReason) {
  auto parent = Context::background().withTimeout(20ms);
  auto child = parent.withCancel();
  EXPECT_TRUE(child.waitFor(30s));
  EXPECT_EQ(child.err().text, "context deadline exceeded");
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto parent = Context::background().withTimeout(1h);
  const auto pd = *parent.deadline();
  // The effective deadline is the earlier of the two: asking for 2h under a 1h parent gives the
  // parent's deadline exactly, while 1min is kept.
  EXPECT_EQ(*parent.withTimeout(2h).deadline(), pd);
  EXPECT_EQ(*parent.withDeadline(pd + 1s).deadline(), pd);
  EXPECT_EQ(*parent.withCancel().deadline(), pd);
  EXPECT_LT(*parent.withTimeout(1min).deadline(), pd);
  EXPECT_LE(*parent.remaining(), 1h);
}

TEST(Context, OnDoneFiresOnceAndReleasedNeverFires) {
  auto ctx = Context::background().withCancel();
  std::atomic<int> fired{0}, released{0}, dropped{0};
  // The result must be kept in a variable: a discarded Registration would be destroyed at once and
  // unregister the callback.
  auto keep = ctx.onDone([&] { fired++; });
  auto gone = ctx.onDone([&] { released++; });
  gone.release();
  {
    auto scoped = ctx.onDone([&] { dropped++; });
  }  // destroyed: unregistered
  Context::Registration moved;
  moved = ctx.onDone([&] { fired++; });  // moved registrations stay registered
  ctx.cancel();
  ctx.cancel();
  // One call each from keep and moved; the second cancel adds none.
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs at once.
  int late = 0;
  auto r = ctx.onDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  // A registration's owner frees what the callback touches right after release();
  // release must therefore not return while the callback is still running.
  auto ctx = Context::background().withCancel();
  // Atomic because the cancelling thread writes them while this one reads.
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  // The spin above guarantees the callback has begun, so release() meets it in its 50ms sleep. If
  // release() did not wait, finished would still be false on the next line.
  reg.release();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, CallbackMayReleaseItsOwnRegistration) {
  auto ctx = Context::background().withCancel();
  // Declared before the callback so that the lambda can capture it; it is filled in before
  // cancel() runs the callback.
  Context::Registration reg;
  int fired = 0;
  reg = ctx.onDone([&] {
    fired++;
    reg.release();  // same thread: must not wait for itself
  });
  ctx.cancel();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace bf
