#include "App/Shared/util/Logging.hpp"

#include <stdexcept>
#include <string>

#include "App/App/plugins/LtvLogger.hpp"

namespace {

std::string tagOf(std::string_view filePath) {
  auto slash = filePath.find_last_of('/');
  return std::string(slash == std::string_view::npos ? filePath : filePath.substr(slash + 1));
}

std::string unifiedText(const std::string& tag, std::string_view message) {
  return "[" + tag + "] " + std::string(message);
}

}  // namespace

void logInfo(std::string_view message, std::string_view filePath) {
  auto& logger = LtvLogger::shared();
  const std::string tag = tagOf(filePath);
  logger.getLogger(tag).log(unifiedText(tag, message));
  try {
    logger.saveLog(LtvLogLevel::info, tag, std::string(message));
  } catch (const std::exception&) {
    // the unified-log line is written; a line the store cannot take is lost
  }
}

void logError(std::string_view message, std::string_view filePath) {
  auto& logger = LtvLogger::shared();
  const std::string tag = tagOf(filePath);
  logger.getLogger(tag).logError(std::runtime_error(unifiedText(tag, message)));
  try {
    logger.saveLog(LtvLogLevel::error, tag, std::string(message));
  } catch (const std::exception&) {
    // as for logInfo
  }
}
