#include "App/Shared/player/AudioPlayer.hpp"

#include <algorithm>
#include <cmath>

#include "App/Shared/player/PlayerNotifications.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/player/PlayerTimeUtils.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/foundation/NumberText.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"
#include "platform/system/RemoteControlEvents.hpp"

using ltv::formatDouble;
using ltv::dispatch::onMainThread;
using ltv::media::ItemStatus;
using ltv::media::PlayerItem;
using ltv::media::SeekTolerance;
using ltv::media::UrlAsset;

namespace {

void post(const char* name) { ltv::dispatch::NotificationCenter::defaultCenter().post(name); }

// Platform times are asked for in milliseconds.
double atTimescale1000(double seconds) { return std::round(seconds * 1000) / 1000; }

double startOf(const AudioTrack& track) { return track.startOffset.value_or(0); }

const AudioTrack* trackAt(const PlaybackSession& session, std::int64_t index) {
  if (index < 0 || std::size_t(index) >= session.audioTracks.size()) return nullptr;
  return &session.audioTracks[std::size_t(index)];
}

// The server's inode id of the file a track plays, which only the direct-play file URL needs.
std::string inodeIdOf(const PlaybackSession& session, const AudioTrack& track) {
  if (session.localLibraryItem) return "";
  const std::string path = track.metadata ? track.metadata->path : "";
  if (!session.libraryItem || !session.libraryItem->media) return "";
  const auto& media = *session.libraryItem->media;
  if (session.episodeId) {
    for (const auto& episode : media.episodes)
      if (episode.audioFile && episode.audioFile->metadata && episode.audioFile->metadata->path == path)
        return episode.audioFile->ino;
    return "";
  }
  for (const auto& file : media.audioFiles)
    if (file.metadata && file.metadata->path == path) return file.ino;
  return "";
}

// The file URL of the older servers, which carries the token in its query.
std::optional<UrlAsset> tokenFileAsset(const std::string& libraryItemId, const std::string& inodeId) {
  auto server = Store::serverConfig();
  if (!server) return std::nullopt;
  return UrlAsset{server->address + "/api/items/" + ApiClient::escapedId(libraryItemId) + "/file/" +
                      ApiClient::escapedId(inodeId) + "?token=" + server->token(),
                  {}};
}

}  // namespace

// The status observation of one item, with the last status handled: the status the engine reads
// at installation may also reach it through the observation, and must be handled once.
struct AudioPlayer::StatusWatch {
  std::shared_ptr<PlayerItem> item;
  std::mutex mutex;
  std::optional<ItemStatus> handled;
  ltv::media::Observation observation;

  bool takes(ItemStatus status) {
    std::lock_guard lock(mutex);
    if (handled == status) return false;
    handled = status;
    return true;
  }
};

AudioPlayer::AudioPlayer(std::string sessionId, bool playWhenReady)
    : queue_("LTVAudioPlayerQueue"), playWhenReady_(playWhenReady), sessionId_(std::move(sessionId)) {}

// The observations end with their members. The platform player may outlive the engine (a test
// holds it): its time observers must not call into the engine's queue once that is gone.
AudioPlayer::~AudioPlayer() {
  if (!audioPlayer_) return;
  removeTimeObservers();
  removeChapterSleepTimer();
  removeAudioSessionObservers();
}

std::shared_ptr<AudioPlayer> AudioPlayer::make(std::string sessionId, bool playWhenReady, float playbackRate) {
  std::shared_ptr<AudioPlayer> player(new AudioPlayer(std::move(sessionId), playWhenReady));
  player->initialize(playbackRate);
  return player;
}

