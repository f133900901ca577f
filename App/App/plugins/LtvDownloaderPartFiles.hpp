#pragma once

// Where a part's file lies: its destination, a path relative to the documents folder that must
// name a place inside the item's folder.

#include <filesystem>
#include <optional>

#include "App/Shared/records/DownloadItemPart.hpp"

// The destination of a finished file: inside the item's folder, or none.
std::optional<std::filesystem::path> destinationOf(const DownloadItemPart& part);
// The finished file of a part as it lies in the item's folder; none when it is not a file there.
std::optional<std::filesystem::path> finishedFileOf(const DownloadItemPart& part);
