#pragma once

// File helpers: the documents folder, the folder of a downloaded item under it, file URL texts,
// and file attributes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The documents folder: the first of the platform's document folders, read on each call.
std::filesystem::path documentsDirectory();

// The folder (or file path) under the documents folder for a relative path, made when nothing
// exists there yet, and marked excluded from backup (extended attribute user.xdg.robots.backup =
// "false"). None after logging the failure, and for a path that is empty, absolute or would
// leave the documents folder.
std::optional<std::filesystem::path> itemDownloadFolder(const std::string& relativePath);

// The file URL text of itemDownloadFolder(relativePath); none when there is no path or no folder.
std::optional<std::string> itemDownloadUrlText(const std::optional<std::string>& relativePath);

// The absolute "file://" URL text of a path, percent-encoded; an existing folder's ends with "/".
std::string fileUrlText(const std::filesystem::path& path);

struct FileAttributes {
  std::int64_t size = 0;
  bool isDirectory = false;
};

// None after printing "FileAttribute error: ..." to the console.
std::optional<FileAttributes> fileAttributes(const std::filesystem::path& path);
// 0 when unknown.
std::int64_t fileSize(const std::filesystem::path& path);
