#include "App/App/plugins/LtvDownloader.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/DaoExtensions.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Files.hpp"
#include "App/Shared/util/FilesInUse.hpp"
#include "App/Shared/util/LibraryItemDownloadError.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/foundation/Base64.hpp"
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

namespace {

constexpr auto kMonitorInterval = std::chrono::milliseconds(200);

// The error's form for the console: the case of a download error, else its description.
std::string debugDescription(const std::exception& e) {
  if (const auto* downloadError = dynamic_cast<const Error*>(&e)) return downloadError->debugDescription();
  return e.what();
}

// A transfer error as the completion update throws it; its description carries no query.
struct TransferFailed : std::runtime_error {
  explicit TransferFailed(const TransferError& error)
      : std::runtime_error("transfer failed (" + std::to_string(error.code) + "): " + error.description) {}
};

// A file name from the server becomes a path component only when it is exactly one.
const std::string& checkedFileName(const std::string& filename) {
  if (!isSafePathComponent(filename)) {
    logError("Refused the file name \"" + filename + "\": it is not one path component");
    throw Error(ErrorCase::failedDownload);
  }
  return filename;
}

std::optional<Json> dictionaryOf(const DownloadItemPart& part) {
  try {
    return toDictionary(part);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// For the tests of a program killed between moving a file into place and recording it.
void dieHereWhenAsked() {
  static const bool asked = std::getenv("LTV_DOWNLOADER_DIE_AFTER_MOVE") != nullptr;
  if (asked) ::raise(SIGKILL);
}

bool isSuccessStatus(std::optional<long> status) { return !status || (*status >= 200 && *status < 300); }

// The part as it is stored now, read again in a store of its own.
std::shared_ptr<ltv::store::Store> readStoredPart(DownloadItemPart& part) {
  auto store = ltv::store::Store::open();
  auto stored = store->object<DownloadItemPart>(part.id);
  if (!stored) throw Error(ErrorCase::downloadItemPartNotFound);
  part = std::move(*stored);
  return store;
}

// The part itself is written, not through its download: the store writes a linked record's body
// only where it is new. The change is made to `part` first, so that the snapshot carries the
// outcome also when the store cannot take it (a full disk).
template <class Change>
void changeStoredPart(DownloadItemPart& part, Change&& change) {
  change(part);
  DownloadItemPart stored = part;
  readStoredPart(stored)->write([&](Transaction& tx) {
    change(stored);
    tx.update(stored);
  });
  part = std::move(stored);
}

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

// The finished file of a part as it lies in the item's folder; none when it is not a file there.
std::optional<fs::path> finishedFileOf(const DownloadItemPart& part) {
  if (!part.destinationUri) return std::nullopt;
  const std::string& destination = *part.destinationUri;
  if (!isInItemFolder(destination.substr(0, destination.find('/')), destination)) return std::nullopt;
  fs::path path = documentsDirectory() / destination;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return path;
}

LocalFile localFileOf(const std::string& libraryItemId, const DownloadItemPart& part) {
  LocalFile file;
  const std::string filename = part.filename.value_or("");
  file.id = libraryItemId + "_" + ltv::base64Encode(filename);
  file.filename = part.filename;
  file.mimeType = filename == LtvDownloader::kCoverFileName ? std::optional<std::string>("image/jpg") : part.mimeType();
  file._contentUrl = part.destinationUri.value_or("");
  if (auto path = finishedFileOf(part)) file.size = fileSize(*path);
  return file;
}

// The destination of a finished file: inside the item's folder, or none.
std::optional<fs::path> destinationOf(const DownloadItemPart& part) {
  if (!part.destinationUri) return std::nullopt;
  const std::string& destination = *part.destinationUri;
  if (!isInItemFolder(destination.substr(0, destination.find('/')), destination)) return std::nullopt;
  return itemDownloadFolder(destination);
}

// Files of one name in one item (discs in folders of their own, a track called like the cover)
// each get a destination, a part id and so a local file of their own. The cover, made last,
// keeps its name; the others keep the server's where it is theirs alone.
void giveDistinctNames(std::vector<LtvDownloader::PlannedPart>& planned) {
  std::vector<std::size_t> order;  // the part of each name, in the order the names are given
  const bool withCover = !planned.empty() && planned.back().part.serverPath.value_or("").ends_with("/cover");
  if (withCover) order.push_back(planned.size() - 1);
  for (std::size_t i = 0; i + (withCover ? 1 : 0) < planned.size(); ++i) order.push_back(i);
  std::vector<std::string> names;
  for (auto i : order) names.push_back(planned[i].part.filename.value_or(""));
  const auto distinct = distinctFileNames(names);
  for (std::size_t n = 0; n < order.size(); ++n) {
    auto& part = planned[order[n]].part;
    if (distinct[n] == part.filename) continue;
    const std::string& destination = *part.destinationUri;
    part.destinationUri = destination.substr(0, destination.rfind('/') + 1) + checkedFileName(distinct[n]);
    part.filename = distinct[n];
    part.id = ltv::base64Encode(*part.destinationUri);
  }
}

template <class T>
bool addOrUpdateStored(T& record) {
  try {
    ltv::store::Store::open()->write([&](Transaction& tx) { addOrUpdate(tx, record); });
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Failed to store the download's records: ") + e.what());
    return false;
  }
}

// A download that ends without a local item takes along the files it moved into place, unless a
// local item or another download holds them; then the item's folder, when it is left empty and
// nothing holds it.
void removeMovedFiles(const DownloadItem& download) {
  try {
    const auto inUse = FilesInUse::inStore(std::nullopt, download.id);
    std::optional<std::string> folder;
    for (const auto& part : download.downloadItemParts) {
      if (!part.moved || !part.destinationUri) continue;
      const std::string& destination = *part.destinationUri;
      folder = destination.substr(0, destination.find('/'));
      if (!isInItemFolder(*folder, destination) || inUse.usePath(destination)) continue;
      std::error_code ignored;
      fs::remove(documentsDirectory() / destination, ignored);
    }
    if (folder && isSafePathComponent(*folder) && !inUse.useSomethingIn(*folder)) {
      const fs::path path = documentsDirectory() / *folder;
      std::error_code ignored;
      if (fs::is_directory(path, ignored) && fs::is_empty(path, ignored)) fs::remove(path, ignored);
    }
  } catch (const std::exception& e) {
    logError(std::string("Failed to remove the files of a failed download: ") + e.what());
  }
}

}  // namespace

// The session holds its delegate weakly; this one lives as long as the plug-in's session.
class LtvDownloader::SessionDelegate final : public ltv::net::BackgroundSessionDelegate {
 public:
  explicit SessionDelegate(LtvDownloader& plugin) : plugin_(plugin) {}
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
    : Plugin("LtvDownloaderPlugin", "LtvDownloader"),
      sessionDelegate_(std::make_shared<SessionDelegate>(*this)) {
  addMethod("downloadLibraryItem", [this](PluginCall& c) { downloadLibraryItem(c); });
}

LtvDownloader::~LtvDownloader() {
  // Work on the main queue finishes first and finds the plug-in gone afterwards; then the session
  // stops (waiting for a callback under way), and only then the timer and queues go.
  weakSelf_.end();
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
      if (!opened) return;
      plugin.adoptTransfersOfEarlierRun(*opened);
      plugin.startQueuedDownloads();
    });
  });
}

