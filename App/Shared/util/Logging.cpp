/*
 * Forwards each log call to the shared LtvLogger with a tag taken from the caller's file path. It
 * swallows any std::exception the logger throws, so logging never breaks the calling code.
 */
#include "App/Shared/util/Logging.hpp"

#include <stdexcept>
#include <string>

#include "App/App/plugins/LtvLogger.hpp"

namespace {

// "App/Shared/util/Files.cpp" gives "Files.cpp"; a path without a slash is used whole.
std::string tagOf(std::string_view filePath) {
  auto slash = filePath.find_last_of('/');
  return std::string(slash == std::string_view::npos ? filePath : filePath.substr(slash + 1));
}

}  // namespace

// The unified-log line is written first; a line the store cannot take is lost.
void logInfo(std::string_view message, std::string_view filePath) {
  // A failure inside the logger is dropped silently; nothing reports it.
  try {
    LtvLogger::shared().info(tagOf(filePath), std::string(message));
  } catch (const std::exception&) {
  }
}

// The batch form with no write of the caller's: an empty function is passed as alongside.
void logInfo(const std::vector<std::string>& messages, std::string_view filePath) { logInfo(messages, {}, filePath); }

void logInfo(const std::vector<std::string>& messages, const std::function<void(ltv::store::Transaction&)>& alongside,
             std::string_view filePath) {
  try {
    LtvLogger::shared().info(tagOf(filePath), messages, alongside);
  } catch (const std::exception&) {
  }
}

void logError(std::string_view message, std::string_view filePath) {
  try {
    LtvLogger::shared().error(tagOf(filePath), std::string(message));
  } catch (const std::exception&) {
  }
}
