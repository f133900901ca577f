#pragma once

// What the local items and the downloads in progress hold in the documents folder, apart from one
// of them: what that one may delete. A book downloaded twice gives two local items on one folder
// with the same file records, and a download in progress owns its destinations before any local
// item lists them.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"

class FilesInUse {
 public:
  // Of every item and download but the local item `exceptLocalItemId` and the download
  // `exceptDownloadItemId`.
  FilesInUse(std::vector<LocalLibraryItem> localItems, const std::vector<DownloadItem>& downloads,
             const std::optional<std::string>& exceptLocalItemId,
             const std::optional<std::string>& exceptDownloadItemId);
  // From the default store; throws the store's error.
  static FilesInUse inStore(const std::optional<std::string>& exceptLocalItemId,
                            const std::optional<std::string>& exceptDownloadItemId);

  // Paths relative to the documents folder.
  bool usePath(const std::string& relativePath) const;
  bool useSomethingIn(const std::string& folder) const;
  bool linkFile(const std::string& localFileId) const;

 private:
  std::vector<LocalLibraryItem> items_;
  std::set<std::string> destinations_;  // of the downloads in progress
};
