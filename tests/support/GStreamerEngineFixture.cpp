/*
 * Builds a book folder of generated tone tracks plus one non-audio file, serves it over a loopback
 * server that wants the bearer token, and installs media services so that each queue player the
 * engine makes is a GStreamer player with a fake sink, remembered in platformPlayer. Player
 * notifications are recorded under a mutex, and the main run loop runs on a thread of its own.
 * storeSession writes the server config, local files and session that makePlayer's engine loads by
 * kSessionId. closePlayer waits for the engine's detached tasks before another engine is made or
 * the fixture ends.
 */
#include "tests/support/GStreamerEngineFixture.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "platform/store/Store.hpp"

namespace ltv::test {

namespace {

// The same token is stored in the connection config and, with "Bearer " before it, given to the
// server's requireToken, so streamed requests are expected to carry the stored token.
constexpr const char* kToken = "access-token";
// Observed names are this prefix plus "update", "closed" or "failed"; notifications() records only
// the suffix.
constexpr const char* kPrefix = "com.lyretomevaults.app.player.";

// The folder name matches the session's libraryItemId and the "li_1/" prefix of each local file's
// content URL in storeSession.
std::filesystem::path bookFolder(const AppEnvironment& env) { return env.documents() / "li_1"; }

}  // namespace

GStreamerEngineFixture::GStreamerEngineFixture() {
  const auto folder = bookFolder(env);
  std::filesystem::create_directories(folder);
  for (int i = 0; i < kTracks; ++i) {
    const auto file = folder / ("track" + std::to_string(i) + ".wav");
    // Track i is kTrackSeconds of a 44100 Hz stereo sine at 300 + 100·i Hz (300, 400, 500 for the
    // three tracks); output is discarded, and a nonzero exit throws.
    const std::string command = "sox -n -r 44100 -c 2 " + file.string() + " synth " + std::to_string(kTrackSeconds) +
                                " sine " + std::to_string(300 + 100 * i) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox cannot make the book");
  }
  // A text file with an audio name: a file in the folder that cannot decode as sound.
  std::ofstream(folder / "notes.wav") << "these are notes, not sound\n";
  server = std::make_unique<MediaFileServer>(folder.string());
  server->requireToken(std::string("Bearer ") + kToken);

  media::MediaServices services;
  // Each player made is kept in the weak platformPlayer before it is returned, so a test can reach
  // the last one without keeping it alive.
  services.makeQueuePlayer = [this] {
    auto made = media::makeGStreamerQueuePlayer({.audioSink = "fake", .stallLimit = kStallLimit});
    platformPlayer = made;
    return made;
  };
  media::installMediaServices(std::move(services));
  auto& center = dispatch::NotificationCenter::defaultCenter();
  for (const char* name : {"update", "closed", "failed"})
    observers_.push_back(center.addObserver(std::string(kPrefix) + name, [this, name](const dispatch::Notification&) {
      // Postings may come on other threads, so the list is guarded by the same mutex that
      // notifications() takes.
      std::lock_guard lock(mutex_);
      notifications_.push_back(name);
    }));
  mainThread_ = std::thread([] { dispatch::MainRunLoop::shared().run(); });
}

GStreamerEngineFixture::~GStreamerEngineFixture() {
  // The player is closed while the main run loop still runs; only then is the loop stopped and
  // joined, the observers removed and the media services reset to empty.
  closePlayer();
  dispatch::MainRunLoop::shared().stop();
  mainThread_.join();
  for (auto token : observers_) dispatch::NotificationCenter::defaultCenter().removeObserver(token);
  media::installMediaServices({});
}

void GStreamerEngineFixture::storeSession(Source source, double currentTime, std::vector<std::string> paths,
                                          std::string address) {
  ServerConnectionConfig config;
  config.id = "server-1";
  config.address = address.empty() ? server->address() : address;
  config.version = "2.22.0";
  config.storedToken = kToken;
  Database::shared().setServerConnectionConfig(config);

  PlaybackSession session;
  session.id = kSessionId;
  session.libraryItemId = "li_1";
  session.mediaType = "book";
  session.playMethod = source == Source::disk ? 3 : 1;
  session.currentTime = currentTime;
  std::vector<LocalFile> files;
  for (int i = 0; i < kTracks; ++i) {
    AudioTrack track;
    track.index = i + 1;
    // Offsets accumulate by track: track index 3 (i = 2) starts at 10 s, and the session's
    // duration sums to 15 s.
    track.startOffset = i * kTrackSeconds;
    track.duration = kTrackSeconds;
    const std::string name = "track" + std::to_string(i) + ".wav";
    if (source == Source::disk) {
      LocalFile file;
      file.id = "lf-" + std::to_string(i);
      // On disk a track points through localFileId to a LocalFile with a relative content URL;
      // streamed, track i uses paths[i] when given, else "/file/track<i>.wav" (with one path,
      // tracks 2 and 3 take the defaults).
      file._contentUrl = "li_1/" + name;
      track.localFileId = file.id;
      files.push_back(file);
    } else {
      track.contentUrl = std::size_t(i) < paths.size() ? paths[std::size_t(i)] : "/file/" + name;
    }
    session.duration += kTrackSeconds;
    session.audioTracks.push_back(std::move(track));
  }
  // The local files and the session are written in one transaction.
  store::Store::open()->write([&](store::Transaction& tx) {
    for (auto& file : files) tx.addOrUpdate(file);
    tx.addOrUpdate(session);
  });
}

std::shared_ptr<AudioPlayer> GStreamerEngineFixture::makePlayer(bool playWhenReady, float playbackRate) {
  player = AudioPlayer::make(kSessionId, playWhenReady, playbackRate);
  return player;
}

void GStreamerEngineFixture::closePlayer() {
  // EXPECT rather than ASSERT, since this also runs from the destructor; a failed wait is reported
  // and teardown goes on.
  if (player) player->destroy();
  player.reset();
  EXPECT_TRUE(dispatch::waitForDetachedTasks(test::patience));
}

bool GStreamerEngineFixture::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The condition is checked before the deadline and again after each 5 ms sleep, so false comes
  // only when it still fails past the deadline.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> GStreamerEngineFixture::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::string GStreamerEngineFixture::loggedLine(const std::string& start) const {
  for (const auto& record : log.records()) {
    const auto end = record.text.find("] ");
    // The text up to and including the first "] " is dropped: "[player] started" is compared as
    // "started"; a text without "] " is compared whole.
    const std::string message = end == std::string::npos ? record.text : record.text.substr(end + 2);
    if (message.starts_with(start)) return message;
  }
  return "";
}

double GStreamerEngineFixture::bookTime() const {
  // NaN both with no player and when the engine reports no time.
  return player ? player->getCurrentTime().value_or(std::numeric_limits<double>::quiet_NaN())
                : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace ltv::test