void AudioPlayer::initialize(float playbackRate) {
  const auto services = ltv::media::mediaServices();
  audioPlayer_ = services.makeQueuePlayer();
  audioPlayer_->setAutomaticallyWaitsToMinimizeStalling(true);
  audioSession_ = services.audioSession;
  // A stored speed of an older version may be anything: what is no speed plays at 1.0.
  rateManager_ =
      makeAudioPlayerRateManager(audioPlayer_, AudioPlayerRateManager::usableRate(playbackRate).value_or(1.0f));
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  rateManager_->setRateChangedCompletion([weak] {
    if (auto self = weak.lock()) self->updateNowPlaying();
  });
  rateManager_->setDefaultRateChangedCompletion([weak] {
    if (auto self = weak.lock()) onMainThread([&] { self->setupTimeObservers(); });
  });

  if (!audioSession_->setCategory(ltv::media::AudioSessionCategory::playback,
                                  ltv::media::AudioSessionMode::spokenAudio))
    logError("Failed to set AVAudioSession category");
  setupRemoteTransportControls();

  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session) {
    logError("Failed to fetch playback session. Player will not initialize");
    post(PlayerNotifications::failed);
    return;
  }
  addAudioSessionObservers();
  currentItemObservation_ = audioPlayer_->observeCurrentItem([weak](const std::shared_ptr<PlayerItem>& item) {
    if (auto self = weak.lock()) self->handleCurrentItemChange(item);
  });
  buildQueue(*session);

  currentTrackIndex_ = getItemIndexForTime(session->currentTime);
  const auto items = itemsFrom(currentTrackIndex_);
  logInfo("Starting track index " + std::to_string(currentTrackIndex_) + " for start time " +
          formatDouble(session->currentTime));
  logInfo("Setting player items " + std::to_string(items.size()));
  for (const auto& item : items) audioPlayer_->insert(item, nullptr);
  // Without an item nothing ever becomes ready: the web application must learn that now.
  if (allPlayerItems_.empty()) post(PlayerNotifications::failed);

  onMainThread([this] { setupTimeObservers(); });
  setupQueueObserver();
  setupQueueItemStatusObserver();
  logInfo("Audioplayer ready");
}

void AudioPlayer::buildQueue(const PlaybackSession& session) {
  const std::string libraryItemId = session.libraryItemId.value_or("");
  for (std::size_t i = 0; i < session.audioTracks.size(); ++i) {
    const auto& track = session.audioTracks[i];
    auto asset = getAssetForTrack(libraryItemId, track, inodeIdOf(session, track));
    if (!asset) continue;
    auto item = std::make_shared<PlayerItem>(std::move(*asset));
    if (session.playMethod == 2) item->setPreferredForwardBufferDuration(50);
    allPlayerItems_.push_back({std::int64_t(i), std::move(item)});
  }
}

std::optional<std::int64_t> AudioPlayer::trackIndexOf(const std::shared_ptr<PlayerItem>& item) const {
  for (const auto& entry : allPlayerItems_)
    if (entry.item == item) return entry.trackIndex;
  return std::nullopt;
}

std::vector<std::shared_ptr<PlayerItem>> AudioPlayer::itemsFrom(std::int64_t trackIndex) const {
  std::vector<std::shared_ptr<PlayerItem>> items;
  for (const auto& entry : allPlayerItems_)
    if (entry.trackIndex >= trackIndex) items.push_back(entry.item);
  return items;
}

std::optional<UrlAsset> AudioPlayer::getAssetForTrack(const std::string& libraryItemId, const AudioTrack& track,
                                                      const std::string& inodeId) const {
  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session) return std::nullopt;
  if (session->playMethod == PlaybackSession::kDirectPlay) {
    if (!Store::isServerVersionAtLeast("2.22.0")) return tokenFileAsset(libraryItemId, inodeId);
    auto server = Store::serverConfig();
    if (!server) return std::nullopt;
    return UrlAsset{server->address + "/public/session/" + ApiClient::escapedId(session->id) + "/track/" +
                        std::to_string(track.index.value_or(1)),
                    {}};
  }
  if (session->playMethod == PlaybackSession::kLocal) {
    std::optional<LocalFile> file;
    if (track.localFileId) file = Database::shared().getLocalFile(*track.localFileId);
    if (file) {
      auto url = file->contentUrl();
      if (!url) return std::nullopt;
      return UrlAsset{*url, {}};
    }
    logInfo("Unable to play local file. Resulting to streaming " + track.localFileId.value_or("Unknown"));
    return tokenFileAsset(libraryItemId, inodeId);
  }
  // The bearer token goes to whatever host the URL names: only a path on the server may follow
  // its address.
  const std::string contentUrl = track.contentUrl.value_or("");
  if (!contentUrl.starts_with("/")) {
    logError("Track " + std::to_string(track.index.value_or(0)) + " has no server path to stream from");
    return std::nullopt;
  }
  auto server = Store::serverConfig();
  if (!server) return std::nullopt;
  return UrlAsset{server->address + contentUrl, {{"Authorization", "Bearer " + server->token()}}};
}

