#include "platform/system/UnifiedLog.hpp"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace ltv::sys {
namespace {

std::mutex sinkMutex;
LogSink sink;

bool journalRunning() {
  static const bool running = [] {
    std::error_code ec;
    return std::filesystem::exists("/run/systemd/journal/socket", ec);
  }();
  return running;
}

void writeOut(const LogRecord& r) {
  if (journalRunning()) {
    sd_journal_send("MESSAGE=%s", r.text.c_str(), "PRIORITY=%i", r.level == LogLevel::Error ? LOG_ERR : LOG_INFO,
                    "SYSLOG_IDENTIFIER=%s", r.subsystem.c_str(), "LTV_CATEGORY=%s", r.category.c_str(), nullptr);
    return;
  }
  std::string line = (r.level == LogLevel::Error ? "error " : "default ") + r.subsystem + ": " + r.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

UnifiedLog::UnifiedLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool UnifiedLog::isEnabled(LogLevel) const { return true; }

void UnifiedLog::write(LogLevel level, std::string_view text, bool isPrivate) const {
  LogRecord record{subsystem_, category_, level, std::string(text), isPrivate};
  std::lock_guard lock(sinkMutex);
  if (sink) {
    sink(record);
    return;
  }
  writeOut(record);
}

void setLogSink(LogSink newSink) {
  std::lock_guard lock(sinkMutex);
  sink = std::move(newSink);
}

}  // namespace ltv::sys
