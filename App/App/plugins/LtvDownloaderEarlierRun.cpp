// The transfers of an earlier run, taken over at the start: each goes into the queue with its
// part, or is cancelled when no stored part takes its file; a download whose parts had all
// completed goes to the monitor, which hands it over.

#include <algorithm>

#include "App/App/AppDelegate.hpp"
#include "App/App/plugins/LtvDownloader.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

void LtvDownloader::adoptTransfersOfEarlierRun(const ltv::net::BackgroundSession& session) {
  const auto tasks = session.allTasks();
  if (!tasks.empty()) {
    // The platform hands the application the events of the earlier run's transfers.
    AppDelegate::shared().handleEventsForBackgroundURLSession(
        kSessionIdentifier, [] { logInfo("Background transfer events of the earlier run delivered"); });
  }
  std::size_t adopted = 0;
  {
    // Listed under the queue's lock: a transfer that completes meanwhile is either among those
    // whose completion came already, or finds itself pending when it takes the lock.
    std::lock_guard lock(downloadQueueLock);
    for (const auto& task : session.allTasks()) {
      const auto queued = [&](const DownloadItemPartTask& t) {
        return t.task->taskIdentifier() == task->taskIdentifier();
      };
      if (completedBeforeAdoption_.contains(task->taskIdentifier()) ||
          std::ranges::any_of(pendingDownloadTasks, queued) || activeDownloadTasks.contains(task->taskDescription()))
        continue;
      const std::string partId = task->taskDescription();
      auto downloadItem = partId.empty() ? std::nullopt : Database::shared().getDownloadItemByPartId(partId);
      auto part = downloadItem ? std::ranges::find(downloadItem->downloadItemParts, partId, &DownloadItemPart::id)
                               : std::vector<DownloadItemPart>::iterator();
      if (!downloadItem || part == downloadItem->downloadItemParts.end()) {
        task->cancel();  // nothing would ever take its file
        continue;
      }
      pendingDownloadTasks.push_back({*part, task, partId, part->filename.value_or("")});
      ++adopted;
    }
    adopted_ = true;
    completedBeforeAdoption_.clear();
  }
  if (adopted > 0) logInfo("Took over " + std::to_string(adopted) + " transfers of an earlier run");

  // Killed between its last file and its hand-over: nothing would report it again.
  std::vector<DownloadItem> stored;
  try {
    stored = ltv::store::Store::open()->objects<DownloadItem>();
  } catch (const std::exception& e) {
    ltv::sys::printToConsole(e.what());
  }
  for (const auto& downloadItem : stored) {
    if (!downloadItem.id || !downloadItem.allPartsCompleted()) continue;
    storeSnapshot(*downloadItem.id);
    startProgressMonitor();
  }
}
