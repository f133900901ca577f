#include "App/Shared/player/PlayerProgress.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/ServerPayloads.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/NumberText.hpp"
#include "platform/store/Record.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/BackgroundTask.hpp"
#include "platform/system/LowPowerMode.hpp"

namespace {

constexpr const char* kLocalProgress = "com.lyretomevaults.app.player.localProgress";

std::atomic<double> syncInterval{15};

struct PendingSyncs {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

// The newest sync that wrote each session, by the order the syncs were started in.
struct WriteOrder {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> latest;
  std::atomic<std::uint64_t> started{0};
};

WriteOrder& writeOrder() {
  static WriteOrder* order = new WriteOrder;
  return *order;
}

PendingSyncs& pending() {
  static PendingSyncs* syncs = new PendingSyncs;  // outlives the tasks still running at exit
  return *syncs;
}

// Reads the session inside the write, so that what another sync wrote meanwhile is built on.
template <class Change>
std::optional<PlaybackSession> writeSession(const std::string& sessionId, Change&& change) {
  std::optional<PlaybackSession> written;
  ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
    auto session = tx.store().object<PlaybackSession>(sessionId);
    if (!session || !change(*session)) return;
    tx.update(*session);
    written = std::move(session);
  });
  return written;
}

// The record a report was made from, or a later write of it short of another report: a session
// stored anew under the same id (a start the server gave the id again) has a report time of its own.
bool isReportedRecord(const PlaybackSession& stored, const PlaybackSession& reported) {
  return stored.serverUpdatedAt == reported.serverUpdatedAt;
}

// Nothing but the listening time, which the report takes off, was written since.
bool sameApartFromListeningTime(PlaybackSession stored, const PlaybackSession& reported) {
  stored.timeListening = reported.timeListening;
  return ltv::store::encodeJson(stored) == ltv::store::encodeJson(reported);
}

}  // namespace

std::uint64_t PlayerProgress::nextSyncOrder() { return ++writeOrder().started; }

void PlayerProgress::startSync(const AudioPlayer& player, double currentTime, bool includesPlayProgress,
                               bool isStopping, std::uint64_t order) {
  Origin origin{player.sessionId(), player.weak_from_this(), order ? order : nextSyncOrder()};
  {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
  }
  ltv::dispatch::detachTask([origin = std::move(origin), currentTime, includesPlayProgress, isStopping] {
    syncFromPlayer(origin, currentTime, includesPlayProgress, isStopping);
    std::lock_guard lock(pending().mutex);
    if (--pending().count == 0) pending().idle.notify_all();
  });
}

void PlayerProgress::waitForPendingSyncs() {
  auto& loop = ltv::dispatch::MainRunLoop::shared();
  auto& syncs = pending();
  std::unique_lock lock(syncs.mutex);
  while (syncs.count > 0) {
    if (loop.isMainThread()) {
      lock.unlock();
      loop.runPending();
      lock.lock();
      syncs.idle.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      syncs.idle.wait(lock);
    }
  }
}

void PlayerProgress::syncFromPlayer(const Origin& origin, double currentTime, bool includesPlayProgress,
                                    bool isStopping) {
  ltv::sys::BackgroundTask task("LTV:syncFromPlayer");
  try {
    auto player = origin.player.lock();
    // A destroyed engine's session may be played by its successor already; only its own last
    // (stopping) sync still belongs to it.
    const bool current = player && !player->isDestroyed();
    if (!current && !isStopping) return;
    auto session = updateLocalSessionFromPlayer(origin.sessionId, includesPlayProgress, currentTime, origin.order);
    // A sync started after this stopping one wrote first (the periodic observer fires at a pause
    // too), and it is rate-limited: the stop is still reported, with the time that sync wrote.
    if (!session && isStopping && !std::isnan(currentTime))
      session = Database::shared().getPlaybackSession(origin.sessionId);
    updateLocalMediaProgressFromSession(origin.sessionId);
    if (session) updateServerFromSession(*session, !isStopping);
  } catch (const std::exception& e) {
    logError(std::string("Failed to syncFromPlayer ") + e.what());
  }
  task.end();
}

