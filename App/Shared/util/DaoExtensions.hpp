#pragma once

// The operations of a local library item on its media, its files and its sessions; declared with
// the record, defined in DaoExtensions.cpp.

#include <stdexcept>

#include "App/Shared/records/LibraryItem.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"

struct LibraryItemDownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
  static LibraryItemDownloadError podcastOnlySupported() {
    return LibraryItemDownloadError("Only podcasts are supported for this function");
  }
};
