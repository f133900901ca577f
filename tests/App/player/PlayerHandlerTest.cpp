// The one engine of the process, the sessions it leaves active, the sleep-time shifts and what
// it reports.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "App/Shared/player/NowPlayingInfo.hpp"
#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/player/PlayerNotifications.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/UnifiedLog.hpp"
#include "tests/App/database/MainLoopThread.hpp"
#include "tests/App/player/PlayerFixture.hpp"
#include "tests/support/HeldNotification.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {
namespace {

class Handler : public PlayerFixture {
 protected:
  ~Handler() override {
    PlayerHandler::stopPlayback();
    PlayerProgress::waitForPendingSyncs();
  }
  // Another stored session, of the given server (none: no server id).
  void storeOther(const std::string& id, std::optional<std::string> serverId, bool active) {
    PlaybackSession other = session;
    other.storeRow.reset();
    other.id = id;
    other.serverConnectionConfigId = std::move(serverId);
    other.isActiveSession = active;
    store::Store::open()->write([&](store::Transaction& tx) { tx.add(other); });
  }
  bool isActive(const std::string& id) { return Database::shared().getPlaybackSession(id)->isActiveSession; }
};

TEST_F(Handler, StartingASessionReplacesTheEngineAndLeavesItTheOnlyActiveOneOfItsServer) {
  makeSession({{0, 100}}, 10);
  session.serverConnectionConfigId = "server-1";
  storeSession();
  storeOther("a", "server-1", true);
  storeOther("b", "server-1", false);
  storeOther("elsewhere", "server-2", true);
  storeOther("serverless", std::nullopt, true);

  PlayerHandler::startPlayback("a", true, 1.0f);
  const auto first = PlayerHandler::player();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sessionId(), "a");
  EXPECT_EQ(first->status(), PlayerStatus::playing);
  EXPECT_TRUE(isActive("a")) << "the session being started stays active";

  // The old engine is destroyed while it is still in the slot.
  std::shared_ptr<AudioPlayer> inSlotWhenClosed;
  auto& center = dispatch::NotificationCenter::defaultCenter();
  const auto closed = center.addObserver("com.lyretomevaults.app.player.closed", [&](const dispatch::Notification&) {
    inSlotWhenClosed = PlayerHandler::player();
  });
  PlayerHandler::startPlayback("b", false, 1.0f);
  center.removeObserver(closed);
  EXPECT_EQ(inSlotWhenClosed, first);
  const auto second = PlayerHandler::player();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->sessionId(), "b");
  EXPECT_TRUE(first->isDestroyed());
  EXPECT_FALSE(isActive("a"));
  EXPECT_FALSE(isActive("b")) << "its own flag is left as it was";
  EXPECT_FALSE(isActive(kSessionId));
  EXPECT_TRUE(isActive("elsewhere"));
  EXPECT_TRUE(isActive("serverless"));
  EXPECT_EQ(std::get<std::string>(NowPlayingInfo::shared().nowPlayingInfo().at("title")), "Unknown title");
}

TEST_F(Handler, AnUnknownSessionOrOneWithoutAnItemKeepsThePlayerPlaying) {
  makeSession({{0, 100}}, 10);
  PlayerHandler::startPlayback(kSessionId, true, 1.0f);
  const auto running = PlayerHandler::player();
  session.storeRow.reset();
  session.id = "no-item";
  session.libraryItemId.reset();
  storeSession();
  const auto posted = notifications().size();
  for (const char* id : {"unknown", "no-item"}) {
    PlayerHandler::startPlayback(id, true, 1.0f);
    EXPECT_EQ(PlayerHandler::player(), running) << id;
  }
  EXPECT_EQ(notifications().size(), posted);
  EXPECT_EQ(running->status(), PlayerStatus::playing);
}