std::int64_t AudioPlayer::getItemIndexForTime(double time) const {
  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session || allPlayerItems_.empty()) return 0;
  for (const auto& entry : allPlayerItems_) {
    const AudioTrack* track = trackAt(*session, entry.trackIndex);
    // A time in the last fraction of a second of a track belongs to the next one.
    if (track && time < std::floor(startOf(*track) + track->duration)) return entry.trackIndex;
  }
  return allPlayerItems_.back().trackIndex;
}

void AudioPlayer::setupQueueObserver() {
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  queueObserver_ = audioPlayer_->observeCurrentItem([weak](const std::shared_ptr<PlayerItem>& item) {
    auto self = weak.lock();
    if (!self || !item) return;
    const std::int64_t index = self->trackIndexOf(item).value_or(0);
    if (self->currentTrackIndex_.exchange(index) == index) return;
    logInfo("New Current track index " + std::to_string(index));
    self->armChapterSleepTimer();
  });
}

void AudioPlayer::setupQueueItemStatusObserver() {
  logInfo("queueStatusObserver: Setting up");
  std::shared_ptr<StatusWatch> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(queueItemStatusObserver_);
  }
  if (previous) previous->observation.invalidate();
  auto item = audioPlayer_->currentItem();
  if (!item) return;

  auto watch = std::make_shared<StatusWatch>();
  watch->item = item;
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  std::weak_ptr<StatusWatch> weakWatch = watch;
  watch->observation = item->observeStatus([weak, weakWatch](ItemStatus now, ItemStatus) {
    auto self = weak.lock();
    auto watch = weakWatch.lock();
    if (self && watch && watch->takes(now)) self->handleQueueItemStatus(watch->item);
  });
  {
    std::lock_guard lock(mutex_);
    queueItemStatusObserver_ = watch;
  }
  if (watch->takes(item->status())) handleQueueItemStatus(item);
}

void AudioPlayer::handleQueueItemStatus(const std::shared_ptr<PlayerItem>& item) {
  logInfo("queueStatusObserver: Current item status changed");
  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session) {
    post(PlayerNotifications::failed);
    return;
  }
  switch (item->status()) {
    case ItemStatus::readyToPlay: {
      const bool wanted = playWhenReady_.load();
      logInfo(std::string("queueStatusObserver: Current Item Ready to play. PlayWhenReady: ") +
              (wanted ? "true" : "false"));
      if (status_ == PlayerStatus::uninitialized && !wanted) seek(session->currentTime, "queueItemStatusObserver");
      if (wanted && playWhenReady_.exchange(false)) {
        play(false, true);
      } else {
        // An item made ready by a seek into another track while playing keeps playing.
        takeStatusFromPlatform(audioPlayer_->rate() > 0 ? PlayerStatus::playing : PlayerStatus::paused);
      }
      break;
    }
    case ItemStatus::failed:
      logError("queueStatusObserver: FAILED " + item->errorDescription().value_or(""));
      post(PlayerNotifications::failed);
      break;
    case ItemStatus::unknown: break;
  }
}

// Every change of the current item passes here, the first insertion and each change of track
// included; only an empty queue outside a rebuild is the end of playback.
void AudioPlayer::handleCurrentItemChange(const std::shared_ptr<PlayerItem>& item) {
  post(PlayerNotifications::update);
  logInfo("WARNING: Item ended");
  // Emptied by destroy: no end of the book.
  if (item || isRebuildingQueue_ || destroyed_) return;
  logInfo("Player ended or next item is nil, marking ended");
  if (!audioSession_->setActive(false)) logError("Failed to set audio session as active=false");
  recordEndOfQueue();
}

void AudioPlayer::recordEndOfQueue() {
  if (status_ == PlayerStatus::uninitialized || allPlayerItems_.empty()) return;
  auto session = Database::shared().getPlaybackSession(sessionId_);
  const AudioTrack* last = session ? trackAt(*session, allPlayerItems_.back().trackIndex) : nullptr;
  if (!last) return;
  double listened;
  {
    std::lock_guard lock(progressMutex_);
    if (queueEnded_) return;
    listened = takeListeningTime(isListening());
    queueEnded_ = true;
  }
  const double end = startOf(*last) + last->duration;
  // Stored at once: without a current item the engine's time is the stored one, which a sync
  // started meanwhile would read.
  const auto order = writeSessionTime(*session, end, true);
  PlayerProgress::startSync(*this, end, listened, true, order);
}

bool AudioPlayer::isListening() const { return status_ == PlayerStatus::playing && !queueEnded_; }

