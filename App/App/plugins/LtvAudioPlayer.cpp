/*
 * Exposes the shared audio player to the web application as a bridge plug-in. Each named method
 * reads its call's arguments, acts through PlayerHandler or the store, and resolves the call.
 * Player and application notifications are turned into listener events. A shared Lifeline lets
 * callbacks that outlive the plug-in (observers, the network monitor, server answers) reach it
 * only while it lives, and destruction waits for any body already inside. A direct-play session
 * that fails is restarted once as a transcode, tracked in `restartedSessions_`, which a new
 * prepare clears.
 */
#include "App/App/plugins/LtvAudioPlayer.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <locale.h>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/player/PlayerNotifications.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/PlayerError.hpp"
#include "platform/shell/ApplicationNotifications.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

using ltv::Json;
using ltv::dispatch::NotificationCenter;
using ltv::shell::PluginCall;
using ltv::store::Transaction;
using ltv::sys::printToConsole;

namespace {

std::string trueOrFalse(bool value) { return value ? "true" : "false"; }

// The milliseconds of the sleep-timer methods: the whole text must be a number in the C
// locale's form; an empty text or one that starts with white space is none.
std::optional<double> millisecondsOf(const std::optional<std::string>& text) {
  // strtod would silently skip leading white space, so it is refused first: " 500" is no time,
  // "500" is 500 ms.
  if (!text || text->empty() || std::strchr(" \t\n\v\f\r", text->front()) != nullptr) return std::nullopt;
  // One C locale, created once, so "1.5" parses with a point whatever the process locale is.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  const char* begin = text->c_str();
  char* end = nullptr;
  const double value = strtod_l(begin, &end, cLocale);
  // "300x" stops the parser at 3 of 4 characters, so it is refused rather than read as 300.
  if (end != begin + text->size()) return std::nullopt;  // a NUL inside counts as left over
  // The parser reads "nan", "inf" and numbers past a double's range too: none of them is a time.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The speed a start asks for: 1.0 when absent or no speed at all.
float playbackRateOf(const PluginCall& call) {
  // A missing rate, or one that usableRate rejects, both end as 1.0.
  return AudioPlayerRateManager::usableRate(call.getDouble("playbackRate").value_or(1.0)).value_or(1.0f);
}

// A start time is held within the book, from its start to its end.
void startAt(PlaybackSession& session, std::optional<double> startTime) {
  if (!startTime) return;
  // With a duration of 3600 s, a start of 5000 becomes 3600, and any start of zero or below
  // becomes 0. An absent start leaves the session's own time.
  const double end = session.duration > 0 ? session.duration : session.totalDuration();
  session.currentTime = *startTime > 0 ? std::min(*startTime, end) : 0;
}

// Moves a running time-mode timer by the call's milliseconds.
void shiftSleepTime(PluginCall& call, void (*shift)(double seconds)) {
  const auto time = millisecondsOf(call.getString("time"));
  auto player = PlayerHandler::player();
  // Fails without a readable time, a player, or a running time-mode timer. A success resolves with
  // no data rather than `success: true`.
  if (!time || !player || !player->getSleepTimeRemaining()) return call.resolve({{"success", false}});
  // Milliseconds to seconds: "90000" moves the timer by 90 s.
  shift(*time / 1000);
  call.resolve();
}

// The session as stored: the write neither notifies nor touches fields that did not change.
void store(PlaybackSession& session) {
  // A failing write throws to the caller; each caller catches it and resolves the call itself.
  ltv::store::Store::open()->write([&](Transaction& tx) { addOrUpdate(tx, session); });
}

}  // namespace

// `plugin` is cleared by `end`; `inUse` counts the bodies currently running with it.
struct LtvAudioPlayer::Lifeline {
  std::mutex mutex;
  std::condition_variable idle;
  LtvAudioPlayer* plugin;
  int inUse = 0;

  explicit Lifeline(LtvAudioPlayer* plugin) : plugin(plugin) {}

