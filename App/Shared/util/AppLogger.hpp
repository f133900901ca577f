#pragma once

// The application's handle on the unified log, made for a subsystem and a category.

#include <exception>
#include <string>
#include <string_view>

#include "platform/system/UnifiedLog.hpp"

struct AppLogger {
  struct Defaults {
    // The bundle identifier, or "LTV" when the bundle has none; worked out once per process.
    static const std::string& subsystem();
    static constexpr const char* category = "default";
    static constexpr bool isPrivate = false;
  };

  explicit AppLogger(const std::string& subsystem = Defaults::subsystem(),
                     const std::string& category = Defaults::category);

  // Default level.
  void log(std::string_view message, bool isPrivate = Defaults::isPrivate) const;
  void logAtErrorLevel(std::string_view message, bool isPrivate = Defaults::isPrivate) const;
  // The error's description at the error level; the log treats it as private.
  void logError(const std::exception& error) const;

  ltv::sys::UnifiedLog logger;
};