std::optional<PlaybackSession> PlayerProgress::updateLocalSessionFromPlayer(const std::string& sessionId,
                                                                            bool includesPlayProgress,
                                                                            double currentTime, std::uint64_t order) {
  if (std::isnan(currentTime)) return std::nullopt;
  return writeSession(sessionId, [&](PlaybackSession& session) {
    // Inside the write, so that the order of the writes is the order of this check.
    if (order) {
      auto& writes = writeOrder();
      std::lock_guard lock(writes.mutex);
      auto& latest = writes.latest[sessionId];
      if (order < latest) return false;
      latest = order;
    }
    const double now = ltv::dispatch::Clock::current().secondsSince1970();
    const auto previous = session.updatedAt;
    session.currentTime = currentTime;
    session.updatedAt = now * 1000;
    if (includesPlayProgress && previous) session.timeListening += now - *previous / 1000;
    return true;
  });
}

void PlayerProgress::updateLocalMediaProgressFromSession(const std::string& sessionId) {
  auto session = Database::shared().getPlaybackSession(sessionId);
  if (!session || !session->localLibraryItem) return;
  auto progress = LocalMediaProgress::fetchOrCreateLocalMediaProgress(
      session->localMediaProgressId(), session->localLibraryItem->id, session->episodeId);
  if (!progress) return;
  ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
    auto stored = tx.store().thaw(*progress);
    if (!stored) return;
    stored->updateFromPlaybackSession(*session);
    tx.update(*stored);
  });
  logInfo("Local progress saved to the database");
  ltv::dispatch::NotificationCenter::defaultCenter().post(kLocalProgress);
}

void PlayerProgress::updateServerFromSession(const PlaybackSession& frozen, bool rateLimitSync) {
  const double interval = ltv::sys::isLowPowerModeEnabled() ? 60 : 15;
  syncInterval = interval;
  // The check and the new report time are one transaction: two overlapping syncs cannot both
  // pass the same window.
  bool due = false;
  auto session = writeSession(frozen.id, [&](PlaybackSession& s) {
    const auto now = double(ltv::dispatch::Clock::current().millisecondsSince1970());
    if (rateLimitSync && now - s.serverUpdatedAt <= interval * 1000) return false;
    s.serverUpdatedAt = now;
    due = true;
    return true;
  });
  if (!due || !session) return;
  logInfo("Sending sessionId(" + session->id + ") to server with currentTime(" +
          ltv::formatDouble(session->currentTime) + ")");

  bool ok;
  if (session->localLibraryItem) {
    ok = ApiClient::reportLocalPlaybackProgress(*session);
  } else {
    PlaybackReport report{session->currentTime, session->duration, session->timeListening};
    ok = ApiClient::reportPlaybackProgress(report, session->id);
    // Only what was reported is taken off: time listened while the report was on its way stays,
    // and a record the id was given to meanwhile keeps all of its own.
    if (ok)
      writeSession(session->id, [&](PlaybackSession& s) {
        if (!isReportedRecord(s, *session)) return false;
        s.timeListening = std::max(0.0, s.timeListening - report.timeListened);
        return true;
      });
  }
  if (!ok || session->isActiveSession) return;
  // Only what the server has now goes: not a session started again under the same id while the
  // report was on its way, nor one written to since.
  ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
    auto stored = tx.store().object<PlaybackSession>(session->id);
    if (stored && isReportedRecord(*stored, *session) && !stored->isActiveSession &&
        sameApartFromListeningTime(*stored, *session))
      deleteStoredObject(tx, *stored);
  });
}

void PlayerProgress::supersedeEarlierSyncs(const std::string& sessionId) {
  auto& writes = writeOrder();
  std::lock_guard lock(writes.mutex);
  writes.latest[sessionId] = ++writes.started;
}

double PlayerProgress::serverSyncInterval() { return syncInterval.load(); }
