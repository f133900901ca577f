#pragma once

// The log helpers: every line goes to the unified log as "[" + tag + "] " + message and is stored
// as a LogEntry. The tag is the last component of the given path: by default the calling source
// file's (a call that lives apart from the file its line is known by passes that file's name, as
// the downloader's files do with LtvDownloader::kLogTag). Neither returns or fails.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ltv::store {
class Transaction;
}

void logInfo(std::string_view message, std::string_view filePath = __builtin_FILE());
// Lines that come as a batch (one per item of a list): stored in one transaction.
void logInfo(const std::vector<std::string>& messages, std::string_view filePath = __builtin_FILE());
// The same, with a write of the caller's in that transaction, after the lines: one commit for
// both. A write that throws takes the lines' storing with it, so it catches what it survives.
void logInfo(const std::vector<std::string>& messages, const std::function<void(ltv::store::Transaction&)>& alongside,
             std::string_view filePath = __builtin_FILE());
void logError(std::string_view message, std::string_view filePath = __builtin_FILE());
