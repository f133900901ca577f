/*
 * Downloads library items through a background transfer session. `downloadLibraryItem` fetches the
 * item from the server and checks the episode. `startLibraryItemDownload` then plans the parts,
 * stores the download, makes one transfer task per part, queues them and starts the queue. The
 * session is opened lazily under a mutex and shared; its delegate passes transfer callbacks to the
 * plug-in. After start, `load` adopts transfers left from an earlier run before starting queued
 * downloads.
 */
#include "App/App/plugins/LtvDownloader.hpp"

#include <algorithm>

#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/DaoExtensions.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/LibraryItemDownloadError.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"
#include "platform/system/FileLocations.hpp"

namespace fs = std::filesystem;
using ltv::Json;
using ltv::dispatch::MainRunLoop;
using ltv::net::BackgroundSession;
using ltv::net::DownloadTask;
using ltv::net::TransferError;
using ltv::shell::PluginCall;
using ltv::store::Transaction;
using Error = LibraryItemDownloadError;
using ErrorCase = LibraryItemDownloadError::Case;

// The session holds its delegate weakly; this one lives as long as the plug-in's session.
class LtvDownloader::SessionDelegate final : public ltv::net::BackgroundSessionDelegate {
 public:
  // A plain reference; the destructor drops the session before the plug-in's members go.
  explicit SessionDelegate(LtvDownloader& plugin) : plugin_(plugin) {}
  // The bytes of this one write are ignored; only the totals are passed on.
  void didWriteData(BackgroundSession&, DownloadTask& task, std::int64_t, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override {
    plugin_.didWriteData(task, totalBytesWritten, totalBytesExpectedToWrite);
  }
  void didFinishDownloadingTo(BackgroundSession&, DownloadTask& task, const fs::path& location) override {
    plugin_.didFinishDownloadingTo(task, location);
  }
  void didCompleteWithError(BackgroundSession&, DownloadTask& task,
                            const std::optional<TransferError>& error) override {
    plugin_.didCompleteWithError(task, error);
  }
  void didFinishEventsForBackgroundSession(BackgroundSession&) override {
    plugin_.didFinishEventsForBackgroundSession();
  }

 private:
  LtvDownloader& plugin_;
};

LtvDownloader::LtvDownloader()
    : Plugin("LtvDownloaderPlugin", "LtvDownloader"), sessionDelegate_(std::make_shared<SessionDelegate>(*this)) {
  addMethod("downloadLibraryItem", [this](PluginCall& c) { downloadLibraryItem(c); });
}

LtvDownloader::~LtvDownloader() {
  // Work on the main queue finishes first and finds the plug-in gone afterwards; then the session
  // stops (waiting for a callback under way), and only then the timer and queues go.
  weakSelf_.end();
  // Moved out under the lock but released outside it, so waiting for a callback under way does not
  // happen while holding `sessionMutex_`.
  std::shared_ptr<BackgroundSession> session;
  {
    std::lock_guard lock(sessionMutex_);
    session = std::move(session_);
  }
  session.reset();
  monitoringProgressTimer.reset();
}

void LtvDownloader::load() {
  // After the start's own work on the main thread: the first call need not wait for the
  // session's files and the store.
  MainRunLoop::shared().async([weak = weakSelf_.ref()] {
    weak.with([](LtvDownloader& plugin) {
      auto opened = plugin.session();
      // Opening failed and was logged. `session_` stays empty, so a later call tries again.
      if (!opened) return;
      plugin.adoptTransfersOfEarlierRun(*opened);
      plugin.startQueuedDownloads();
    });
  });
}

std::shared_ptr<BackgroundSession> LtvDownloader::session() {
  std::lock_guard lock(sessionMutex_);
  // Once open, the same session is shared by every caller.
  if (session_) return session_;
  try {
    session_ = BackgroundSession::open(
        {.identifier = kSessionIdentifier, .stateDirectory = ltv::sys::dataDirectory() / "BackgroundTransfers"},
        sessionDelegate_);
  } catch (const std::exception& e) {
    logError(std::string("Failed to open the background transfer session: ") + e.what());
  }
  return session_;
}

void LtvDownloader::downloadLibraryItem(PluginCall& call) {
  const auto libraryItemId = call.getString("libraryItemId");
  auto episodeId = call.getString("episodeId");
  // The text "null" counts as no episode.
  if (episodeId == "null") episodeId.reset();
  logInfo("Download library item " + libraryItemId.value_or("N/A") + " / episode " + episodeId.value_or("N/A"));
  // A missing id resolves with an "error" key rather than rejecting.
  if (!libraryItemId) return call.resolve(Json{{"error", "libraryItemId not specified"}});

  ApiClient::getLibraryItemWithProgress(
      *libraryItemId, episodeId, [weak = weakSelf_.ref(), call, episodeId](std::optional<LibraryItem> item) mutable {
        if (!item) return call.resolve(Json{{"error", "Server request failed"}});
        logInfo("Got library item from server " + item->id);
        try {
          std::optional<PodcastEpisode> episode;
          if (episodeId) {
            // Any throw here, including `startLibraryItemDownload`'s, becomes "Failed to
            // download".
            if (item->mediaType != "podcast") throw Error(ErrorCase::libraryItemNotPodcast);
            if (item->media) {
              auto found = std::ranges::find(item->media->episodes, *episodeId, &PodcastEpisode::id);
              if (found != item->media->episodes.end()) episode = *found;
            }
            if (!episode) throw Error(ErrorCase::podcastEpisodeNotFound);
          }
          weak.with([&](LtvDownloader& plugin) { plugin.startLibraryItemDownload(*item, episode); });
        } catch (const std::exception& e) {
          ltv::sys::printToConsole(debugDescriptionOf(e));
          return call.resolve(Json{{"error", "Failed to download"}});
        }
        call.resolve();
      });
}

void LtvDownloader::startLibraryItemDownload(const LibraryItem& libraryItem,
                                             const std::optional<PodcastEpisode>& episode) {
  const auto tracks = tracksToDownload(libraryItem, episode);
  const auto server = ::Store::serverConfig();
  const auto transfers = session();
  // No current server or no open session stops the download before anything is stored or sent.
  if (!server || !transfers) throw Error(ErrorCase::failedDownload);
  DownloadItem downloadItem(libraryItem, episode ? std::optional(episode->id) : std::nullopt, *server);
  const std::string& downloadItemId = *downloadItem.id;

  const auto planned = planParts(downloadItemId, libraryItem, tracks, episode);
  for (const auto& p : planned) downloadItem.downloadItemParts.push_back(p.part);

  try {
    // The event goes out before the download is stored.
    notifyListeners("onDownloadItem", toDictionary(downloadItem));
  } catch (const std::exception&) {
    // a value JSON cannot write: no event
  }

  auto store = ltv::store::Store::open();
  store->write([&](Transaction& tx) {
    // The parts and then the item go in one write.
    for (auto& part : downloadItem.downloadItemParts) addOrUpdate(tx, part);
    addOrUpdate(tx, downloadItem);
  });
  // Drops progress kept from earlier under this id.
  forgetProgressOf(downloadItemId);

  // The tasks are made once the download is stored, so that a refused one leaves none behind.
  std::vector<DownloadItemPartTask> tasks;
  for (const auto& p : planned) {
    auto task = transfers->downloadTask(p.transferUrl);
    // Each task carries its part's id as its description.
    task->setTaskDescription(p.part.id);
    tasks.push_back({p.part, std::move(task), p.part.id, p.part.filename.value_or("")});
  }
  enqueue(std::move(tasks));
  logInfo("Added " + std::to_string(planned.size()) + " tasks to download queue. Starting downloads...");
  startQueuedDownloads();
}
