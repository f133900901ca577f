/*
 * Builds the world each player test runs in: a current server connection, a stored playback
 * session made from track plans, a simulated queue player the media services create on demand, and
 * a record of the player notifications posted. The engine runs time-observer calls on its own
 * queue and posts work to the main loop, so settle waits for those calls and drains the loop, and
 * tick does the same after every simulated second. storeSession and teardown also wait for pending
 * progress syncs, which would otherwise write over the test's session or into the next test's
 * store. One mutex guards the duration map and notification list that callbacks read and fill.
 */
#include "tests/App/player/PlayerFixture.hpp"

#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/store/Store.hpp"

namespace ltv::test {

namespace {

// Used both for the stored connection and as the session's connection id, so every session made
// here belongs to the current server.
constexpr const char* kServerId = "server-1";

}  // namespace

PlayerFixture::PlayerFixture() {
  setServerVersion("2.22.0");
  // Looked up by the item's full asset URL, keyed as makeSession stores it, kAddress plus the
  // content path; an unknown URL gives no duration.
  options.durationOf = [this](const media::PlayerItem& item) -> std::optional<double> {
    std::lock_guard lock(mutex_);
    auto found = durations_.find(item.asset().url);
    if (found == durations_.end()) return std::nullopt;
    return found->second;
  };
  // Each player the engine asks for is new and replaces platform, so platform always follows the
  // latest engine.
  media::installMediaServices({[this] {
                                 platform = std::make_shared<SimulatedQueuePlayer>(clock.clock(), options);
                                 return platform;
                               },
                               audioSession, nullptr, nullptr});
  auto& center = dispatch::NotificationCenter::defaultCenter();
  // Only the short name is recorded, so tests compare against "failed" rather than the full
  // notification name.
  for (const char* name : {"update", "closed", "failed", "sleep.set", "sleep.ended"})
    observers_.push_back(center.addObserver(std::string("com.lyretomevaults.app.player.") + name,
                                            [this, name](const dispatch::Notification&) {
                                              std::lock_guard lock(mutex_);
                                              notifications_.push_back(name);
                                            }));
}

PlayerFixture::~PlayerFixture() {
  settle();  // no observer call of the engine runs on into the teardown
  player.reset();
  PlayerProgress::waitForPendingSyncs();  // none writes into the next test's store
  for (auto token : observers_) dispatch::NotificationCenter::defaultCenter().removeObserver(token);
  media::installMediaServices({});
}

void PlayerFixture::setServerVersion(const std::string& version) { storeConnection(kServerId, kAddress, version); }

void PlayerFixture::storeConnection(const std::string& id, const std::string& address, const std::string& version) {
  ServerConnectionConfig config;
  config.id = id;
  config.address = address;
  config.version = version;
  config.storedToken = kToken;
  Database::shared().setServerConnectionConfig(config);
}

// Replaces the whole session; track indices start at 1 while default paths count from 0, so the
// first track is index 1 at "/track/0". Start offsets are taken as given, and the session's
// duration is their durations' sum, two 100 s tracks giving 200.
PlaybackSession& PlayerFixture::makeSession(const std::vector<TrackPlan>& tracks, double currentTime) {
  session = PlaybackSession();
  session.id = kSessionId;
  session.libraryItemId = "li_1";
  session.mediaType = "book";
  session.playMethod = 1;
  session.currentTime = currentTime;
  session.serverConnectionConfigId = kServerId;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    AudioTrack track;
    track.index = std::int64_t(i + 1);
    track.startOffset = tracks[i].start;
    track.duration = tracks[i].duration;
    track.contentUrl = tracks[i].contentUrl.empty() ? "/track/" + std::to_string(i) : tracks[i].contentUrl;
    session.duration += track.duration;
    {
      std::lock_guard lock(mutex_);
      durations_[kAddress + *track.contentUrl] = track.duration;
    }
    session.audioTracks.push_back(std::move(track));
  }
  storeSession();
  return session;
}

void PlayerFixture::storeSession() {
  // A sync under way, or one an observer call is about to start, would write over the test's values.
  settle();
  PlayerProgress::waitForPendingSyncs();
  store::Store::open()->write([&](store::Transaction& tx) { tx.addOrUpdate(session); });
}

std::optional<PlaybackSession> PlayerFixture::storedSession() const {
  return Database::shared().getPlaybackSession(kSessionId);
}

std::shared_ptr<AudioPlayer> PlayerFixture::makePlayer(bool playWhenReady, float playbackRate) {
  player = AudioPlayer::make(kSessionId, playWhenReady, playbackRate);
  // Lets the engine's start work and its observer calls finish before the test looks.
  settle();
  // The time observers sync at the first seek; the test goes on once that sync has written.
  PlayerProgress::waitForPendingSyncs();
  return player;
}

// Moving time through the platform advances its items along with the clock; without a platform
// only the clock moves. Settling after every second lets one-second timers fire one by one.
void PlayerFixture::tick(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (platform) platform->advance(std::chrono::seconds(1));
    else clock.advance(std::chrono::seconds(1));
    dispatch::MainRunLoop::shared().runPending();
    settle();
  }
}

// ASSERT_TRUE returns from this function on failure, so a timed-out wait skips the main loop's
// work.
void PlayerFixture::settle() {
  if (platform) {
    ASSERT_TRUE(platform->waitForObserverCalls());
  }
  dispatch::MainRunLoop::shared().runPending();
}

// A copy taken under the lock, since observers may add to the list meanwhile.
std::vector<std::string> PlayerFixture::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// Drops everything up to and including the first "] ", so "[tag] message" becomes "message"; a
// record without it is kept whole.
std::vector<std::string> PlayerFixture::logLines() const {
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    auto end = r.text.find("] ");
    lines.push_back(end == std::string::npos ? r.text : r.text.substr(end + 2));
  }
  return lines;
}

// Matches a whole line exactly, not a part of one.
bool PlayerFixture::logged(const std::string& message) const {
  for (const auto& line : logLines())
    if (line == message) return true;
  return false;
}

}  // namespace ltv::test
