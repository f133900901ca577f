#pragma once

// The names that downloads give to folders and files. Item ids and file names come from the
// server, so each must stay one path component: a name that could climb out of, or reach past,
// an item's folder is refused before anything touches the disk.

#include <string>
#include <string_view>
#include <vector>

#include "platform/net/PathComponent.hpp"

using ltv::net::isSafePathComponent;

// The names in the order given, each made distinct from the others: a name met again gets " (2)",
// " (3)", ... before its extension, the first number that no other name takes. Earlier names win,
// so a caller lists first what must keep its name; the same list always gives the same names.
std::vector<std::string> distinctFileNames(const std::vector<std::string>& names);
// Whether `candidate` is `name` with a number that distinctFileNames gives ("01 (2).mp3" of "01.mp3").
bool isNumberedCopyOf(std::string_view candidate, std::string_view name);

// A path relative to the documents folder that names something inside the item's folder: the
// folder, "/", and one or more safe components.
bool isInItemFolder(std::string_view itemFolder, std::string_view relativePath);

// A URL for the log: without its query, which may carry an access token.
std::string withoutQuery(std::string_view url);
