/*
 * Takes one snapshot at construction of every path the local library items and the downloads in
 * progress point at, minus one excepted item and one excepted download. It then answers whether a
 * path, a folder or a local file id is still claimed. Download destinations go into an ordered set
 * for exact lookups. Local items are kept whole and scanned on each query, through their content,
 * cover and local-file paths. Later changes to the store are not seen.
 */
#include "App/Shared/util/FilesInUse.hpp"

#include <algorithm>

#include "App/Shared/util/DownloadPaths.hpp"
#include "platform/store/Store.hpp"

FilesInUse::FilesInUse(std::vector<LocalLibraryItem> localItems, const std::vector<DownloadItem>& downloads,
                       const std::optional<std::string>& exceptLocalItemId,
                       const std::optional<std::string>& exceptDownloadItemId)
    : items_(std::move(localItems)) {
  // Drops every local item whose id matches exceptLocalItemId, so the item being deleted does not
  // count as holding its own files.
  std::erase_if(items_, [&](const LocalLibraryItem& i) { return i.id == exceptLocalItemId; });
  for (const auto& download : downloads) {
    // The excepted download adds no destinations, and a part without a destination adds nothing
    // either.
    if (download.id == exceptDownloadItemId) continue;
    for (const auto& part : download.downloadItemParts)
      if (part.destinationUri) destinations_.insert(*part.destinationUri);
  }
}

FilesInUse FilesInUse::inStore(const std::optional<std::string>& exceptLocalItemId,
                               const std::optional<std::string>& exceptDownloadItemId) {
  // Reads every stored local item and download at once; an error from opening or reading the store
  // reaches the caller.
  auto store = ltv::store::Store::open();
  return FilesInUse(store->objects<LocalLibraryItem>(), store->objects<DownloadItem>(), exceptLocalItemId,
                    exceptDownloadItemId);
}

bool FilesInUse::usePath(const std::string& relativePath) const {
  // Exact text comparison only: a path lying under a claimed folder does not match here, which is
  // what useSomethingIn is for.
  return destinations_.contains(relativePath) || std::ranges::any_of(items_, [&](const LocalLibraryItem& item) {
           return item._contentUrl == relativePath || item._coverContentUrl == relativePath ||
                  std::ranges::any_of(item.localFiles,
                                      [&](const LocalFile& f) { return f._contentUrl == relativePath; });
         });
}

bool FilesInUse::useSomethingIn(const std::string& folder) const {
  auto inside = [&](const std::optional<std::string>& path) {
    // An absent path never counts; a present one counts when it equals the folder or
    // isInItemFolder places it inside. For the folder "a/b", the path "a/b" counts by equality
    // alone.
    return path && (*path == folder || isInItemFolder(folder, *path));
  };
  return std::ranges::any_of(destinations_, inside) || std::ranges::any_of(items_, [&](const LocalLibraryItem& item) {
           return inside(item._contentUrl) || inside(item._coverContentUrl) ||
                  std::ranges::any_of(item.localFiles, [&](const LocalFile& f) { return inside(f._contentUrl); });
         });
}

// Searches by local file id across every remaining item. When two local items share one folder's
// file records, the file stays linked while either item remains.
bool FilesInUse::linkFile(const std::string& localFileId) const {
  return std::ranges::any_of(items_, [&](const LocalLibraryItem& item) {
    return std::ranges::any_of(item.localFiles, [&](const LocalFile& f) { return f.id == localFileId; });
  });
}
