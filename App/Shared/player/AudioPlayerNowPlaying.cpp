// The now-playing update: tells the plug-in, then fills the system's now-playing info, per chapter
// or for the whole book, from the platform player's live time.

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
  // The live time of the platform player, in chapter mode too: the stored time moves only at
  // the syncs, and a desktop that ran on from it would run back at each one.
  const auto time = getCurrentTime();
  if (!time) return;
  if (getPlayerSettings().chapterTrack)
    if (const Chapter* chapter = chapterAt(*session, *time)) {
      const std::int64_t number = 1 + (chapter - session->chapters.data());
      NowPlayingInfo::shared().update(chapter->title, number, std::int64_t(session->chapters.size()),
                                      chapter->end - chapter->start, *time - chapter->start, rateManager_->rate(),
                                      rateManager_->defaultRate());
      return;
    }
  NowPlayingInfo::shared().update(std::nullopt, std::nullopt, std::nullopt, session->duration, *time,
                                  rateManager_->rate(), rateManager_->defaultRate());
}

const Chapter* AudioPlayer::chapterAt(const PlaybackSession& session, double time) {
  for (const auto& chapter : session.chapters)
    if (chapter.start <= time && chapter.end > time) return &chapter;
  return nullptr;
}
