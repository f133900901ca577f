#include "App/Shared/player/PlayerProgress.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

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

std::atomic<double> syncInterval{PlayerProgress::reportInterval};

struct PendingSyncs {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

// The newest sync that wrote each session's time, by the order the syncs were started in, and
// the newest stop made of each session.
struct WriteOrder {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> latest;
  std::map<std::string, std::uint64_t> latestStop;
  std::atomic<std::uint64_t> started{0};
};

WriteOrder& writeOrder() {
  static WriteOrder* order = new WriteOrder;
  return *order;
}

// The listening time of each report on its way, by the report's number, until its answer came.
// Numbers are given in the write that decides to send, so they are the order the reports were
// made in; a session's report goes out once the ones it made before have their answer.
struct TakenTime {
  std::string sessionId;
  double seconds;
  bool answered = false;  // its sender gives the time back if it failed
};
struct ReportsInFlight {
  std::mutex mutex;
  std::condition_variable answered;
  std::uint64_t last = 0;
  std::map<std::uint64_t, TakenTime> taken;
  std::map<std::string, double> reportedTime;  // by session: the time its last report carried
};

ReportsInFlight& inFlight() {
  static ReportsInFlight* reports = new ReportsInFlight;
  return *reports;
}

std::uint64_t takeIntoReport(const std::string& sessionId, double seconds, double currentTime) {
  auto& reports = inFlight();
  std::lock_guard lock(reports.mutex);
  reports.taken[++reports.last] = {sessionId, seconds};
  reports.reportedTime[sessionId] = currentTime;
  return reports.last;
}

// A stop with nothing to add: its time was reported already and no listening time waits.
bool isReported(const PlaybackSession& session) {
  auto& reports = inFlight();
  std::lock_guard lock(reports.mutex);
  auto found = reports.reportedTime.find(session.id);
  return session.timeListening <= 0 && found != reports.reportedTime.end() && found->second == session.currentTime;
}

bool isEarlierOfItsSessionOnItsWay(const ReportsInFlight& reports, std::uint64_t report) {
  auto own = reports.taken.find(report);
  if (own == reports.taken.end()) return false;
  for (auto it = reports.taken.begin(); it != own; ++it)
    if (it->second.sessionId == own->second.sessionId) return true;
  return false;
}

// Waits under the lock until `done`; on the main thread the main loop keeps running meanwhile,
// as what is awaited may hop to it.
template <class Done>
void waitKeepingTheMainLoop(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Done done) {
  auto& loop = ltv::dispatch::MainRunLoop::shared();
  while (!done()) {
    if (loop.isMainThread()) {
      lock.unlock();
      loop.runPending();
      lock.lock();
      changed.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      changed.wait(lock);
    }
  }
}

// The syncs started whose listening time is not in the store yet, by session and place. A stop
// reports what the syncs made before it leave to it: it waits for their time to be in the store.
struct UnwrittenListening {
  std::mutex mutex;
  std::condition_variable written;
  std::map<std::string, std::set<std::uint64_t>> bySession;
};

UnwrittenListening& unwritten() {
  static UnwrittenListening* syncs = new UnwrittenListening;
  return *syncs;
}

void listeningToWrite(const std::string& sessionId, std::uint64_t order) {
  auto& syncs = unwritten();
  std::lock_guard lock(syncs.mutex);
  syncs.bySession[sessionId].insert(order);
}

// The sync's listening time is in the store, or its write failed; once, when the sync says so or
// at its end.
class ListeningWrite {
 public:
  ListeningWrite(std::string sessionId, std::uint64_t order) : sessionId_(std::move(sessionId)), order_(order) {}
  ~ListeningWrite() { done(); }
  ListeningWrite(const ListeningWrite&) = delete;
  ListeningWrite& operator=(const ListeningWrite&) = delete;

  void done() {
    if (!std::exchange(pending_, false)) return;
    auto& syncs = unwritten();
    std::lock_guard lock(syncs.mutex);
    auto found = syncs.bySession.find(sessionId_);
    if (found == syncs.bySession.end()) return;
    found->second.erase(order_);
    if (found->second.empty()) syncs.bySession.erase(found);
    syncs.written.notify_all();
  }