  // Runs the body with the plug-in while it lives. No lock is held meanwhile: the body may wait
  // for other threads that post notifications of their own.
  template <class Body>
  void with(Body&& body) {
    LtvAudioPlayer* self = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!plugin) return;
      self = plugin;
      // Counted under the lock, so `end` cannot see zero while this body is about to run.
      ++inUse;
    }
    // Decrements even if the body throws, and wakes `end` when the last body leaves.
    struct Release {
      Lifeline& line;
      ~Release() {
        std::lock_guard lock(line.mutex);
        if (--line.inUse == 0) line.idle.notify_all();
      }
    } release{*this};
    body(*self);
  }

  // After this, new `with` calls return at once; the wait covers only bodies that had already
  // started.
  void end() {
    std::unique_lock lock(mutex);
    plugin = nullptr;
    idle.wait(lock, [this] { return inUse == 0; });
  }
};

// The lifeline is shared so callbacks can hold it past the plug-in. The web application calls the
// methods below by these exact names.
LtvAudioPlayer::LtvAudioPlayer()
    : Plugin("LtvAudioPlayerPlugin", "LtvAudioPlayer"),
      lifeline_(std::make_shared<Lifeline>(this)),
      queue("LtvAudioPlayer.network") {
  addMethod("onReady", [this](PluginCall& c) { onReady(c); });
  addMethod("prepareLibraryItem", [this](PluginCall& c) { prepareLibraryItem(c); });
  addMethod("closePlayback", [this](PluginCall& c) { closePlayback(c); });
  addMethod("setPlaybackSpeed", [this](PluginCall& c) { setPlaybackSpeed(c); });
  addMethod("setChapterTrack", [this](PluginCall& c) { setChapterTrack(c); });
  addMethod("playPlayer", [this](PluginCall& c) { playPlayer(c); });
  addMethod("pausePlayer", [this](PluginCall& c) { pausePlayer(c); });
  addMethod("playPause", [this](PluginCall& c) { playPause(c); });
  addMethod("seek", [this](PluginCall& c) { seek(c); });
  addMethod("seekForward", [this](PluginCall& c) { seekForward(c); });
  addMethod("seekBackward", [this](PluginCall& c) { seekBackward(c); });
  addMethod("getCurrentTime", [this](PluginCall& c) { getCurrentTime(c); });
  addMethod("cancelSleepTimer", [this](PluginCall& c) { cancelSleepTimer(c); });
  addMethod("decreaseSleepTime", [this](PluginCall& c) { decreaseSleepTime(c); });
  addMethod("increaseSleepTime", [this](PluginCall& c) { increaseSleepTime(c); });
  addMethod("getSleepTimerTime", [this](PluginCall& c) { getSleepTimerTime(c); });
  addMethod("setSleepTimer", [this](PluginCall& c) { setSleepTimer(c); });
}

// Order matters: stop the monitor and observers first so no new callbacks arrive, then wait out
// any running ones before members are destroyed.
LtvAudioPlayer::~LtvAudioPlayer() {
  if (monitor) monitor->cancel();
  for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
  lifeline_->end();
}

void LtvAudioPlayer::load() {
  using Sender = void (LtvAudioPlayer::*)();
  // Becoming active or entering the foreground also resends metadata, so a returning client sees
  // the current state.
  const std::pair<const char*, Sender> observed[] = {
      {PlayerNotifications::update, &LtvAudioPlayer::sendMetadata},
      {PlayerNotifications::closed, &LtvAudioPlayer::sendPlaybackClosedEvent},
      {ltv::shell::applicationDidBecomeActiveNotification, &LtvAudioPlayer::sendMetadata},
      {ltv::shell::applicationWillEnterForegroundNotification, &LtvAudioPlayer::sendMetadata},
      {PlayerNotifications::sleepSet, &LtvAudioPlayer::sendSleepTimerSet},
      {PlayerNotifications::sleepEnded, &LtvAudioPlayer::sendSleepTimerEnded},
      {PlayerNotifications::failed, &LtvAudioPlayer::onPlaybackFailed},
      {PlayerNotifications::localProgress, &LtvAudioPlayer::onLocalMediaProgressUpdate},
  };
  for (const auto& [name, sender] : observed) {
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, [lifeline = lifeline_, sender = sender](const ltv::dispatch::Notification&) {
          lifeline->with([sender](LtvAudioPlayer& self) { (self.*sender)(); });
        }));
  }
  // The shell here has no web view whose gestures or bouncing could be set.
  setupNetworkMonitor();
}

