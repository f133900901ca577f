/*
 * Writes log records. Each UnifiedLog::write builds a LogRecord and, under sinkMutex, hands it to
 * the sink set by setLogSink, or else to writeOut, which tries the systemd journal and falls back
 * to an escaped line on standard error. Because the lock is held around the sink and the output
 * alike, lines from different threads are written one at a time.
 */
#include "platform/system/UnifiedLog.hpp"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "platform/dispatch/Mutex.hpp"
#include "platform/modules/OnDemandModule.hpp"

namespace ltv::sys {
namespace {

dispatch::Mutex sinkMutex;
LogSink sink LTV_GUARDED_BY(sinkMutex);

bool journalRunning() {
  // Checked once per process: a journal that starts later is not used, and one that stops later
  // still gets tried first.
  static const bool running = [] {
    std::error_code ec;
    return std::filesystem::exists("/run/systemd/journal/socket", ec);
  }();
  return running;
}

// libsystemd is loaded with the first line for the journal, so where none runs it never is.
bool sendToJournal(const LogRecord& r) {
  using Send = decltype(&::sd_journal_sendv);
  // The library lookup runs once; a failure is stored as null, so every later line goes to
  // standard error without trying again.
  static const Send send = []() -> Send {
    try {
      return modules::libraryFunction<Send>("libsystemd.so.0", "sd_journal_sendv");
    } catch (const modules::ModuleError&) {
      return nullptr;
    }
  }();
  if (!send) return false;
  // Error maps to LOG_ERR and every other level to LOG_INFO; the subsystem becomes the syslog
  // identifier.
  const std::string fields[] = {"MESSAGE=" + r.text,
                                "PRIORITY=" + std::to_string(r.level == LogLevel::Error ? LOG_ERR : LOG_INFO),
                                "SYSLOG_IDENTIFIER=" + r.subsystem, "LTV_CATEGORY=" + r.category};
  // Each iovec points into a string of fields, which lives until send returns.
  iovec parts[std::size(fields)];
  for (std::size_t i = 0; i < std::size(fields); ++i)
    parts[i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
  // A negative result counts as failure, and writeOut then writes the line to standard error.
  return send(parts, int(std::size(parts))) >= 0;
}

void writeOut(const LogRecord& r) {
  if (journalRunning() && sendToJournal(r)) return;
  const std::string line = standardErrorLine(r);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: terminals take these as control sequences as well.
      const auto control = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += hex[control >> 4];
      out += hex[control & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string standardErrorLine(const LogRecord& record) {
  // The category is not part of this line: Error gives "error SUB: TEXT", every other level
  // "default SUB: TEXT".
  std::string line = (record.level == LogLevel::Error ? "error " : "default ");
  appendEscaped(line, record.subsystem);
  line += ": ";
  appendEscaped(line, record.text);
  line += '\n';
  return line;
}

UnifiedLog::UnifiedLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// No level is filtered out.
bool UnifiedLog::isEnabled(LogLevel) const { return true; }

void UnifiedLog::write(LogLevel level, std::string_view text, bool isPrivate) const {
  LogRecord record{subsystem_, category_, level, std::string(text), isPrivate};
  dispatch::Lock lock(sinkMutex);
  // A set sink takes the record instead of the journal and standard error, not as well as them.
  if (sink) {
    sink(record);
    return;
  }
  writeOut(record);
}

void setLogSink(LogSink newSink) {
  dispatch::Lock lock(sinkMutex);
  sink = std::move(newSink);
}

}  // namespace ltv::sys