double AudioPlayer::takeListeningTime(bool includesPlayProgress) {
  const double now = ltv::dispatch::Clock::current().secondsSince1970();
  const double listened = includesPlayProgress && listenedFrom_ ? std::max(0.0, now - *listenedFrom_) : 0;
  listenedFrom_ = now;
  return listened;
}

void AudioPlayer::takeStatusFromPlatform(PlayerStatus status) {
  std::optional<double> ended;
  {
    std::lock_guard lock(progressMutex_);
    const bool wasListening = isListening();
    if (wasListening && status != PlayerStatus::playing) ended = takeListeningTime(true);
    if (!wasListening && status == PlayerStatus::playing) takeListeningTime(false);
    status_ = status;
    queueEnded_ = false;  // an item is ready
  }
  if (!ended) return;
  if (auto time = getCurrentTime()) PlayerProgress::startSync(*this, *time, *ended, false);
}

void AudioPlayer::destroy() {
  cancelFadeOut();
  pause();            // the engine's one stopping sync
  destroyed_ = true;  // after the pause, whose sync is this engine's last
  // The whole queue: with the current item alone gone, the player would load the next track.
  audioPlayer_->removeAllItems();
  if (!audioSession_->setActive(false)) logError("Failed to set AVAudioSession inactive");
  removeAudioSessionObservers();
  onMainThread([] { ltv::sys::endReceivingRemoteControlEvents(); });
  currentItemObservation_.invalidate();
  removeTimeObservers();
  post(PlayerNotifications::closed);
  clearSleepTimer();
  postSleepEnded();
}

void AudioPlayer::waitForQueuedObserverCalls() {
  queue_.sync([] {});
}

void AudioPlayer::play(bool allowSeekBack, bool isInitializing) {
  if (status_ == PlayerStatus::uninitialized && !isInitializing) return;
  auto session = Database::shared().getPlaybackSession(sessionId_);
  const AudioTrack* track = session ? trackAt(*session, currentTrackIndex_) : nullptr;
  if (!track) {
    post(PlayerNotifications::failed);
    return;
  }
  double time = session->currentTime;
  if (allowSeekBack) {
    std::optional<double> sinceUpdate;
    if (session->updatedAt)
      sinceUpdate = ltv::dispatch::Clock::current().secondsSince1970() - *session->updatedAt / 1000;
    time -= PlayerTimeUtils::calcSeekBackTime(sinceUpdate);
    if (time <= 0) time = 0;
  }
  // Whether the time since the last sync was listening time is decided now, not when the task
  // gets to run.
  double listened;
  {
    std::lock_guard lock(progressMutex_);
    listened = takeListeningTime(isListening());
  }
  PlayerProgress::startSync(*this, time, listened, false);

  // A rewind over the start of the track stays in its item, at its start.
  const double itemTime = atTimescale1000(time - startOf(*track));
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  // A pause or the engine's end while the seek back lands stands: the seek does not play.
  const std::uint64_t pausesBefore = pauses_.load();
  onMainThread([&] {
    audioPlayer_->seek(itemTime, SeekTolerance::zero(), [weak, pausesBefore](bool finished) {
      if (!finished) return;
      auto self = weak.lock();
      if (self && !self->destroyed_ && self->pauses_ == pausesBefore) self->resumePlayback();
    });
  });
}

void AudioPlayer::resumePlayback() {
  logInfo("PLAY: Resuming playback");
  if (!audioSession_->setActive(true)) logError("Failed to set audio session as active=true");
  onMainThread([this] {
    // Before the platform plays: its rate change tells the web application "playing" at once,
    // and a pause or seek sent back at that moment must find a playing engine. A pause that
    // came meanwhile waited for this hop, and its status stands.
    {
      std::lock_guard lock(progressMutex_);
      status_ = PlayerStatus::playing;
      queueEnded_ = false;
      takeListeningTime(false);  // the seek before it was no listening
    }
    audioPlayer_->play();
    rateManager_->handlePlayPressed();
    // Listening begins with the platform's play, not with the status set before it.
    std::lock_guard lock(progressMutex_);
    if (isListening()) takeListeningTime(false);
  });
  updateNowPlaying();
  std::optional<double> chapterStop;
  {
    std::lock_guard lock(mutex_);
    chapterStop = sleepTimeChapterStopAt_;
  }
  if (chapterStop) startChapterSleepTimer(chapterStop);
}