std::shared_ptr<BackgroundSession> LtvDownloader::session() {
  std::lock_guard lock(sessionMutex_);
  if (session_) return session_;
  try {
    session_ = BackgroundSession::open({.identifier = kSessionIdentifier,
                                        .stateDirectory = ltv::sys::dataDirectory() / "BackgroundTransfers"},
                                       sessionDelegate_);
  } catch (const std::exception& e) {
    logError(std::string("Failed to open the background transfer session: ") + e.what());
  }
  return session_;
}

void LtvDownloader::adoptTransfersOfEarlierRun(const BackgroundSession& session) {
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
      const auto queued = [&](const DownloadItemPartTask& t) { return t.task->taskIdentifier() == task->taskIdentifier(); };
      if (completedBeforeAdoption_.contains(task->taskIdentifier()) || std::ranges::any_of(pendingDownloadTasks, queued) ||
          activeDownloadTasks.contains(task->taskDescription()))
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

void LtvDownloader::downloadLibraryItem(PluginCall& call) {
  const auto libraryItemId = call.getString("libraryItemId");
  auto episodeId = call.getString("episodeId");
  if (episodeId == "null") episodeId.reset();
  logInfo("Download library item " + libraryItemId.value_or("N/A") + " / episode " + episodeId.value_or("N/A"));
  if (!libraryItemId) return call.resolve(Json{{"error", "libraryItemId not specified"}});

  ApiClient::getLibraryItemWithProgress(
      *libraryItemId, episodeId,
      [weak = weakSelf_.ref(), call, episodeId](std::optional<LibraryItem> item) mutable {
        if (!item) return call.resolve(Json{{"error", "Server request failed"}});
        logInfo("Got library item from server " + item->id);
        try {
          std::optional<PodcastEpisode> episode;
          if (episodeId) {
            if (item->mediaType != "podcast") throw Error(ErrorCase::libraryItemNotPodcast);
            if (item->media) {
              auto found = std::ranges::find(item->media->episodes, *episodeId, &PodcastEpisode::id);
              if (found != item->media->episodes.end()) episode = *found;
            }
            if (!episode) throw Error(ErrorCase::podcastEpisodeNotFound);
          }
          weak.with([&](LtvDownloader& plugin) { plugin.startLibraryItemDownload(*item, episode); });
        } catch (const std::exception& e) {
          ltv::sys::printToConsole(debugDescription(e));
          return call.resolve(Json{{"error", "Failed to download"}});
        }
        call.resolve();
      });
}

void LtvDownloader::startLibraryItemDownload(const LibraryItem& libraryItem,
                                             const std::optional<PodcastEpisode>& episode) {
  std::vector<AudioTrack> tracks;
  const auto& media = libraryItem.media;
  if (libraryItem.mediaType == "book") {
    if ((!media || media->tracks.empty()) && !(media && media->ebookFile)) throw Error(ErrorCase::noTracks);
    for (const auto& track : media->tracks)
      if (auto copy = jsonCopy(track)) tracks.push_back(std::move(*copy));
  } else if (libraryItem.mediaType == "podcast") {
    if (!episode) throw Error(ErrorCase::podcastEpisodeNotFound);
    if (!episode->audioTrack) throw Error(ErrorCase::noTracks);
    if (auto copy = jsonCopy(*episode->audioTrack)) tracks.push_back(std::move(*copy));
  } else {
    throw Error(ErrorCase::unknownMediaType);
  }

  const auto server = ::Store::serverConfig();
  const auto transfers = session();
  if (!server || !transfers) throw Error(ErrorCase::failedDownload);
  DownloadItem downloadItem(libraryItem, episode ? std::optional(episode->id) : std::nullopt, *server);
  const std::string& downloadItemId = *downloadItem.id;

  std::vector<PlannedPart> planned;
  for (const auto& track : tracks) planned.push_back(createTrackPartTask(downloadItemId, libraryItem, track, episode));
  if (media && media->ebookFile) planned.push_back(createEbookPartTask(downloadItemId, libraryItem, *media->ebookFile));
  if (media && media->coverPath && !media->coverPath->empty()) {
    try {
      planned.push_back(createCoverPartTask(downloadItemId, libraryItem));
    } catch (const std::exception&) {
      // the download goes on without its cover
    }
  }
  giveDistinctNames(planned);
  for (const auto& p : planned) downloadItem.downloadItemParts.push_back(p.part);

  try {
    notifyListeners("onDownloadItem", toDictionary(downloadItem));
  } catch (const std::exception&) {
    // a value JSON cannot write: no event
  }

  auto store = ltv::store::Store::open();
  store->write([&](Transaction& tx) {
    for (auto& part : downloadItem.downloadItemParts) addOrUpdate(tx, part);
    addOrUpdate(tx, downloadItem);
  });
  // A download of this id may report again, also one handed over earlier in this run; what an
  // earlier one of this id knew is not this one's.
  progressStatusQueue.asyncBarrier([this, id = downloadItemId] {
    handedOver_.erase(id);
    downloadItemProgress.erase(id);
  });

  // The tasks are made once the download is stored, so that a refused one leaves none behind.
  std::vector<DownloadItemPartTask> tasks;
  for (const auto& p : planned) {
    auto task = transfers->downloadTask(p.transferUrl);
    task->setTaskDescription(p.part.id);
    tasks.push_back({p.part, std::move(task), p.part.id, p.part.filename.value_or("")});
  }
  {
    std::lock_guard lock(downloadQueueLock);
    for (auto& t : tasks) pendingDownloadTasks.push_back(std::move(t));
  }
  logInfo("Added " + std::to_string(planned.size()) + " tasks to download queue. Starting downloads...");
  startQueuedDownloads();
}

LtvDownloader::PlannedPart LtvDownloader::createTrackPartTask(const std::string& downloadItemId,
                                                              const LibraryItem& libraryItem, const AudioTrack& track,
                                                              const std::optional<PodcastEpisode>& episode) {
  logInfo("TRACK " + withoutQuery(track.contentUrl.value_or("")));
  if (!track.metadata) throw Error(ErrorCase::noMetadata);
  const std::string& filename = checkedFileName(track.metadata->filename);
  std::string url = trackDownloadUrl(track, libraryItem);
  const std::string destination = createLibraryItemFolder(libraryItem) + "/" + filename;
  DownloadItemPart part(downloadItemId, filename, destination, track.title.value_or("Unknown"), track.metadata->size,
                        "", track, episode, std::nullopt);
  return {std::move(part), std::move(url)};
}

LtvDownloader::PlannedPart LtvDownloader::createEbookPartTask(const std::string& downloadItemId,
                                                              const LibraryItem& libraryItem,
                                                              const EBookFile& ebookFile) {
  const std::string filename =
      checkedFileName(ebookFile.metadata ? ebookFile.metadata->filename : "ebook." + ebookFile.ebookFormat);
  const std::string destination = createLibraryItemFolder(libraryItem) + "/" + filename;
  DownloadItemPart part(downloadItemId, filename, destination, filename,
                        ebookFile.metadata ? ebookFile.metadata->size : 0,
                        "/api/items/" + ApiClient::escapedId(libraryItem.id) + "/file/" + ApiClient::escapedId(ebookFile.ino) + "/download", std::nullopt,
                        std::nullopt, ebookFile);
  auto url = part.transferUrl();
  if (!url) throw Error(ErrorCase::failedDownload);
  return {std::move(part), std::move(*url)};
}

LtvDownloader::PlannedPart LtvDownloader::createCoverPartTask(const std::string& downloadItemId,
                                                              const LibraryItem& libraryItem) {
  const std::string filename = kCoverFileName;
  const std::string destination = createLibraryItemFolder(libraryItem) + "/" + filename;
  double size = 0;
  const auto& coverPath = libraryItem.media->coverPath;
  for (const auto& file : libraryItem.libraryFiles) {
    if (file.metadata && file.metadata->path == coverPath) {
      size = file.metadata->size;
      break;
    }
  }
  DownloadItemPart part(downloadItemId, filename, destination, "cover", size, "/api/items/" + ApiClient::escapedId(libraryItem.id) + "/cover",
                        std::nullopt, std::nullopt, std::nullopt);
  auto url = part.transferUrl();
  if (!url) throw Error(ErrorCase::failedDownload);
  return {std::move(part), std::move(*url)};
}

std::string LtvDownloader::trackDownloadUrl(const AudioTrack& track, const LibraryItem& libraryItem) {
  const std::string path = track.metadata ? track.metadata->path : std::string();
  std::string ino;
  if (const auto& media = libraryItem.media) {
    if (libraryItem.mediaType != "podcast") {
      for (const auto& file : media->audioFiles) {
        if (file.metadata && file.metadata->path == path) {
          ino = file.ino;
          break;
        }
      }
    } else {
      for (const auto& episode : media->episodes) {
        if (episode.audioFile && episode.audioFile->metadata && episode.audioFile->metadata->path == path) {
          ino = episode.audioFile->ino;
          break;
        }
      }
    }
  }
  const auto server = ::Store::serverConfig();
  const std::string address = server ? server->address : std::string();
  const std::string token = server ? server->token() : std::string();
  return address + "/api/items/" + ApiClient::escapedId(libraryItem.id) + "/file/" + ApiClient::escapedId(ino) +
         "/download?token=" + token;
}

std::string LtvDownloader::createLibraryItemFolder(const LibraryItem& libraryItem) {
  logInfo("ITEM DIR " + libraryItem.id);
  // The id names a folder directly under the documents folder: it must be one component.
  if (!isSafePathComponent(libraryItem.id) || !itemDownloadFolder(libraryItem.id)) {
    logError("Failed to CREATE LI DIRECTORY " + libraryItem.id);
    throw Error(ErrorCase::failedDirectory);
  }
  return libraryItem.id;
}

void LtvDownloader::startQueuedDownloads() {
  std::lock_guard lock(downloadQueueLock);
  while (static_cast<std::int64_t>(activeDownloadTasks.size()) < kMaxConcurrentDownloads &&
         !pendingDownloadTasks.empty()) {
    auto next = std::move(pendingDownloadTasks.front());
    pendingDownloadTasks.pop_front();
    activeDownloadTasks.insert(next.partId);
    logInfo("Starting download for " + next.filename + " (" + std::to_string(activeDownloadTasks.size()) + "/" +
            std::to_string(kMaxConcurrentDownloads) + " active, " + std::to_string(pendingDownloadTasks.size()) +
            " pending)");
    next.task->resume();
  }
}

void LtvDownloader::handleDownloadTaskUpdate(DownloadTask& task, const Update& update) {
  std::optional<DownloadItem> downloadItem;
  DownloadItemPart* part = nullptr;
  try {
    const std::string partId = task.taskDescription();
    if (partId.empty()) throw Error(ErrorCase::noTaskDescription);
    logInfo("Received download update for " + partId);
    downloadItem = Database::shared().getDownloadItemByPartId(partId);
    if (!downloadItem) throw Error(ErrorCase::downloadItemNotFound);
    auto found = std::ranges::find(downloadItem->downloadItemParts, partId, &DownloadItemPart::id);
    if (found == downloadItem->downloadItemParts.end()) throw Error(ErrorCase::downloadItemPartNotFound);
    part = &*found;
  } catch (const Error& e) {
    logError("DownloadItemError");
    ltv::sys::printToConsole(e.debugDescription());
    return;
  }

  try {
    update(*downloadItem, *part);
    if (auto dictionary = dictionaryOf(*part)) notifyListeners("onDownloadItemPartUpdate", *dictionary);
  } catch (const std::exception& e) {
    logError("Error while processing progress");
    ltv::sys::printToConsole(debugDescription(e));
  }
  if (downloadItem->id) storeSnapshot(*downloadItem->id, &*downloadItem);
  startProgressMonitor();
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
        kMonitorInterval, [weak = plugin.weakSelf_.ref()] {
          weak.with([](LtvDownloader& p) { p.monitorTick(); });
        });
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
  if (snapshots.empty()) {
    logInfo("Finishing monitoring download progress...");
    // Here, on the main thread: from the queue it would wait for this very tick.
    if (monitoringProgressTimer) monitoringProgressTimer->invalidate();
  }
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
  if (!handedOverAny && monitoringProgressTimer) monitoringProgressTimer->invalidate();
}

