/*
 * Tests the two rate managers over a simulated queue player on a manual clock. The legacy manager
 * writes its chosen rate into the player when play is pressed and keeps its own default. The
 * defaulted manager keeps the platform player's default rate in step with the chosen rate. Each
 * test builds a manager through the fixture's template, which hooks counters to both completions,
 * then drives the player or the manager and checks rates, counters and logged lines. The last test
 * checks that, of the versions tried, the factory picks the legacy manager only for 15.7.
 */
#include <gtest/gtest.h>

#include <memory>

#include "App/Shared/player/DefaultedAudioPlayerRateManager.hpp"
#include "App/Shared/player/LegacyAudioPlayerRateManager.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SimulatedQueuePlayer.hpp"

namespace ltv::test {
namespace {

// A playing simulated player and a manager over it, counting the manager's callbacks.
class RateManagers : public testing::Test {
 protected:
  AppEnvironment env;
  LogCapture log;
  dispatch::ManualClock clock;
  // This member is declared after clock, so the clock already exists when the player is built on
  // it.
  std::shared_ptr<SimulatedQueuePlayer> player = std::make_shared<SimulatedQueuePlayer>(clock);
  std::shared_ptr<AudioPlayerRateManager> manager;
  int rateChanges = 0;
  int defaultRateChanges = 0;

  // One queued item gives the player something to play.
  RateManagers() { player->insert(std::make_shared<media::PlayerItem>(media::UrlAsset{"file:///a.mp3", {}}), nullptr); }

  template <class Manager>
  void make(float defaultRate) {
    // Replaces any earlier manager. The counters are not reset here, so a test that makes two
    // managers keeps counting across both.
    manager = Manager::make(player, defaultRate);
    manager->setRateChangedCompletion([this] { ++rateChanges; });
    manager->setDefaultRateChangedCompletion([this] { ++defaultRateChanges; });
  }

