#include "App/Shared/player/PlayerHandler.hpp"

#include <mutex>

#include "App/Shared/player/NowPlayingInfo.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

namespace {

std::mutex slotMutex;
std::shared_ptr<AudioPlayer> slot;

void setPlayer(std::shared_ptr<AudioPlayer> player) {
  std::lock_guard lock(slotMutex);
  slot = std::move(player);
}

void shiftSleepTime(double seconds) {
  auto player = PlayerHandler::player();
  if (!player) return;
  player->removeChapterSleepTimer();
  if (player->shiftSleepTimeRemaining(seconds))
    ltv::dispatch::NotificationCenter::defaultCenter().post("com.lyretomevaults.app.player.sleep.set");
}

void clearNowPlaying() {
  NowPlayingInfo::shared().setNowPlayingInfo({});
  ltv::media::mediaServices().nowPlayingCenter->setNowPlayingInfo(std::nullopt);
}

void replacePlayer(const std::string& sessionId, bool playWhenReady, float playbackRate) {
  auto session = Database::shared().getPlaybackSession(sessionId);
  if (!session || !session->libraryItemId) return;
  // Destroyed while still in the slot: what it posts meanwhile is taken as the old engine's.
  if (auto old = PlayerHandler::player()) {
    old->destroy();
    setPlayer(nullptr);
  }
  PlayerHandler::deactivateOtherSessions(sessionId);
  NowPlayingInfo::shared().setSessionMetadata(
      NowPlayingMetadata{session->id, *session->libraryItemId, session->displayTitle.value_or("Unknown title"),
                         session->displayAuthor, session->localLibraryItem.has_value()});
  setPlayer(AudioPlayer::make(sessionId, playWhenReady, playbackRate));
}

}  // namespace

std::shared_ptr<AudioPlayer> PlayerHandler::player() {
  std::lock_guard lock(slotMutex);
  return slot;
}

// The engine is replaced on the main thread, one replacement after the other, so that two never
// exist at once. No lock serves for that: the engine's pause and destroy wait on the main thread,
// which may itself be starting the next session (a server completion) and would wait for the lock.
void PlayerHandler::startPlayback(const std::string& sessionId, bool playWhenReady, float playbackRate) {
  ltv::dispatch::onMainThread([&] { replacePlayer(sessionId, playWhenReady, playbackRate); });
}

void PlayerHandler::stopPlayback() {
  ltv::dispatch::onMainThread([] {
    // destroy pauses: its sync is the stop's one.
    if (auto old = player()) old->destroy();
    setPlayer(nullptr);
    deactivateOtherSessions(std::nullopt);
    clearNowPlaying();
    // The engine's pause queued a now-playing update on the main queue; clearing again behind it
    // keeps the stopped item from showing again, unless another session has started meanwhile.
    ltv::dispatch::MainRunLoop::shared().async([] {
      if (!player()) clearNowPlaying();
    });
  });
}

void PlayerHandler::endWithTheProcess() {
  // No replacement comes any more: the bridge has drained. Destroyed while still in the slot, as
  // in a replacement.
  std::shared_ptr<AudioPlayer> ending = player();
  if (ending) {
    ending->destroy();
    // A call of an observer already under way holds the engine and would outlive the process.
    ending->waitForQueuedObserverCalls();
  }
  setPlayer(nullptr);
  // The last hold: the engine's player stops its loop here.
  ending.reset();
}

void PlayerHandler::deactivateOtherSessions(const std::optional<std::string>& keepSessionId) {
  try {
    const auto server = Store::serverConfig();
    const std::optional<std::string> serverId = server ? std::optional(server->id) : std::nullopt;
    ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
      auto active = tx.store().filter<PlaybackSession>(
          [&](const PlaybackSession& s) { return s.isActiveSession && s.serverConnectionConfigId == serverId; });
      for (auto& session : active) {
        if (keepSessionId && *keepSessionId == session.id) continue;
        session.isActiveSession = false;
        tx.update(session);
      }
    });
  } catch (const std::exception& e) {
    ltv::sys::printToConsole("Failed to cleanup sessions");
    ltv::sys::printToConsole(e.what());
  }
}

void PlayerHandler::increaseSleepTime(double seconds) { shiftSleepTime(seconds); }

void PlayerHandler::decreaseSleepTime(double seconds) { shiftSleepTime(-seconds); }

std::optional<std::int64_t> PlayerHandler::currentPlayMethod() {
  auto current = player();
  if (!current) return std::nullopt;
  auto session = Database::shared().getPlaybackSession(current->sessionId());
  if (!session) return std::nullopt;
  return session->playMethod;
}

std::optional<PlaybackMetadata> PlayerHandler::currentPlaybackMetadata() {
  auto current = player();
  if (!current || current->status() == PlayerStatus::uninitialized) return std::nullopt;
  auto session = Database::shared().getPlaybackSession(current->sessionId());
  return PlaybackMetadata{session ? session->duration : 0, current->getCurrentTime().value_or(0), PlayerState::ready};
}