void AudioPlayer::pause() {
  if (status_ == PlayerStatus::uninitialized) return;
  ++pauses_;
  logInfo("PAUSE: Pausing playback");
  onMainThread([this] { audioPlayer_->pause(); });
  // The last stretch of listening ends with the platform's pause.
  double listened;
  bool ended;
  {
    std::lock_guard lock(progressMutex_);
    listened = takeListeningTime(isListening());
    ended = queueEnded_;
    status_ = PlayerStatus::paused;
  }
  if (!audioSession_->setActive(false)) logError("Failed to set audio session as active=false");
  // At the end of the queue this stop's sync was made already.
  if (!ended)
    if (auto time = getCurrentTime()) PlayerProgress::startSync(*this, *time, listened, true);
  updateNowPlaying();
}

void AudioPlayer::seek(double time, const std::string& from) {
  logInfo("SEEK: Seek to " + formatDouble(time) + " from " + from);
  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session) return;
  const std::int64_t index = getItemIndexForTime(time);
  logInfo("SEEK: Seek to index " + std::to_string(index) + " | Current index " + std::to_string(currentTrackIndex_));
  const bool hasCurrentItem = audioPlayer_->currentItem() != nullptr;
  if (hasCurrentItem && index == currentTrackIndex_) {
    seekInCurrentItem(*session, time);
    return;
  }
  isSeekingToAnotherTrack_ = true;
  if (hasCurrentItem) audioPlayer_->seek(0);
  currentTrackIndex_ = index;
  writeSessionTime(*session, time);
  const auto items = itemsFrom(index);
  onMainThread([&] { rebuildQueue(items); });
  seekInCurrentItem(*session, time);
  isSeekingToAnotherTrack_ = false;
  setupQueueItemStatusObserver();
}

std::uint64_t AudioPlayer::writeSessionTime(const PlaybackSession& session, double time, bool isStop) {
  if (!session.storeRow) return 0;
  std::uint64_t order = 0;
  try {
    ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
      // Read again inside the write, so that what a progress sync wrote meanwhile stays.
      auto stored = tx.store().thaw(session);
      if (!stored) return;
      stored->currentTime = time;
      tx.update(*stored);
      // In the write: a sync that reads this time finds the stop made already.
      order = PlayerProgress::supersedeEarlierSyncs(sessionId_, isStop);
    });
  } catch (const std::exception& e) {
    ltv::sys::printToConsole(std::string("Failed to save the session's time: ") + e.what());
    return 0;
  }
  return order;
}

void AudioPlayer::seekInCurrentItem(const PlaybackSession& session, double time) {
  const AudioTrack* track = trackAt(session, currentTrackIndex_);
  if (!track) return;
  const double start = startOf(*track);
  const double end = start + track->duration;
  logInfo("SEEK: Seeking in current item " + formatDouble(time) + " (track START = " + formatDouble(start) +
          " END = " + formatDouble(end) + ")");
  const double itemTime = atTimescale1000(std::min(std::max(time, start), end) - start);
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  onMainThread([&] {
    audioPlayer_->seek(itemTime, [weak, itemTime](bool finished) {
      logInfo("SEEK: Completion handler called");
      if (!finished) {
        logInfo("SEEK: WARNING: seeking not completed (to " + formatDouble(itemTime));
        return;
      }
      if (auto self = weak.lock()) self->updateNowPlaying();
    });
  });
}

// The queue is empty for a moment: that is not the end of playback.
void AudioPlayer::rebuildQueue(const std::vector<std::shared_ptr<PlayerItem>>& items) {
  isRebuildingQueue_ = true;
  audioPlayer_->removeAllItems();
  for (const auto& item : items) audioPlayer_->insert(item, nullptr);
  isRebuildingQueue_ = false;
}

std::optional<double> AudioPlayer::getCurrentTime() const {
  auto session = Database::shared().getPlaybackSession(sessionId_);
  // The time is the item's that was current while it was read: at a change of track the
  // current item (and the time with it) moves before the track index follows.
  std::shared_ptr<PlayerItem> item;
  double itemTime;
  do {
    item = audioPlayer_->currentItem();
    itemTime = audioPlayer_->currentTime();
  } while (item != audioPlayer_->currentItem());
  const std::int64_t index = item ? trackIndexOf(item).value_or(currentTrackIndex_.load()) : currentTrackIndex_.load();
  const AudioTrack* track = session ? trackAt(*session, index) : nullptr;
  if (!track) return std::nullopt;
  if (std::isnan(itemTime)) return session->currentTime;
  return startOf(*track) + itemTime;
}
