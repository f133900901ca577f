#pragma once

// The log helpers: every line goes to the unified log as "[" + tag + "] " + message and is stored
// as a LogEntry; the tag is the calling source file's name. Neither returns or fails.

#include <source_location>
#include <string_view>

void logInfo(std::string_view message, std::source_location where = std::source_location::current());
void logError(std::string_view message, std::source_location where = std::source_location::current());

// With the tag's source given as a path (its last component is the tag) or a literal tag.
void logInfo(std::string_view message, std::string_view filePath);
void logError(std::string_view message, std::string_view filePath);
