#pragma once

// The downloader plug-in: downloads a library item (or one podcast episode) of the current server
// into a folder of its own under the documents folder, on a background transfer session that
// carries on across a restart of the program, at most three files at a time; reports each file's
// progress, and turns a finished download into a local library item.
//
// Its files: LtvDownloader.cpp the plug-in, its call and the start of a download;
// LtvDownloaderPlan.cpp the parts a download fetches, their names, destinations and URLs;
// LtvDownloaderQueue.cpp the transfer queue; LtvDownloaderEarlierRun.cpp the transfers of an
// earlier run, taken over at the start; LtvDownloaderTransferEvents.cpp the session's events, each
// recorded in its part; LtvDownloaderMonitor.cpp the progress monitor, which hands over a finished
// download; LtvDownloaderCompletion.cpp the local item made of it; LtvDownloaderPartFiles.hpp where
// a part's file lies.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/records/DownloadItemPart.hpp"
#include "App/Shared/records/EBookFile.hpp"
#include "App/Shared/records/LibraryItem.hpp"
#include "App/Shared/records/PodcastEpisode.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/net/BackgroundSession.hpp"
#include "platform/shell/Plugin.hpp"
#include "platform/shell/WeakSelf.hpp"

class LtvDownloader : public ltv::shell::Plugin {
 public:
  // One queued transfer of a part; the task stays suspended until the queue starts it.
  struct DownloadItemPartTask {
    DownloadItemPart part;
    std::shared_ptr<ltv::net::DownloadTask> task;
    std::string partId;  // also the task's description
    std::string filename;
  };
  // A part with the URL its transfer will fetch (it carries the access token: never logged).
  struct PlannedPart {
    DownloadItemPart part;
    std::string transferUrl;
  };
  using Update = std::function<void(DownloadItem&, DownloadItemPart&)>;

  static constexpr std::int64_t maxConcurrentDownloads = 3;
  // The session's identifier and the name of its folder in the data folder.
  static constexpr const char* kSessionIdentifier = "LtvDownloader";
  // The cover's file in the item's folder: the local item's cover, an image/jpg file.
  static constexpr const char* kCoverFileName = "cover.jpg";
  // The tag of all the plug-in's log lines, whichever of its files writes them: the web
  // application and the log's readers know the lines by it. The plug-in's code logs through these.
  static constexpr const char* kLogTag = "LtvDownloader.cpp";
  static void logInfo(std::string_view message) { ::logInfo(message, kLogTag); }
  static void logError(std::string_view message) { ::logError(message, kLogTag); }

  LtvDownloader();
  ~LtvDownloader() override;

  // Opens the background session, so that transfers of an earlier run report into their
  // downloads, and takes those transfers into the queue: on the main run loop, after the work
  // already queued there.
  void load() override;

  // Building a download. Each throws LibraryItemDownloadError (or the store's error).
  void startLibraryItemDownload(const LibraryItem& libraryItem, const std::optional<PodcastEpisode>& episode);
  PlannedPart createTrackPartTask(const std::string& downloadItemId, const LibraryItem& libraryItem,
                                  const AudioTrack& track, const std::optional<PodcastEpisode>& episode);
  PlannedPart createEbookPartTask(const std::string& downloadItemId, const LibraryItem& libraryItem,
                                  const EBookFile& ebookFile);
  PlannedPart createCoverPartTask(const std::string& downloadItemId, const LibraryItem& libraryItem);
  // With the current connection's access token in its query.
  static std::string trackDownloadUrl(const AudioTrack& track, const LibraryItem& libraryItem);
  // The item folder's path relative to the documents folder.
  static std::string createLibraryItemFolder(const LibraryItem& libraryItem);

  // The transfer queue.
  void startQueuedDownloads();
  void handleDownloadTaskUpdate(ltv::net::DownloadTask& task, const Update& update);
  void startProgressMonitor();

  // The background session's events, on its delegate queue.
  void didWriteData(ltv::net::DownloadTask& task, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite);
  void didFinishDownloadingTo(ltv::net::DownloadTask& task, const std::filesystem::path& location);
  void didCompleteWithError(ltv::net::DownloadTask& task, const std::optional<ltv::net::TransferError>& error);
  void didFinishEventsForBackgroundSession();

  // A download whose parts are all completed, as the monitor found it; on the main thread.
  void handleDownloadItemComplete(const DownloadItem& downloadItem);

 private:
  class SessionDelegate;

  void downloadLibraryItem(ltv::shell::PluginCall& call);
  // Made on first use; none when it cannot be opened (after a log line).
  std::shared_ptr<ltv::net::BackgroundSession> session();
  // The tracks a download of the item (or of its episode) fetches.
  static std::vector<AudioTrack> tracksToDownload(const LibraryItem& libraryItem,
                                                  const std::optional<PodcastEpisode>& episode);
  // The tracks', the ebook's and the cover's parts, each with a name and destination of its own.
  std::vector<PlannedPart> planParts(const std::string& downloadItemId, const LibraryItem& libraryItem,
                                     const std::vector<AudioTrack>& tracks,
                                     const std::optional<PodcastEpisode>& episode);
  void enqueue(std::vector<DownloadItemPartTask> tasks);
  // A transfer that ended leaves the queue, and the next one starts.
  void finishQueuedTask(const ltv::net::DownloadTask& task);
  // Queues the transfers of an earlier run (resuming one that runs already changes nothing) and
  // hands over the downloads that had completed when it ended.
  void adoptTransfersOfEarlierRun(const ltv::net::BackgroundSession& session);
  void storeSnapshot(const std::string& downloadItemId, const DownloadItem* known = nullptr);
  // A download of this id starts: the monitor forgets an earlier one of the id.
  void forgetProgressOf(const std::string& downloadItemId);
  void monitorTick();
  void deleteStoredDownloadItem(const std::string& downloadItemId);

  std::mutex sessionMutex_;
  std::shared_ptr<SessionDelegate> sessionDelegate_;
  std::shared_ptr<ltv::net::BackgroundSession> session_;

  // The monitor's state (LtvDownloaderMonitor.cpp).
  // Guards downloadItemProgress and handedOver_: reads synchronous, writes with a barrier.
  ltv::dispatch::ConcurrentQueue progressStatusQueue{"progress-status-queue"};
  std::map<std::string, DownloadItem> downloadItemProgress;
  // Downloads handed over and not started again since: a late event of one never brings it back.
  std::set<std::string> handedOver_;

  // Made, checked and invalidated on the main thread only.
  std::unique_ptr<ltv::dispatch::RepeatingTimer> monitoringProgressTimer;

  // The queue's state (LtvDownloaderQueue.cpp; LtvDownloaderEarlierRun.cpp adds the earlier run's
  // transfers once).
  std::mutex downloadQueueLock;
  std::deque<DownloadItemPartTask> pendingDownloadTasks;
  std::set<std::string> activeDownloadTasks;
  // Until the transfers of an earlier run are queued: those whose completion came already.
  bool adopted_ = false;
  std::set<std::uint64_t> completedBeforeAdoption_;

  // What callbacks on the main queue hold.
  ltv::shell::WeakSelf<LtvDownloader> weakSelf_{this};
};
