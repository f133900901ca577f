// The transfer queue: a download's tasks wait suspended and start in their order, at most
// maxConcurrentDownloads at a time; one that ends makes room for the next.

#include "App/App/plugins/LtvDownloader.hpp"

#include "App/Shared/util/Logging.hpp"

void LtvDownloader::enqueue(std::vector<DownloadItemPartTask> tasks) {
  std::lock_guard lock(downloadQueueLock);
  for (auto& t : tasks) pendingDownloadTasks.push_back(std::move(t));
}

void LtvDownloader::startQueuedDownloads() {
  std::lock_guard lock(downloadQueueLock);
  while (static_cast<std::int64_t>(activeDownloadTasks.size()) < maxConcurrentDownloads &&
         !pendingDownloadTasks.empty()) {
    auto next = std::move(pendingDownloadTasks.front());
    pendingDownloadTasks.pop_front();
    activeDownloadTasks.insert(next.partId);
    logInfo("Starting download for " + next.filename + " (" + std::to_string(activeDownloadTasks.size()) + "/" +
            std::to_string(maxConcurrentDownloads) + " active, " + std::to_string(pendingDownloadTasks.size()) +
            " pending)");
    next.task->resume();
  }
}

void LtvDownloader::finishQueuedTask(const ltv::net::DownloadTask& task) {
  const std::string partId = task.taskDescription();
  if (partId.empty()) return;
  {
    std::lock_guard lock(downloadQueueLock);
    activeDownloadTasks.erase(partId);
    // A transfer of an earlier run may end before the queue came to it, or before it was listed.
    const auto id = task.taskIdentifier();
    if (!adopted_) completedBeforeAdoption_.insert(id);
    std::erase_if(pendingDownloadTasks, [id](const DownloadItemPartTask& t) { return t.task->taskIdentifier() == id; });
  }
  startQueuedDownloads();
}
