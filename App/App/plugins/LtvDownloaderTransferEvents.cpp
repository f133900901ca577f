// The background session's events, on its delegate queue: each is recorded in its stored part,
// reported to the web application and passed to the monitor; a transfer's end frees its place in
// the queue.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "App/App/AppDelegate.hpp"
#include "App/App/plugins/LtvDownloader.hpp"
#include "App/App/plugins/LtvDownloaderPartFiles.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/LibraryItemDownloadError.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

namespace fs = std::filesystem;
using ltv::Json;
using ltv::net::DownloadTask;
using ltv::net::TransferError;
using ltv::store::Transaction;
using Error = LibraryItemDownloadError;
using ErrorCase = LibraryItemDownloadError::Case;

namespace {

// A transfer error as the completion update throws it; its description carries no query.
struct TransferFailed : std::runtime_error {
  explicit TransferFailed(const TransferError& error)
      : std::runtime_error("transfer failed (" + std::to_string(error.code) + "): " + error.description) {}
};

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

}  // namespace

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
    ltv::sys::printToConsole(debugDescriptionOf(e));
  }
  if (downloadItem->id) storeSnapshot(*downloadItem->id, &*downloadItem);
  startProgressMonitor();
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
      failure =
          std::make_exception_ptr(std::runtime_error("the server answered " + std::to_string(*task.httpStatus())));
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
  finishQueuedTask(task);
}

void LtvDownloader::didFinishEventsForBackgroundSession() {
  ltv::dispatch::MainRunLoop::shared().async([] {
    if (auto handler = AppDelegate::shared().backgroundCompletionHandler()) handler();
  });
}