 private:
  std::string sessionId_;
  std::uint64_t order_;
  bool pending_ = true;
};

void waitForEarlierListening(const std::string& sessionId, std::uint64_t order) {
  if (!order) return;
  auto& syncs = unwritten();
  std::unique_lock lock(syncs.mutex);
  waitKeepingTheMainLoop(lock, syncs.written, [&] {
    auto found = syncs.bySession.find(sessionId);
    return found == syncs.bySession.end() || *found->second.begin() >= order;
  });
}

// Waits until the session's earlier reports have their answer. False when the report's time was
// given back meanwhile.
bool waitForItsTurn(std::uint64_t report) {
  auto& reports = inFlight();
  std::unique_lock lock(reports.mutex);
  waitKeepingTheMainLoop(lock, reports.answered, [&] { return !isEarlierOfItsSessionOnItsWay(reports, report); });
  return reports.taken.contains(report);
}

// The answer came: false when the report's time was given back meanwhile. A failed report
// leaves its time unreported.
bool answered(std::uint64_t report, bool ok) {
  auto& reports = inFlight();
  std::lock_guard lock(reports.mutex);
  auto found = reports.taken.find(report);
  if (found == reports.taken.end()) return false;
  if (!ok) reports.reportedTime.erase(found->second.sessionId);
  found->second.answered = true;
  return true;
}

// The session's next report goes once what this one's answer changes is written.
void done(std::uint64_t report) {
  auto& reports = inFlight();
  std::lock_guard lock(reports.mutex);
  reports.taken.erase(report);
  reports.answered.notify_all();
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

// Inside the write, so that the order of the writes is the order of this check.
bool isOvertaken(const std::string& sessionId, std::uint64_t order) {
  if (!order) return false;
  auto& writes = writeOrder();
  std::lock_guard lock(writes.mutex);
  auto& latest = writes.latest[sessionId];
  if (order < latest) return true;
  latest = order;
  return false;
}

// A stop made after the sync in that place reports the session, with this sync's listening time:
// the sync reporting too would report one time twice (a pause that gets to the store after the
// end of the book was written would report the end as well).
bool isStopMadeAfter(const std::string& sessionId, std::uint64_t order) {
  if (!order) return false;
  auto& writes = writeOrder();
  std::lock_guard lock(writes.mutex);
  auto found = writes.latestStop.find(sessionId);
  return found != writes.latestStop.end() && found->second > order;
}

void addListeningTime(const std::string& sessionId, double seconds) {
  if (seconds <= 0) return;
  writeSession(sessionId, [&](PlaybackSession& session) {
    session.timeListening += seconds;
    return true;
  });
}

}  // namespace

std::uint64_t PlayerProgress::nextSyncOrder() { return ++writeOrder().started; }

std::uint64_t PlayerProgress::nextStopOrder(const std::string& sessionId) {
  auto& writes = writeOrder();
  std::lock_guard lock(writes.mutex);
  return writes.latestStop[sessionId] = ++writes.started;
}

void PlayerProgress::startSync(const AudioPlayer& player, double currentTime, double listened, bool isStopping,
                               std::uint64_t order) {
  if (!order) order = isStopping ? nextStopOrder(player.sessionId()) : nextSyncOrder();
  Origin origin{player.sessionId(), player.weak_from_this(), order};
  listeningToWrite(origin.sessionId, order);
  {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
  }
  ltv::dispatch::detachTask([origin = std::move(origin), currentTime, listened, isStopping] {
    syncFromPlayer(origin, currentTime, listened, isStopping);
    std::lock_guard lock(pending().mutex);
    if (--pending().count == 0) pending().idle.notify_all();
  });
}

void PlayerProgress::waitForPendingSyncs() {
  auto& syncs = pending();
  std::unique_lock lock(syncs.mutex);
  waitKeepingTheMainLoop(lock, syncs.idle, [&] { return syncs.count == 0; });
}

void PlayerProgress::syncFromPlayer(const Origin& origin, double currentTime, double listened, bool isStopping) {
  ListeningWrite written(origin.sessionId, origin.order);
  ltv::sys::BackgroundTask task("LTV:syncFromPlayer");
  try {
    auto player = origin.player.lock();
    // A destroyed engine's session may be played by its successor already; only its own last
    // (stopping) sync still writes its time. What it listened before counts all the same.
    const bool current = player && !player->isDestroyed();
    if (!current && !isStopping) {
      addListeningTime(origin.sessionId, listened);
    } else {
      auto session = updateLocalSessionFromPlayer(origin.sessionId, listened, currentTime, origin.order);
      written.done();
      // A sync started after this one wrote a newer time first (the periodic observer fires at a
      // pause, a seek and the end of the book too), and reports it when due; a stop is reported
      // all the same, unless a later stop reports it.
      if (!session && isStopping && !std::isnan(currentTime))
        session = Database::shared().getPlaybackSession(origin.sessionId);
      updateLocalMediaProgressFromSession(origin.sessionId);
      if (session) updateServerFromSession(*session, !isStopping, origin.order);
    }
  } catch (const std::exception& e) {
    logError(std::string("Failed to syncFromPlayer ") + e.what());
  }
  task.end();
}

std::optional<PlaybackSession> PlayerProgress::updateLocalSessionFromPlayer(const std::string& sessionId,
                                                                            double listened, double currentTime,
                                                                            std::uint64_t order) {
  if (std::isnan(currentTime)) {
    addListeningTime(sessionId, listened);
    return std::nullopt;
  }
  bool overtaken = false;
  auto written = writeSession(sessionId, [&](PlaybackSession& session) {
    session.timeListening += listened;
    overtaken = isOvertaken(sessionId, order);
    if (!overtaken) {
      session.currentTime = currentTime;
      session.updatedAt = ltv::dispatch::Clock::current().secondsSince1970() * 1000;
    }
    return listened > 0 || !overtaken;
  });
  if (overtaken) return std::nullopt;
  return written;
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

void PlayerProgress::updateServerFromSession(const PlaybackSession& frozen, bool rateLimitSync, std::uint64_t order) {
  const double interval = ltv::sys::isLowPowerModeEnabled() ? lowPowerReportInterval : reportInterval;
  syncInterval = interval;
  // While the connection the session was started on is gone, its time stays stored for the
  // local sync; no other server is told.
  const auto server =
      frozen.serverConnectionConfigId ? ApiClient::storedConnection(*frozen.serverConnectionConfigId) : std::nullopt;
  if (!server) return;
  // The check, the new report time and taking the listening time into the report are one
  // transaction: two overlapping syncs cannot both pass the same window, nor carry the same time.
  if (!rateLimitSync) waitForEarlierListening(frozen.id, order);
  std::uint64_t report = 0;
  double taken = 0;
  std::optional<PlaybackSession> session;
  try {
    session = writeSession(frozen.id, [&](PlaybackSession& s) {
      const auto now = double(ltv::dispatch::Clock::current().millisecondsSince1970());
      if (rateLimitSync && now - s.serverUpdatedAt <= interval * 1000) return false;
      // A newer time was written meanwhile (a later sync, a seek into another track, the end of
      // the book): what wrote it reports it, so that one time is not reported twice.
      if (rateLimitSync && (s.currentTime != frozen.currentTime || s.updatedAt != frozen.updatedAt)) return false;
      if (!rateLimitSync && !s.localLibraryItem && isReported(s)) return false;
      if (isStopMadeAfter(s.id, order)) return false;
      s.serverUpdatedAt = now;
      // A downloaded item's session is reported whole and keeps its listening time.
      if (!s.localLibraryItem) taken = std::exchange(s.timeListening, 0);
      report = takeIntoReport(s.id, taken, s.currentTime);
      return true;
    });
  } catch (...) {
    // Not written: nothing was taken, and nothing counts as reported.
    if (report) {
      answered(report, false);
      done(report);
    }
    throw;
  }
  if (!report || !session) return;
  if (!waitForItsTurn(report)) return;
  logInfo("Sending sessionId(" + session->id + ") to server with currentTime(" +
          ltv::formatDouble(session->currentTime) + ")");

  struct Done {
    std::uint64_t report;
    ~Done() { done(report); }
  } turnEnds{report};
  bool ok;
  if (session->localLibraryItem) {
    ok = ApiClient::reportLocalPlaybackProgress(*session, *server);
    answered(report, ok);
  } else {
    ok = ApiClient::reportPlaybackProgress(PlaybackReport{session->currentTime, session->duration, taken}, session->id,
                                           *server);
    if (!answered(report, ok)) return;
    if (!ok) addListeningTime(session->id, taken);  // for the next report
  }
  if (!ok || session->isActiveSession) return;
  // Only what the server has now goes: not a session started again under the same id while the
  // report was on its way, nor one written to since.
  ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
    auto stored = tx.store().object<PlaybackSession>(session->id);
    if (stored && !stored->isActiveSession && ltv::store::encodeJson(*stored) == ltv::store::encodeJson(*session))
      deleteStoredObject(tx, *stored);
  });
}

void PlayerProgress::returnUnansweredReports() {
  std::map<std::uint64_t, TakenTime> unanswered;
  {
    auto& reports = inFlight();
    std::lock_guard lock(reports.mutex);
    unanswered = std::exchange(reports.taken, {});
    reports.reportedTime.clear();
    reports.answered.notify_all();  // the reports waiting for their turn are not sent
  }
  for (const auto& [report, taken] : unanswered) {
    if (taken.answered) continue;  // its sender has it
    try {
      addListeningTime(taken.sessionId, taken.seconds);
    } catch (const std::exception& e) {
      logError(std::string("Failed to syncFromPlayer ") + e.what());
    }
  }
}

std::uint64_t PlayerProgress::supersedeEarlierSyncs(const std::string& sessionId, bool isStop) {
  auto& writes = writeOrder();
  std::lock_guard lock(writes.mutex);
  const auto order = writes.latest[sessionId] = ++writes.started;
  if (isStop) writes.latestStop[sessionId] = order;
  return order;
}

double PlayerProgress::serverSyncInterval() { return syncInterval.load(); }
