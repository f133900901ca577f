/*
 * Tests a simulated queue player driven by a manual clock. Advancing the clock moves media time at
 * the current rate, moves on to the next item at each item's end, and stops when the queue runs
 * out. Time observers post their calls to an executor, and a held seek finishes only when the test
 * completes it. HeldTasks is an executor that runs its tasks only when asked. Fixture gives the
 * player two items that last 10 s and 5 s.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/SimulatedQueuePlayer.hpp"

namespace ltv::test {
namespace {

using namespace std::chrono_literals;
using media::ItemStatus;
using media::PlayerItem;

// Keeps the tasks handed to it until the test runs them.
class HeldTasks final : public dispatch::Executor {
 public:
  // Tasks wait here until runAll, while sync runs its task at once.
  void async(dispatch::Task task) override { tasks_.push_back(std::move(task)); }
  void sync(dispatch::Task task) override { task(); }
  // The delay is ignored, so a delayed task also waits for runAll.
  void asyncAfter(dispatch::Duration, dispatch::Task task) override { async(std::move(task)); }
  void runAll() {
    // The list is swapped out before the loop, so a task that queues more tasks leaves them for
    // the next runAll instead of growing the vector being iterated.
    auto tasks = std::exchange(tasks_, {});
    for (auto& task : tasks) task();
  }

 private:
  std::vector<dispatch::Task> tasks_;
};

struct Fixture {
  dispatch::ManualClock clock;
  std::shared_ptr<PlayerItem> first = std::make_shared<PlayerItem>(media::UrlAsset{"file:///a.mp3", {}});
  std::shared_ptr<PlayerItem> second = std::make_shared<PlayerItem>(media::UrlAsset{"file:///b.mp3", {}});
  SimulatedQueuePlayer player;

  // withDurations runs while player is being built and reads first through this. That works
  // because first is declared, and so constructed, before player.
  explicit Fixture(SimulatedQueuePlayer::Options options = {}) : player(clock, withDurations(std::move(options))) {}

  SimulatedQueuePlayer::Options withDurations(SimulatedQueuePlayer::Options options) {
    // This replaces any durationOf the caller passed. first lasts 10 s, and every other item,
    // second included, lasts 5 s.
    options.durationOf = [this](const PlayerItem& item) -> std::optional<double> {
      return &item == first.get() ? 10.0 : 5.0;
    };
    return options;
  }
};

TEST(SimulatedQueuePlayerTest, PlaysThroughTheQueueOnTheClockAndStopsAtItsEnd) {
  Fixture f;
  std::vector<std::shared_ptr<PlayerItem>> currentItems;
  std::vector<float> rates;
  auto currentObservation = f.player.observeCurrentItem([&](const auto& item) { currentItems.push_back(item); });
  auto rateObservation = f.player.observeRate([&](float rate) { rates.push_back(rate); });

  // Before any item is inserted, the current time is NaN.
  EXPECT_TRUE(std::isnan(f.player.currentTime()));
  f.player.insert(f.first, nullptr);
  f.player.insert(f.second, f.first);
  EXPECT_EQ(f.first->status(), ItemStatus::readyToPlay);
  EXPECT_EQ(f.second->status(), ItemStatus::unknown);  // not current yet

  // play() starts at the default rate of 2, so 3 s of clock moves media time to 6.0.
  f.player.setDefaultRate(2.0f);
  f.player.play();
  f.player.advance(3s);
  EXPECT_DOUBLE_EQ(f.player.currentTime(), 6.0);
  f.player.advance(3s);  // 10 s of the first item took 5 s; 1 s at rate 2 into the second
  EXPECT_EQ(f.player.currentItem(), f.second);
  EXPECT_EQ(f.second->status(), ItemStatus::readyToPlay);
  EXPECT_DOUBLE_EQ(f.player.currentTime(), 2.0);
  // second's 5 s take 2.5 s of clock at rate 2, so 10 s runs well past the end of the queue.
  f.player.advance(10s);

  EXPECT_EQ(f.player.currentItem(), nullptr);
  EXPECT_EQ(f.player.rate(), 0.0f);
  // Registering the observers called neither of them, so each list starts with the first change:
  // insert made first current, and play set the rate to 2.
  EXPECT_EQ(currentItems, (std::vector<std::shared_ptr<PlayerItem>>{f.first, f.second, nullptr}));
  EXPECT_EQ(rates, (std::vector<float>{2.0f, 0.0f}));
}

TEST(SimulatedQueuePlayerTest, TimeObserversFollowMediaTimeOnTheirQueue) {
  Fixture f;
  HeldTasks queue;
  std::vector<double> ticks;
  int boundaries = 0;
  f.player.insert(f.first, nullptr);
  auto periodic = f.player.addPeriodicTimeObserver(1.0, queue, [&](double time) { ticks.push_back(time); });
  f.player.addBoundaryTimeObserver({3.5}, queue, [&] { ++boundaries; });

  f.player.setRate(2.0f);  // starting calls each periodic observer once
  // Four steps of 0.5 s at rate 2 move media time to 4.0. This queues ticks at 1, 2, 3 and 4 after
  // the starting 0.0, and crosses the 3.5 boundary once.
  for (int i = 0; i < 4; ++i) f.player.advance(500ms);
  EXPECT_TRUE(ticks.empty());  // nothing runs before its queue runs it
  queue.runAll();
  EXPECT_EQ(ticks, (std::vector<double>{0.0, 1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(boundaries, 1);

  f.player.advance(500ms);
  f.player.removeTimeObserver(periodic);  // a call already queued is skipped
  queue.runAll();
  // The 5.0 tick queued by the last advance never ran.
  EXPECT_EQ(ticks.size(), 5u);
}

TEST(SimulatedQueuePlayerTest, AHeldSeekReplacedByAnotherDoesNotFinish) {
  // Items stay unknown when they become current, and seeks wait for completePendingSeek.
  Fixture f({.itemsReadyWhenCurrent = false, .holdSeeks = true, .durationOf = {}});
  std::vector<std::string> completions;
  f.player.insert(f.first, nullptr);
  EXPECT_TRUE(std::isnan(f.player.currentTime()));  // not ready: no time yet

  f.player.seek(4, media::SeekTolerance::zero(),
                [&](bool finished) { completions.push_back(finished ? "4 done" : "4 not"); });
  // This seek replaces the held one, whose completion gets false. It uses the default tolerance,
  // which is not zero.
  f.player.seek(7, [&](bool finished) { completions.push_back(finished ? "7 done" : "7 not"); });
  f.first->setStatus(ItemStatus::readyToPlay);
  EXPECT_TRUE(f.player.completePendingSeek());
  // Only one seek was still pending, so a second completion finds nothing.
  EXPECT_FALSE(f.player.completePendingSeek());

  EXPECT_EQ(completions, (std::vector<std::string>{"4 not", "7 done"}));
  EXPECT_DOUBLE_EQ(f.player.currentTime(), 7.0);
  // seeks() keeps every request, including the one that was replaced.
  ASSERT_EQ(f.player.seeks().size(), 2u);
  EXPECT_TRUE(f.player.seeks()[0].tolerance.isZero());
  EXPECT_FALSE(f.player.seeks()[1].tolerance.isZero());
}

}  // namespace
}  // namespace ltv::test