TEST_F(Handler, StoppingWithoutAPlayerStillDeactivatesAndClearsTheNowPlayingInformation) {
  makeSession({{0, 100}}, 10);
  session.serverConnectionConfigId = "server-1";
  storeSession();
  NowPlayingInfo::shared().setSessionMetadata({"x", "li", "Title", std::nullopt, false});
  media::mediaServices().nowPlayingCenter->setNowPlayingInfo(media::NowPlayingDictionary{{"title", std::string("x")}});
  PlayerHandler::stopPlayback();
  EXPECT_EQ(PlayerHandler::player(), nullptr);
  EXPECT_FALSE(isActive(kSessionId));
  EXPECT_TRUE(NowPlayingInfo::shared().nowPlayingInfo().empty());
  EXPECT_EQ(media::mediaServices().nowPlayingCenter->nowPlayingInfo(), std::nullopt);
}

// The pause of a stop posts a now-playing update on the main queue; it comes after the clearing.
TEST_F(Handler, AStoppedPlayersLastNowPlayingUpdateDoesNotShowItAgain) {
  makeSession({{0, 100}}, 10);
  PlayerHandler::startPlayback(kSessionId, true, 1.0f);
  tick();
  ASSERT_NE(media::mediaServices().nowPlayingCenter->nowPlayingInfo(), std::nullopt);
  PlayerHandler::stopPlayback();
  dispatch::MainRunLoop::shared().runPending();
  EXPECT_TRUE(NowPlayingInfo::shared().nowPlayingInfo().empty());
  EXPECT_EQ(media::mediaServices().nowPlayingCenter->nowPlayingInfo(), std::nullopt);
}

TEST_F(Handler, WithoutACurrentServerOnlySessionsWithoutAServerAreDeactivated) {
  makeSession({{0, 100}}, 10);
  session.serverConnectionConfigId.reset();
  storeSession();
  storeOther("of-a-server", "server-1", true);
  Database::shared().setServerConnectionConfigActiveIndex(std::nullopt);
  PlayerHandler::deactivateOtherSessions(std::nullopt);
  EXPECT_FALSE(isActive(kSessionId));
  EXPECT_TRUE(isActive("of-a-server"));
}

TEST_F(Handler, ShiftingTheSleepTimeMovesATimeModeRemainderAndDropsAChapterTimer) {
  makeSession({{0, 1000}}, 10);
  PlayerHandler::startPlayback(kSessionId, true, 1.0f);
  const auto engine = PlayerHandler::player();
  settle();  // the start's own observer calls post their updates before the timer's are looked at

  engine->startChapterSleepTimer(500);
  ASSERT_EQ(engine->sleepTimeChapterStopAt(), 500);
  auto posted = notifications().size();
  PlayerHandler::increaseSleepTime(60);
  EXPECT_EQ(engine->sleepTimeChapterStopAt(), std::nullopt);
  EXPECT_EQ(engine->getSleepTimeRemaining(), std::nullopt);
  EXPECT_EQ(notifications().size(), posted) << "nothing to tell";

  engine->startSleepTimer(100);
  PlayerHandler::increaseSleepTime(30);
  EXPECT_EQ(engine->getSleepTimeRemaining(), 130);
  EXPECT_EQ(notifications().back(), "sleep.set");
  PlayerHandler::decreaseSleepTime(200);
  EXPECT_EQ(engine->getSleepTimeRemaining(), -70);
  tick();
  EXPECT_EQ(engine->status(), PlayerStatus::paused);
  EXPECT_EQ(engine->getSleepTimeRemaining(), std::nullopt);
}