void LtvAudioPlayer::setupNetworkMonitor() {
  monitor = std::make_unique<ltv::sys::NetworkPathMonitor>();
  // Weak, so the monitor never keeps the lifeline alive. An expired lifeline drops the update.
  monitor->setPathUpdateHandler([lifeline = std::weak_ptr<Lifeline>(lifeline_)](const ltv::sys::NetworkPath& path) {
    auto line = lifeline.lock();
    if (!line) return;
    // An expensive path is metered whatever else it is.
    const bool unmetered = !path.isExpensive && !path.isConstrained;
    // The outer `with` only confirms the plug-in still lives. The event is sent later on the main
    // loop, which checks the lifeline again since the plug-in may be gone by then.
    line->with([&](LtvAudioPlayer&) {
      ltv::dispatch::MainRunLoop::shared().async([lifeline, unmetered] {
        if (auto line = lifeline.lock())
          line->with([&](LtvAudioPlayer& self) {
            // Wi-Fi that is neither expensive nor constrained sends `value: true`.
            self.notifyListeners("onNetworkMeteredChanged", {{"value", unmetered}});
          });
      });
    });
  });
}

void LtvAudioPlayer::didAddListener(const std::string& eventName) {
  // The monitor reports to listeners only, so it follows the network from the first one on.
  if (monitor && eventName == "onNetworkMeteredChanged") monitor->start(queue);
}

// Methods.

void LtvAudioPlayer::onReady(PluginCall& call) { call.resolve(); }

void LtvAudioPlayer::prepareLibraryItem(PluginCall& call) {
  const auto libraryItemId = call.getString("libraryItemId");
  // An empty id names no item: asking the server for it would only fail after stopping playback.
  if (!libraryItemId || libraryItemId->empty()) {
    logError("No id provided");
    return call.resolve();
  }
  // Current playback stops before the new item is looked up, and the restart record is cleared so
  // the new item may be transcoded once again.
  PlayerHandler::stopPlayback();
  {
    std::lock_guard lock(restartsMutex_);
    restartedSessions_.clear();
  }
  // Ids with the "local_" prefix are played from the database; all others come from the server.
  if (libraryItemId->starts_with("local_")) return startLocalSession(call, *libraryItemId);
  startServerSession(call, *libraryItemId);
}

void LtvAudioPlayer::startLocalSession(PluginCall& call, const std::string& libraryItemId) {
  auto item = Database::shared().getLocalLibraryItem(libraryItemId);
  // A missing local item resolves with an empty object, not an error.
  if (!item) {
    logError("Failed to get local playback session");
    return call.resolve(Json::object());
  }
  const auto episode = item->getPodcastEpisode(call.getString("episodeId"));
  PlaybackSession session = item->getPlaybackSession(episode);
  startAt(session, call.getDouble("startTime"));
  // The session is stored before playback starts with its id. Any failure resolves with an empty
  // object.
  try {
    store(session);
    startPlaybackSession(session, call.getBool("playWhenReady", true), playbackRateOf(call));
    call.resolve(toDictionary(session));
  } catch (const std::exception& e) {
    logError(std::string("Failed to start session for local item: ") + e.what());
    printToConsole(e.what());
    call.resolve(Json::object());
  }
}

