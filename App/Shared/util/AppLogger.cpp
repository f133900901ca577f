/*
 * Writes the app's log lines through one platform logger, at the default or error level, skipping
 * the write when that level is disabled.
 */
#include "App/Shared/util/AppLogger.hpp"

#include "platform/system/ApplicationServices.hpp"

using ltv::sys::LogLevel;

const std::string& AppLogger::Defaults::subsystem() {
  // Built once on first call, from the bundle identifier, or "LTV" when there is none.
  static const std::string subsystem = ltv::sys::bundleIdentifier().value_or("LTV");
  return subsystem;
}

AppLogger::AppLogger(const std::string& subsystem, const std::string& category) : logger(subsystem, category) {}

void AppLogger::log(std::string_view message, bool isPrivate) const {
  if (logger.isEnabled(LogLevel::Default)) logger.write(LogLevel::Default, message, isPrivate);
}

void AppLogger::logAtErrorLevel(std::string_view message, bool isPrivate) const {
  if (logger.isEnabled(LogLevel::Error)) logger.write(LogLevel::Error, message, isPrivate);
}

// The exception's text is always written as private, whatever the caller's other messages use.
void AppLogger::logError(const std::exception& error) const {
  if (logger.isEnabled(LogLevel::Error)) logger.write(LogLevel::Error, error.what(), true);
}
