#pragma once

// The names that downloads give to folders and files. Item ids and file names come from the
// server, so each must stay one path component: a name that could climb out of, or reach past,
// an item's folder is refused before anything touches the disk.

#include <string>
#include <string_view>

// Not empty, not "." or "..", and without "/" or NUL.
bool isSafePathComponent(std::string_view name);

// A path relative to the documents folder that names something inside the item's folder: the
// folder, "/", and one or more safe components.
bool isInItemFolder(std::string_view itemFolder, std::string_view relativePath);

// A URL for the log: without its query, which may carry an access token.
std::string withoutQuery(std::string_view url);