// Two quick prepares: the first one's server completion starts its session on the main thread
// just as the second one stops playback on the plug-in's call thread.
TEST_F(Handler, AStartOnTheMainThreadAndAStopOnAnotherNeverWaitForEachOther) {
  makeSession({{0, 100}}, 10);
  storeOther("session-2", "server-1", true);
  PlayerHandler::startPlayback(kSessionId, true, 1.0f);
  const auto first = PlayerHandler::player();
  ASSERT_TRUE(first);

  std::promise<void> started;
  std::atomic<bool> completionQueued{false};
  // The stop's pause logs this line before anything of it waits on the main thread: the moment
  // the completion comes in.
  sys::setLogSink([&](const sys::LogRecord& record) {
    if (record.text.find("PAUSE: Pausing playback") == std::string::npos || completionQueued.exchange(true)) return;
    dispatch::MainRunLoop::shared().async([&] {
      PlayerHandler::startPlayback("session-2", true, 1.0f);
      started.set_value();
    });
  });
  std::future<void> stopped;
  {
    MainLoopThread mainLoop;
    ASSERT_TRUE(eventually([] { return !dispatch::MainRunLoop::shared().isMainThread(); }));
    stopped = std::async(std::launch::async, [] { PlayerHandler::stopPlayback(); });
    const auto deadline = std::chrono::steady_clock::now() + patience;
    if (stopped.wait_until(deadline) != std::future_status::ready ||
        started.get_future().wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "the start and the stop wait for each other";
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);  // the threads are stuck for good and cannot be joined
    }
  }
  sys::setLogSink({});
  dispatch::MainRunLoop::shared().runPending();  // the test's thread drives the loop again

  EXPECT_TRUE(first->isDestroyed());
  const auto second = PlayerHandler::player();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sessionId(), "session-2");
  EXPECT_FALSE(second->isDestroyed());
}

// An observer call of the engine under way holds the engine: the process's end waits for it, or
// it would run on into the teardown of what it reads.
TEST_F(Handler, TheProcessEndWaitsForTheEnginesObserverCallUnderWay) {
  makeSession({{0, 100}}, 10);
  PlayerHandler::startPlayback(kSessionId, true, 1.0f);
  ASSERT_TRUE(PlayerHandler::player());
  settle();
  HeldNotification held(PlayerNotifications::update);
  platform->advance(std::chrono::seconds(1));  // the engine's queue refreshes the now-playing information
  ASSERT_TRUE(eventually([&] { return held.holding(); }));

  bool endedFirst = false;
  {
    MainLoopThread mainLoop;  // as in the program, the main thread runs while the engine ends
    ASSERT_TRUE(eventually([] { return !dispatch::MainRunLoop::shared().isMainThread(); }));
    auto ended = std::async(std::launch::async, [] { PlayerHandler::endWithTheProcess(); });
    endedFirst = ended.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    held.release();
    ASSERT_EQ(ended.wait_for(patience), std::future_status::ready);
  }
  dispatch::MainRunLoop::shared().runPending();  // the test's thread drives the loop again
  EXPECT_FALSE(endedFirst) << "the end did not wait for the observer call under way";
  EXPECT_EQ(PlayerHandler::player(), nullptr);
}

TEST_F(Handler, MetadataAndPlayMethodComeFromTheEngineAndItsStoredSession) {
  EXPECT_EQ(PlayerHandler::currentPlaybackMetadata(), std::nullopt);
  EXPECT_EQ(PlayerHandler::currentPlayMethod(), std::nullopt);

  options.itemsReadyWhenCurrent = false;
  makeSession({{0, 100}, {100, 50}}, 120);
  PlayerHandler::startPlayback(kSessionId, false, 1.0f);
  EXPECT_EQ(PlayerHandler::currentPlaybackMetadata(), std::nullopt) << "uninitialized";
  EXPECT_EQ(PlayerHandler::currentPlayMethod(), 1);

  platform->currentItem()->setStatus(media::ItemStatus::readyToPlay);
  EXPECT_EQ(PlayerHandler::currentPlaybackMetadata(), (PlaybackMetadata{150, 120, PlayerState::ready}));

  platform->seek(5);
  store::Store::open()->write([&](store::Transaction& tx) { tx.remove(*storedSession()); });
  EXPECT_EQ(PlayerHandler::currentPlayMethod(), std::nullopt);
  // Without the session the engine has no time either.
  EXPECT_EQ(PlayerHandler::currentPlaybackMetadata(), (PlaybackMetadata{0, 0, PlayerState::ready}));
}

}  // namespace
}  // namespace ltv::test
