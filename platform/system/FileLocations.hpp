#pragma once

// Where the application keeps its files: one data folder (the store file, the documents folder
// and the file keychain), chosen at launch.

#include <filesystem>
#include <vector>

namespace ltv::sys {

// Default: $XDG_DATA_HOME/lyretomevault, else ~/.local/share/lyretomevault.
std::filesystem::path defaultDataDirectory();
void setDataDirectory(std::filesystem::path directory);
std::filesystem::path dataDirectory();

// Creates the folders of the path that are missing, readable by their owner only (0700, as the
// XDG base-directory rules ask); folders that exist keep their permissions. Throws
// std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& folder);

// The user domain's document folders, first the one the application uses: the data folder's
// "Documents".
std::vector<std::filesystem::path> documentFolders();

}  // namespace ltv::sys
