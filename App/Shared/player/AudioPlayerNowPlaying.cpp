// The now-playing update: tells the plug-in, then fills the system's now-playing info, per chapter
// or for the whole book.

#include <algorithm>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/NowPlayingInfo.hpp"
#include "App/Shared/player/PlayerNotifications.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/dispatch/NotificationCenter.hpp"

void AudioPlayer::updateNowPlaying() {
  ltv::dispatch::NotificationCenter::defaultCenter().post(PlayerNotifications::update);
  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session) return;
  // In chapter mode the chapter and its time come from the stored time, which the syncs move.
  if (auto chapter = session->currentChapter(); chapter && getPlayerSettings().chapterTrack) {
    const auto& chapters = session->chapters;
    const auto found = std::find(chapters.begin(), chapters.end(), *chapter);
    const std::int64_t number = found == chapters.end() ? 1 : 1 + std::int64_t(found - chapters.begin());
    NowPlayingInfo::shared().update(chapter->title, number, std::int64_t(chapters.size()), chapter->end - chapter->start,
                                    session->currentTime - chapter->start, rateManager_->rate(),
                                    rateManager_->defaultRate());
    return;
  }
  // The whole book runs on the live time of the platform player.
  const auto time = getCurrentTime();
  if (!time) return;
  NowPlayingInfo::shared().update(std::nullopt, std::nullopt, std::nullopt, session->duration, *time,
                                  rateManager_->rate(), rateManager_->defaultRate());
}
