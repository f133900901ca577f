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

// The user domain's document folders, first the one the application uses: the data folder's
// "Documents".
std::vector<std::filesystem::path> documentFolders();

}  // namespace ltv::sys