void LtvAudioPlayer::startServerSession(PluginCall& call, const std::string& libraryItemId) {
  // Read now because the call is copied into the server's callback.
  const auto startTime = call.getDouble("startTime");
  const bool playWhenReady = call.getBool("playWhenReady", true);
  const float playbackRate = playbackRateOf(call);
  ApiClient::startPlaybackSession(
      libraryItemId, call.getString("episodeId"), false,
      [lifeline = std::weak_ptr<Lifeline>(lifeline_), call, startTime, playWhenReady,
       playbackRate](PlaybackSession session) mutable {
        startAt(session, startTime);
        try {
          store(session);
          // If the plug-in is gone by the time the server answers, the session is still stored and
          // returned to the caller but never started.
          if (auto line = lifeline.lock())
            line->with([&](LtvAudioPlayer& self) { self.startPlaybackSession(session, playWhenReady, playbackRate); });
          call.resolve(toDictionary(session));
        } catch (const std::exception& e) {
          logError("Failed to start streaming session");
          printToConsole(e.what());
          call.resolve(Json::object());
        }
      });
}

void LtvAudioPlayer::startPlaybackSession(const PlaybackSession& session, bool playWhenReady, float playbackRate) {
  // Throws before any event is sent, leaving the caller's catch to resolve with an empty object.
  if (!session.libraryItemId) throw PlayerError(PlayerError::Case::libraryItemIdNotSpecified);
  // Event order: prepare, then the session, then start playback, then metadata, so listeners know
  // the item before it plays.
  sendPrepareMetadataEvent(*session.libraryItemId, playWhenReady);
  sendPlaybackSession(toDictionary(session));
  PlayerHandler::startPlayback(session.id, playWhenReady, playbackRate);
  sendMetadata();
}

void LtvAudioPlayer::closePlayback(PluginCall& call) {
  logInfo("Close playback");
  PlayerHandler::stopPlayback();
  call.resolve();
}

void LtvAudioPlayer::getCurrentTime(PluginCall& call) {
  double time = 0;
  if (auto player = PlayerHandler::player()) time = player->getCurrentTime().value_or(0);
  // No separate buffer figure is tracked, so the buffered time repeats the current time.
  call.resolve({{"value", time}, {"bufferedTime", time}});
}

void LtvAudioPlayer::setPlaybackSpeed(PluginCall& call) {
  const auto value = AudioPlayerRateManager::usableRate(call.getDouble("value").value_or(1.0));
  // An unusable value returns before the settings are read, so neither store nor player changes.
  if (!value) return call.resolve();  // no speed: neither the settings nor the player change
  PlayerSettings settings = getPlayerSettings();
  try {
    ltv::store::Store::open()->write([&](Transaction& tx) {
      PlayerSettings changed = settings;
      changed.playbackRate = *value;
      tx.update(changed);
      settings = changed;
    });
  } catch (const std::exception&) {
    // The player keeps the speed the settings still hold.
  }
  // After a failed write that is what an older version stored, which may be no speed.
  const auto stored = AudioPlayerRateManager::usableRate(settings.playbackRate);
  // The player gets only a usable stored rate; a stored one that is unusable leaves the player's
  // rate alone.
  if (auto player = PlayerHandler::player(); player && stored) player->rateManager().setPlaybackRate(*stored);
  call.resolve();
}

void LtvAudioPlayer::setChapterTrack(PluginCall& call) {
  // Without an `enabled` argument, the chapter track is turned on.
  const bool enabled = call.getBool("enabled", true);
  logInfo(trueOrFalse(enabled));
  PlayerSettings settings = getPlayerSettings();
  try {
    ltv::store::Store::open()->write([&](Transaction& tx) {
      settings.chapterTrack = enabled;
      tx.update(settings);
    });
  } catch (const std::exception&) {
  }
  // Now-playing is refreshed whether or not the write succeeded.
  if (auto player = PlayerHandler::player()) player->updateNowPlaying();
  call.resolve();
}

void LtvAudioPlayer::playPlayer(PluginCall& call) {
  if (auto player = PlayerHandler::player()) player->play(true, false);
  call.resolve();
}

void LtvAudioPlayer::pausePlayer(PluginCall& call) {
  if (auto player = PlayerHandler::player()) player->pause();
  call.resolve();
}

void LtvAudioPlayer::playPause(PluginCall& call) {
  bool playing = false;
  if (auto player = PlayerHandler::player()) {
    // A nonzero rate means it is playing, so the toggle pauses, and the answer stays `playing:
    // false`.
    if (player->rateManager().rate() != 0) {
      player->pause();
    } else {
      // Playback starts once the play's seek has landed: the answer is what the call leads to.
      player->play(true, false);
      // True whenever the player is past uninitialized, even before sound actually starts.
      playing = player->status() != PlayerStatus::uninitialized;
    }
  }
  call.resolve({{"playing", playing}});
}

