/*
 * Tests a notification center that calls observers synchronously on the posting thread, in the
 * order they were added. The tests cover removing or adding observers and posting again from
 * inside a callback: observers added during a post are skipped by that post, and observers removed
 * during it are not called by it. An observer that throws is reported on stderr, and the post goes
 * on. Tokens from addObserver are the only handle for removal, and unknown tokens are ignored. One
 * center is also used from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/NotificationCenter.hpp"

namespace ltv::dispatch {
namespace {

// defaultCenter returns one shared object. Its name is scoped per test, and the observer is
// removed again so later tests see no leftover.
TEST(NotificationCenterTest, TheDefaultCenterIsOneForTheProcess) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
  auto& center = NotificationCenter::defaultCenter();
  int calls = 0;
  const auto token = center.addObserver("test.default", [&](const Notification&) { ++calls; });
  center.post("test.default");
  center.removeObserver(token);
  center.post("test.default");
  EXPECT_EQ(calls, 1);
}

// The posting thread runs the observer before post returns, and only observers of the posted name
// are called. The second post carries no userInfo, which arrives as a null Json.
TEST(NotificationCenterTest, DeliversOnThePostingThreadBeforePostReturns) {
  NotificationCenter center;
  std::thread::id deliveredOn;
  Json received;
  int others = 0;
  center.addObserver("test.player.update", [&](const Notification& n) {
    deliveredOn = std::this_thread::get_id();
    received = n.userInfo;
    EXPECT_EQ(n.name, "test.player.update");
  });
  center.addObserver("test.player.closed", [&](const Notification&) { ++others; });

  std::thread::id poster;
  bool deliveredBeforeReturn = false;
  std::thread([&] {
    poster = std::this_thread::get_id();
    center.post("test.player.update", Json{{"time", 12.5}});
    deliveredBeforeReturn = deliveredOn == poster;
  }).join();
  EXPECT_TRUE(deliveredBeforeReturn);
  EXPECT_EQ(received, (Json{{"time", 12.5}}));
  EXPECT_EQ(others, 0);

  center.post("test.player.update");
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
  EXPECT_TRUE(received.is_null());
}

TEST(NotificationCenterTest, ObserversAreCalledInTheOrderTheyWereAdded) {
  NotificationCenter center;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) center.addObserver("test.order", [&, i](const Notification&) { order.push_back(i); });
  center.post("test.order");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(NotificationCenterTest, AnObserverMayRemoveItselfInsideItsCallback) {
  NotificationCenter center;
  int selfCalls = 0, laterCalls = 0;
  NotificationCenter::Token self = 0;
  // self is assigned before the first post, and the callback captures it by reference, so it
  // removes the right token.
  self = center.addObserver("test.once", [&](const Notification&) {
    ++selfCalls;
    center.removeObserver(self);
  });
  center.addObserver("test.once", [&](const Notification&) { ++laterCalls; });
  center.post("test.once");
  center.post("test.once");
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(laterCalls, 2);
}

TEST(NotificationCenterTest, AnObserverRemovedDuringAPostIsNotCalledByIt) {
  NotificationCenter center;
  int secondCalls = 0;
  NotificationCenter::Token second = 0;
  // The first observer removes the second while the post is under way, so that post must skip it.
  center.addObserver("test.remove", [&](const Notification&) { center.removeObserver(second); });
  second = center.addObserver("test.remove", [&](const Notification&) { ++secondCalls; });
  center.post("test.remove");
  EXPECT_EQ(secondCalls, 0);
  center.removeObserver(12345);  // unknown: ignored
}

TEST(NotificationCenterTest, AnObserverMayPostAndAddObserversInsideItsCallback) {
  NotificationCenter center;
  std::vector<std::string> seen;
  bool added = false;
  // The inner post delivers at once, inside the outer callback. added lets the late observer be
  // registered only once, so the second post of test.outer gives outer, inner and then late.
  center.addObserver("test.outer", [&](const Notification&) {
    seen.push_back("outer");
    center.post("test.inner");
    if (!added) {
      added = true;  // registered after the post began: not called by it
      center.addObserver("test.outer", [&](const Notification&) { seen.push_back("late"); });
    }
  });
  center.addObserver("test.inner", [&](const Notification&) { seen.push_back("inner"); });
  center.post("test.outer");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
  center.post("test.outer");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "outer", "inner", "late"}));
}

TEST(NotificationCenterTest, AThrowingObserverIsReportedAndTheOthersStillCalled) {
  NotificationCenter center;
  int calls = 0;
  // The throwing observer is first, so reaching the second proves that the post goes on, and
  // stderr must name the notification.
  center.addObserver("test.throw", [](const Notification&) { throw std::runtime_error("bad"); });
  center.addObserver("test.throw", [&](const Notification&) { ++calls; });
  testing::internal::CaptureStderr();
  center.post("test.throw");
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(errors.find("test.throw"), std::string::npos) << errors;
}

TEST(NotificationCenterTest, PostsAddsAndRemovesFromSeveralThreadsAtOnce) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each of the 4 threads adds, posts and removes 200 times, giving 800 posts. After the joins
      // every observer is gone, so a final post calls nothing.
      for (int i = 0; i < 200; ++i) {
        const auto token = center.addObserver("test.busy", [&](const Notification&) { ++calls; });
        center.post("test.busy");
        center.removeObserver(token);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_GE(calls.load(), 800);  // each post reaches at least its own thread's observer
  const int before = calls.load();
  center.post("test.busy");
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace ltv::dispatch
