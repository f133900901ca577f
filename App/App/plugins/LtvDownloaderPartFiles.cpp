/*
 * Turns a part's stored destination, relative to the documents folder, into a path on disk. Both
 * lookups first pass the same check, so a destination failing isInItemFolder yields none from
 * either.
 */
#include "App/App/plugins/LtvDownloaderPartFiles.hpp"

#include <system_error>

#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/Files.hpp"

namespace fs = std::filesystem;

namespace {

// The part's destination when it lies inside the item's folder.
const std::string* destinationInItemFolder(const DownloadItemPart& part) {
  if (!part.destinationUri) return nullptr;
  const std::string& destination = *part.destinationUri;
  // The folder is the text before the first slash; with no slash, the whole destination is tested
  // as its own folder.
  if (!isInItemFolder(destination.substr(0, destination.find('/')), destination)) return nullptr;
  return &destination;
}

}  // namespace

std::optional<fs::path> destinationOf(const DownloadItemPart& part) {
  const std::string* destination = destinationInItemFolder(part);
  if (!destination) return std::nullopt;
  return itemDownloadFolder(*destination);
}

std::optional<fs::path> finishedFileOf(const DownloadItemPart& part) {
  const std::string* destination = destinationInItemFolder(part);
  if (!destination) return std::nullopt;
  fs::path path = documentsDirectory() / *destination;
  std::error_code error;
  // The error_code overload does not throw, so a missing file, a folder or an unreadable path all
  // count as no finished file.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return path;
}