void LtvAudioPlayer::seek(PluginCall& call) {
  const double value = call.getDouble("value").value_or(0);
  auto player = PlayerHandler::player();
  // A seek on an uninitialized player is dropped, yet the call still resolves.
  if (player && player->status() != PlayerStatus::uninitialized) player->seek(value, "handler");
  call.resolve();
}

void LtvAudioPlayer::seekForward(PluginCall& call) {
  const double value = call.getDouble("value").value_or(0);
  auto player = PlayerHandler::player();
  if (player && player->status() != PlayerStatus::uninitialized)
    if (auto time = player->getCurrentTime()) player->seek(*time + value, "handler");
  call.resolve();
}

void LtvAudioPlayer::seekBackward(PluginCall& call) {
  const double value = call.getDouble("value").value_or(0);
  auto player = PlayerHandler::player();
  if (player && player->status() != PlayerStatus::uninitialized)
    if (auto time = player->getCurrentTime()) player->seek(*time - value, "handler");
  call.resolve();
}

void LtvAudioPlayer::decreaseSleepTime(PluginCall& call) { shiftSleepTime(call, &PlayerHandler::decreaseSleepTime); }

void LtvAudioPlayer::increaseSleepTime(PluginCall& call) { shiftSleepTime(call, &PlayerHandler::increaseSleepTime); }

void LtvAudioPlayer::setSleepTimer(PluginCall& call) {
  const auto time = millisecondsOf(call.getString("time"));
  // Only an unreadable time fails. Without a player the answer is still `success: true` and no
  // timer starts.
  if (!time) return call.resolve({{"success", false}});
  const bool isChapterTime = call.getBool("isChapterTime", false);
  logInfo("chapter time: " + trueOrFalse(isChapterTime));
  if (auto player = PlayerHandler::player()) {
    // Divided by 1000 as in the shift methods; the chapter flag picks the chapter-mode timer.
    if (isChapterTime) player->startChapterSleepTimer(*time / 1000);
    else player->startSleepTimer(*time / 1000);
  }
  call.resolve({{"success", true}});
}

void LtvAudioPlayer::cancelSleepTimer(PluginCall& call) {
  // The engine posts "sleep.ended" as it clears the timer.
  if (auto player = PlayerHandler::player()) player->cancelSleepTimer();
  call.resolve();
}

void LtvAudioPlayer::getSleepTimerTime(PluginCall& call) {
  double remaining = 0;
  // 0 when there is no player or no timer running.
  if (auto player = PlayerHandler::player()) remaining = player->getSleepTimeRemaining().value_or(0);
  call.resolve({{"value", remaining}});
}

// Events.

void LtvAudioPlayer::sendMetadata() {
  auto player = PlayerHandler::player();
  // Sent on every call, even when there is no metadata to follow.
  notifyListeners("onPlayingUpdate", {{"value", player && player->rateManager().rate() != 0}});
  auto metadata = PlayerHandler::currentPlaybackMetadata();
  if (!metadata) return;
  try {
    // A conversion that throws drops only the metadata event; the playing update has already gone
    // out.
    notifyListeners("onMetadata", toDictionary(*metadata));
  } catch (const std::exception&) {
  }
}

void LtvAudioPlayer::sendPlaybackClosedEvent() { notifyListeners("onPlaybackClosed", {{"value", true}}); }

void LtvAudioPlayer::sendSleepTimerEnded() {
  double time = 0;
  if (auto player = PlayerHandler::player()) time = player->getCurrentTime().value_or(0);
  notifyListeners("onSleepTimerEnded", {{"value", time}});
}

void LtvAudioPlayer::sendSleepTimerSet() {
  double remaining = 0;
  if (auto player = PlayerHandler::player()) remaining = player->getSleepTimeRemaining().value_or(0);
  notifyListeners("onSleepTimerSet", {{"value", remaining}});
}

