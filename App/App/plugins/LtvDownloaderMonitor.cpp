// The progress monitor: the latest snapshot of each download that reported, looked at every
// 200 ms on the main run loop; a download whose parts have all completed is handed over once and
// its stored record deleted.

#include <algorithm>

#include "App/App/plugins/LtvDownloader.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/store/Store.hpp"

using ltv::dispatch::MainRunLoop;

namespace {

constexpr auto kMonitorInterval = std::chrono::milliseconds(200);

// A part's flags only move forward: what an earlier look knew stays known.
void keepWhatWasKnown(DownloadItem& newer, const DownloadItem& older) {
  for (auto& part : newer.downloadItemParts) {
    auto known = std::ranges::find(older.downloadItemParts, part.id, &DownloadItemPart::id);
    if (known == older.downloadItemParts.end()) continue;
    part.completed = part.completed || known->completed;
    part.moved = part.moved || known->moved;
    part.failed = part.failed || known->failed;
    part.progress = std::max(part.progress, known->progress);
    part.bytesDownloaded = std::max(part.bytesDownloaded, known->bytesDownloaded);
  }
}

}  // namespace

void LtvDownloader::forgetProgressOf(const std::string& downloadItemId) {
  // A download of this id may report again, also one handed over earlier in this run; what an
  // earlier one of this id knew is not this one's.
  progressStatusQueue.asyncBarrier([this, id = downloadItemId] {
    handedOver_.erase(id);
    downloadItemProgress.erase(id);
  });
}

// The download as the store holds it now, its parts included, with what `known` (and earlier
// snapshots) knew and the store could not take; none once it was deleted.
void LtvDownloader::storeSnapshot(const std::string& downloadItemId, const DownloadItem* known) {
  auto snapshot = Database::shared().getDownloadItem(downloadItemId);
  if (!snapshot) return;
  auto frozen = detached(std::move(*snapshot));
  if (known) keepWhatWasKnown(frozen, *known);
  progressStatusQueue.asyncBarrier([this, snapshot = std::move(frozen)]() mutable {
    if (handedOver_.contains(*snapshot.id)) return;
    if (auto earlier = downloadItemProgress.find(*snapshot.id); earlier != downloadItemProgress.end())
      keepWhatWasKnown(snapshot, earlier->second);
    downloadItemProgress.insert_or_assign(*snapshot.id, std::move(snapshot));
  });
}

void LtvDownloader::startProgressMonitor() {
  auto start = [](LtvDownloader& plugin) {
    if (plugin.monitoringProgressTimer && plugin.monitoringProgressTimer->isValid()) {
      logInfo("Already monitoring progress, no need to start timer again");
      return;
    }
    plugin.monitoringProgressTimer = std::make_unique<ltv::dispatch::RepeatingTimer>(
        kMonitorInterval, [weak = plugin.weakSelf_.ref()] { weak.with([](LtvDownloader& p) { p.monitorTick(); }); });
  };
  // Asynchronously from the transfer callbacks: they never wait for the main thread.
  auto weak = weakSelf_.ref();
  if (MainRunLoop::shared().isMainThread()) return weak.with(start);
  MainRunLoop::shared().async([weak, start] { weak.with(start); });
}

void LtvDownloader::monitorTick() {
  logInfo("Starting monitoring download progress...");
  std::map<std::string, DownloadItem> snapshots;
  progressStatusQueue.sync([&] { snapshots = downloadItemProgress; });
  if (snapshots.empty()) logInfo("Finishing monitoring download progress...");
  bool handedOverAny = false;
  for (const auto& [id, snapshot] : snapshots) {
    if (!snapshot.allPartsCompleted()) continue;
    handedOverAny = true;
    progressStatusQueue.asyncBarrier([this, id = id] {
      downloadItemProgress.erase(id);
      handedOver_.insert(id);
    });
    handleDownloadItemComplete(snapshot);
    deleteStoredDownloadItem(id);
  }
  // Snapshots change only with part events, and each of those starts the monitor again: until
  // then there is nothing to look at (a download whose transfers are gone would keep it ticking).
  // Here, on the main thread: from the queue it would wait for this very tick.
  if (!handedOverAny && monitoringProgressTimer) monitoringProgressTimer->invalidate();
}

void LtvDownloader::deleteStoredDownloadItem(const std::string& downloadItemId) {
  try {
    ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
      if (auto stored = tx.store().object<DownloadItem>(downloadItemId)) stored->deleteFromStore(tx);
    });
  } catch (const std::exception&) {
    // left for nobody: the hand-over happened all the same
  }
}