  std::vector<std::string> rateLines() const {
    std::vector<std::string> lines;
    // Matches the text as spelled in the managers' log lines.
    for (const auto& r : log.records())
      if (r.text.find("setPlaybakRate") != std::string::npos) lines.push_back(r.text);
    return lines;
  }
};

TEST_F(RateManagers, LegacyKeepsTheChosenRateWhenThePlatformPlaysAtOne) {
  make<LegacyAudioPlayerRateManager>(1.5f);
  EXPECT_EQ(manager->rate(), 0.0f);
  EXPECT_EQ(player->rate(), 0.0f) << "the player's rate is not touched on construction";

  player->play();  // the platform's own play: 1.0
  EXPECT_EQ(manager->rate(), 1.0f);
  EXPECT_EQ(manager->defaultRate(), 1.5f);
  EXPECT_EQ(defaultRateChanges, 0);

  manager->handlePlayPressed();
  EXPECT_EQ(player->rate(), 1.5f);
  EXPECT_EQ(manager->rate(), 1.5f);
  EXPECT_EQ(manager->defaultRate(), 1.5f);
  EXPECT_EQ(defaultRateChanges, 0) << "an observed rate equal to the default changes nothing";

  player->pause();
  EXPECT_EQ(manager->rate(), 0.0f);
  EXPECT_EQ(manager->defaultRate(), 1.5f);
  // The three changes are 1.0 seen on the platform's play, 1.5 on play pressed, and 0 on pause.
  EXPECT_EQ(rateChanges, 3);
  EXPECT_TRUE(rateLines().empty()) << "observed changes never write the player";
}

TEST_F(RateManagers, LegacyChosenRateBecomesTheDefaultOneIncluded) {
  make<LegacyAudioPlayerRateManager>(1.5f);
  manager->handlePlayPressed();
  ASSERT_EQ(player->rate(), 1.5f);
  // The counter is reset so that only changes from here on are counted.
  rateChanges = 0;

  manager->setPlaybackRate(1.0f);
  EXPECT_EQ(player->rate(), 1.0f);
  EXPECT_EQ(manager->rate(), 1.0f);
  EXPECT_EQ(manager->defaultRate(), 1.0f);
  EXPECT_EQ(defaultRateChanges, 1);
  EXPECT_EQ(rateLines(),
            std::vector<std::string>{"[LegacyAudioPlayerRateManager.cpp] setPlaybakRate rate changed from 1.5 to 1.0"});

  // The rate the player already has: no line and no write, but the rate is reported again.
  const int before = rateChanges;
  int writes = 0;
  // Counts writes to the player's rate. The token stays alive until the end of the test.
  auto watch = player->observeRate([&](float) { ++writes; });
  manager->setPlaybackRate(1.0f);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(rateLines().size(), 1u);
  EXPECT_EQ(rateChanges, before + 1);
}

TEST_F(RateManagers, DefaultedOnAPausedPlayerOnlyChangesTheDefault) {
  player->pause();
  make<DefaultedAudioPlayerRateManager>(1.0f);
  EXPECT_EQ(player->defaultRate(), 1.0f);

  manager->setPlaybackRate(1.25f);
  EXPECT_EQ(manager->defaultRate(), 1.25f);
  EXPECT_EQ(player->defaultRate(), 1.25f);
  EXPECT_EQ(defaultRateChanges, 1);
  // The player is paused, so the manager's rate stays 0 and no rate change fires.
  EXPECT_EQ(manager->rate(), 0.0f);
  EXPECT_EQ(rateChanges, 0);

  player->play();  // the platform plays at its default rate
  EXPECT_EQ(player->rate(), 1.25f);
  EXPECT_EQ(manager->rate(), 1.25f);
  // One change: the platform's play at the new default of 1.25.
  EXPECT_EQ(rateChanges, 1);
}

TEST_F(RateManagers, DefaultedGivesThePlatformPlayerASavedRate) {
  player->pause();
  make<DefaultedAudioPlayerRateManager>(1.5f);
  EXPECT_EQ(player->defaultRate(), 1.5f);
  player->play();  // the platform's own play, before anyone changed the speed
  EXPECT_EQ(player->rate(), 1.5f);
  EXPECT_EQ(manager->rate(), 1.5f);
  EXPECT_EQ(manager->defaultRate(), 1.5f);
}

TEST_F(RateManagers, DefaultedWhilePlayingFollowsThePlatformNotification) {
  player->play();
  make<DefaultedAudioPlayerRateManager>(1.0f);
  EXPECT_EQ(manager->rate(), 1.0f) << "read from the player";

  manager->setPlaybackRate(2.0f);
  EXPECT_EQ(player->rate(), 2.0f);
  EXPECT_EQ(manager->rate(), 2.0f);
  EXPECT_EQ(manager->defaultRate(), 2.0f);
  EXPECT_EQ(defaultRateChanges, 1);
  EXPECT_EQ(rateChanges, 2) << "once for the change, once for the platform's notification of it";

  manager->setPlaybackRate(0.0f);
  EXPECT_EQ(manager->rate(), 0.0f);
  EXPECT_EQ(manager->defaultRate(), 2.0f);
  // The zero rate is kept only by the manager.
  EXPECT_EQ(player->rate(), 2.0f) << "the platform player is not touched";
  EXPECT_EQ(rateChanges, 3);
}

TEST_F(RateManagers, NeitherMakesZeroOrLessTheDefault) {
  for (bool legacy : {true, false}) {
    // Both managers are tried in turn; the second replaces the first in manager.
    if (legacy) make<LegacyAudioPlayerRateManager>(1.25f);
    else make<DefaultedAudioPlayerRateManager>(1.25f);
    for (float rate : {0.0f, -1.0f}) {
      manager->setPlaybackRate(rate);
      // The rate follows any value set, zero and negative included, while the default keeps 1.25.
      EXPECT_EQ(manager->rate(), rate);
      EXPECT_EQ(manager->defaultRate(), 1.25f) << (legacy ? "legacy " : "defaulted ") << rate;
    }
  }
}

TEST_F(RateManagers, ThePlatformVersionPicksTheManager) {
  for (const char* version : {"15.7", "16.0", "17.2"}) {
    sys::setPlatformVersion(version);
    auto made = makeAudioPlayerRateManager(player, 1.0f);
    // The dynamic_cast tells which concrete manager the factory returned.
    const bool legacy = dynamic_cast<LegacyAudioPlayerRateManager*>(made.get()) != nullptr;
    EXPECT_EQ(legacy, std::string(version) == "15.7") << version;
  }
  // The version is set to 16.0 at the end so that later tests do not inherit 17.2.
  sys::setPlatformVersion("16.0");
}

}  // namespace
}  // namespace ltv::test