void LtvDownloader::deleteStoredDownloadItem(const std::string& downloadItemId) {
  try {
    ltv::store::Store::open()->write([&](Transaction& tx) {
      if (auto stored = tx.store().object<DownloadItem>(downloadItemId)) stored->deleteFromStore(tx);
    });
  } catch (const std::exception&) {
    // left for nobody: the hand-over happened all the same
  }
}

void LtvDownloader::didWriteData(DownloadTask& task, std::int64_t totalBytesWritten,
                                 std::int64_t totalBytesExpectedToWrite) {
  handleDownloadTaskUpdate(task, [&](DownloadItem&, DownloadItemPart& part) {
    const double percent =
        static_cast<double>(totalBytesWritten) / static_cast<double>(totalBytesExpectedToWrite) * 100;
    // An unknown length (-1) gives no percent: the part is reported unchanged.
    if (!(percent >= 0 && percent <= 100)) return static_cast<void>(readStoredPart(part));
    changeStoredPart(part, [&](DownloadItemPart& stored) {
      stored.bytesDownloaded = static_cast<double>(totalBytesWritten);
      stored.progress = percent;
    });
  });
}

void LtvDownloader::didFinishDownloadingTo(DownloadTask& task, const fs::path& location) {
  handleDownloadTaskUpdate(task, [&](DownloadItem&, DownloadItemPart& part) {
    // The file is moved first and the outcome written in one transaction, so that the store never
    // holds a completed part that is neither moved nor failed.
    std::exception_ptr failure;
    if (!isSuccessStatus(task.httpStatus())) {
      failure = std::make_exception_ptr(std::runtime_error("the server answered " + std::to_string(*task.httpStatus())));
    } else if (auto destination = destinationOf(part)) {
      std::error_code ignored;
      fs::remove_all(*destination, ignored);
      std::error_code moveError;
      fs::rename(location, *destination, moveError);
      if (!moveError) dieHereWhenAsked();
      if (moveError) failure = std::make_exception_ptr(std::system_error(moveError, "Failed to move the file"));
    } else {
      failure = std::make_exception_ptr(Error(ErrorCase::downloadItemPartDestinationUrlNotDefined));
    }
    changeStoredPart(part, [&](DownloadItemPart& stored) {
      stored.bytesDownloaded = stored.fileSize;
      stored.progress = 100;
      stored.completed = true;
      if (failure) stored.failed = true;
      else stored.moved = true;
    });
    if (failure) std::rethrow_exception(failure);
  });
}

