#pragma once

// The operations of a local library item on its media, its files and its sessions; declared with
// the record, defined in DaoExtensions.cpp.

#include "App/Shared/records/LibraryItem.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/LibraryItemDownloadError.hpp"
