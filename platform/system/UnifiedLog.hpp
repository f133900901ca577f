#pragma once

// The unified log: lines with a subsystem, a category and a level. They go to the systemd journal
// when one is running, else to standard error; tests may capture them with a sink.

#include <functional>
#include <string>
#include <string_view>

namespace ltv::sys {

enum class LogLevel { Default, Error };

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string text;
  bool isPrivate;
};

class UnifiedLog {
 public:
  UnifiedLog(std::string subsystem, std::string category);
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  bool isEnabled(LogLevel level) const;
  void write(LogLevel level, std::string_view text, bool isPrivate) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// The line written to standard error when no journal runs: "default SUBSYSTEM: TEXT", with the
// control characters of the text escaped (\n, \x1b, \u009b), so no text forges a line of its own
// or reaches the terminal as a command.
std::string standardErrorLine(const LogRecord& record);

using LogSink = std::function<void(const LogRecord&)>;
// Replaces the journal / standard-error output; an empty sink restores it.
void setLogSink(LogSink sink);

}  // namespace ltv::sys