void LtvDownloader::didCompleteWithError(DownloadTask& task, const std::optional<TransferError>& error) {
  handleDownloadTaskUpdate(task, [&](DownloadItem&, DownloadItemPart& part) {
    if (!error) {
      readStoredPart(part);
      if (part.completed) return;
      // Delivered without the file: an earlier run moved it into place and ended before it
      // recorded that. What lies at the destination tells.
      const bool inPlace = finishedFileOf(part).has_value();
      changeStoredPart(part, [&](DownloadItemPart& stored) {
        stored.bytesDownloaded = stored.fileSize;
        stored.progress = 100;
        stored.completed = true;
        if (inPlace) stored.moved = true;
        else stored.failed = true;
      });
      if (!inPlace) throw std::runtime_error("the finished file is not in its place");
      return;
    }
    changeStoredPart(part, [](DownloadItemPart& stored) {
      stored.completed = true;
      // A file already in its place stays the part's outcome.
      if (!stored.moved) stored.failed = true;
    });
    throw TransferFailed(*error);
  });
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

void LtvDownloader::didFinishEventsForBackgroundSession() {
  MainRunLoop::shared().async([] {
    if (auto handler = AppDelegate::shared().backgroundCompletionHandler()) handler();
  });
}

void LtvDownloader::handleDownloadItemComplete(const DownloadItem& downloadItem) {
  Json data = Json::object();
  if (downloadItem.id) data["libraryItemId"] = *downloadItem.id;
  // A file that is gone (deleted meanwhile, or never moved) fails its part: nothing else may
  // take its place.
  DownloadItem snapshot = downloadItem;
  for (auto& part : snapshot.downloadItemParts) {
    if (part.failed || finishedFileOf(part)) continue;
    logError("The downloaded file " + part.filename.value_or("") + " is missing");
    part.failed = true;
  }
  // Ended without a local item: what it moved goes, and the web application learns the end.
  auto endWithout = [weak = weakSelf_.ref()](const DownloadItem& download, const Json& data) {
    removeMovedFiles(download);
    weak.with([&](LtvDownloader& plugin) { plugin.notifyListeners("onItemDownloadComplete", data); });
  };
  if (!snapshot.noPartFailed()) return endWithout(snapshot, data);

  ApiClient::getLibraryItemWithProgress(
      snapshot.libraryItemId.value_or(""), snapshot.episodeId,
      [weak = weakSelf_.ref(), snapshot, data = std::move(data),
       endWithout](std::optional<LibraryItem> item) mutable {
        if (!item) {
          logError("LibraryItem not found");
          return endWithout(snapshot, data);
        }

        std::vector<LocalFile> files;
        std::optional<std::string> coverPath;
        for (const auto& part : snapshot.downloadItemParts) {
          files.push_back(localFileOf(item->id, part));
          if (part.filename == kCoverFileName) coverPath = part.destinationUri;
        }

        std::optional<LocalLibraryItem> localItem;
        auto existing = Database::shared().getLocalLibraryItemByServerId(item->id);
        if (existing && existing->mediaType == "podcast") {
          try {
            existing->addFiles(files, *item);
            ltv::store::Store::open()->write([&](Transaction& tx) { tx.update(*existing); });
          } catch (const std::exception& e) {
            logError(std::string("Failed to store the download's records: ") + e.what());
            return endWithout(snapshot, data);
          }
          localItem = std::move(existing);
        } else {
          // The connection the download was made on stands in when none is current any more.
          ServerConnectionConfig server;
          if (auto current = ::Store::serverConfig()) {
            server = std::move(*current);
          } else {
            server.id = snapshot.serverConnectionConfigId.value_or("");
            server.address = snapshot.serverAddress.value_or("");
            server.userId = snapshot.serverUserId.value_or("");
          }
          localItem.emplace(*item, item->id, server, files, coverPath);
          if (!addOrUpdateStored(*localItem)) return endWithout(snapshot, data);
        }
        try {
          data["localLibraryItem"] = toDictionary(*localItem);
        } catch (const std::exception&) {
        }

        if (item->userMediaProgress) {
          std::optional<PodcastEpisode> episode;
          if (snapshot.episodeId && snapshot.media) {
            auto found = std::ranges::find(snapshot.media->episodes, *snapshot.episodeId, &PodcastEpisode::id);
            if (found != snapshot.media->episodes.end()) episode = *found;
          }
          LocalMediaProgress progress(*localItem, episode, *item->userMediaProgress);
          // Without it the item still plays, from the start.
          addOrUpdateStored(progress);
          try {
            data["localMediaProgress"] = toDictionary(progress);
          } catch (const std::exception&) {
          }
        }
        weak.with([&](LtvDownloader& plugin) { plugin.notifyListeners("onItemDownloadComplete", data); });
      });
}