// Each missing link (player, session, progress id, progress) or a failed conversion ends the chain
// without an event.
void LtvAudioPlayer::onLocalMediaProgressUpdate() {
  auto player = PlayerHandler::player();
  if (!player) return;
  auto session = Database::shared().getPlaybackSession(player->sessionId());
  if (!session) return;
  const auto id = session->localMediaProgressId();
  if (!id) return;
  auto progress = Database::shared().getLocalMediaProgress(*id);
  if (!progress) return;
  Json dictionary;
  try {
    dictionary = toDictionary(*progress);
  } catch (const std::exception&) {
    return;
  }
  logInfo("Sending local progress back to the UI");
  notifyListeners("onLocalMediaProgressUpdate", dictionary);
}

void LtvAudioPlayer::onPlaybackFailed() {
  const auto playMethod = PlayerHandler::currentPlayMethod();
  auto player = PlayerHandler::player();
  // Only a direct-play session with a live player is a candidate for restart.
  bool restart = playMethod == PlaybackSession::kDirectPlay && player;
  if (restart) {
    // A server that answers the transcoded request with direct play again must not make this loop.
    std::lock_guard lock(restartsMutex_);
    // `insert` returns false for a session already restarted, so the second failure of the same
    // session reports an error instead.
    restart = restartedSessions_.insert(player->sessionId()).second;
  }
  if (!restart) {
    notifyListeners("onPlaybackFailed", {{"value", "Playback Error"}});
    return;
  }
  // Captured now, because the player may change before the server answers. If the session is not
  // in the database, the item id stays empty.
  const bool playWhenReady = player->playWhenReady();
  const std::string failedSessionId = player->sessionId();
  std::string libraryItemId;
  std::optional<std::string> episodeId;
  if (auto session = Database::shared().getPlaybackSession(failedSessionId)) {
    libraryItemId = session->libraryItemId.value_or("");
    episodeId = session->episodeId;
  }
  logInfo("Forcing Transcode");
  ApiClient::startPlaybackSession(
      libraryItemId, episodeId, true,
      [lifeline = std::weak_ptr<Lifeline>(lifeline_), failedSessionId, playWhenReady](PlaybackSession session) {
        auto line = lifeline.lock();
        if (!line) return;
        line->with([&](LtvAudioPlayer& self) {
          self.startTranscodedSession(std::move(session), failedSessionId, playWhenReady);
        });
      });
}

void LtvAudioPlayer::startTranscodedSession(PlaybackSession session, const std::string& failedSessionId,
                                            bool playWhenReady) {
  try {
    // Stored even if the checks below then drop it.
    store(session);
    if (!session.libraryItemId) throw PlayerError(PlayerError::Case::libraryItemIdNotSpecified);
    // Another prepare or a close while the server answered: that choice stands.
    auto current = PlayerHandler::player();
    if (!current || current->sessionId() != failedSessionId) return;
    {
      std::lock_guard lock(restartsMutex_);
      // The new id is recorded too, so if this transcoded session fails it is not restarted again.
      restartedSessions_.insert(session.id);
    }
    // The rate comes from the stored settings, not from the call that started the failed session.
    PlayerHandler::startPlayback(session.id, playWhenReady, getPlayerSettings().playbackRate);
    sendPlaybackSession(toDictionary(session));
    sendMetadata();
  } catch (const std::exception& e) {
    logError("Failed to start transcoded session");
    printToConsole(e.what());
    // The failed session cannot go on: the web application must not be left showing it play.
    notifyListeners("onPlaybackFailed", {{"value", "Playback Error"}});
  }
}

void LtvAudioPlayer::sendPrepareMetadataEvent(const std::string& itemId, bool playWhenReady) {
  // The web application reads the item's id under the key `audiobookId`.
  notifyListeners("onPrepareMedia", {{"audiobookId", itemId}, {"playWhenReady", playWhenReady}});
}

void LtvAudioPlayer::sendPlaybackSession(const Json& session) { notifyListeners("onPlaybackSession", session); }
