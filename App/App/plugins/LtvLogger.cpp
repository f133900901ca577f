/*
 * Each log line is written to the unified log through an AppLogger kept per tag, stored as a
 * LogEntry through Database, and then sent as "onLog" to this instance's listeners. Native callers
 * get a storing failure thrown back, and JavaScript callers get a rejection with code "101". Each
 * distinct failure text is also reported once to the unified log. getAllLogs answers with the
 * stored entries as one serialised JSON text, and its size sets the buffer reserved for the next
 * answer.
 */
#include "App/App/plugins/LtvLogger.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Store.hpp"

using ltv::Json;
using ltv::shell::PluginCall;

namespace {

std::string bracketed(const std::string& tag, const std::string& message) { return "[" + tag + "] " + message; }

// A store that cannot take entries would otherwise fail every line without a word of why. Each
// cause is said once, to the unified log only: storing it would fail the same way.
void reportStoreFailure(const std::exception& error) {
  // Failures are told apart by their what() text: a repeat of the same text is silent. The set
  // only grows, one entry for each distinct text.
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.emplace(error.what()).second) return;
  }
  // The report goes straight to an AppLogger and not through saveLog, so reporting never tries the
  // failing store again.
  AppLogger(AppLogger::Defaults::subsystem(), "LtvLogger.cpp")
      .logAtErrorLevel(std::string("[LtvLogger.cpp] Log entries cannot be stored: ") + error.what());
}

}  // namespace

LtvLogger::LtvLogger() : Plugin("LtvLoggerPlugin", "LtvLogger") {
  addMethod("info", [this](PluginCall& call) { logFromCall(call, LtvLogLevel::info); });
  addMethod("error", [this](PluginCall& call) { logFromCall(call, LtvLogLevel::error); });
  addMethod("getAllLogs", [this](PluginCall& call) { getAllLogs(call); });
  addMethod("clearLogs", [this](PluginCall& call) { clearLogs(call); });
}

LtvLogger& LtvLogger::shared() {
  // Never deleted, so it stays usable by code that logs while static objects are destroyed at
  // exit.
  static LtvLogger* instance = new LtvLogger();  // lives as long as the process, logging to the end
  return *instance;
}

AppLogger LtvLogger::getLogger(const std::string& tag) {
  // A logger is made once for each tag and kept under the mutex; each caller gets a copy of it.
  ltv::dispatch::Lock lock(loggersMutex_);
  auto it = loggers.find(tag);
  if (it == loggers.end()) it = loggers.emplace(tag, AppLogger(AppLogger::Defaults::subsystem(), tag)).first;
  return it->second;
}

void LtvLogger::saveLog(LtvLogLevel level, const std::string& tag, const std::string& message) {
  saveLogs(level, tag, {message});
}

void LtvLogger::saveLogs(LtvLogLevel level, const std::string& tag, const std::vector<std::string>& messages,
                         const std::function<void(ltv::store::Transaction&)>& alongside) {
  std::vector<LogEntry> entries(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    entries[i].tag = tag;
    entries[i].message = messages[i];
    entries[i].level = levelName(level);
    // The clock is read once for each entry, so the entries of one batch may carry different
    // milliseconds.
    entries[i].timestamp = ltv::dispatch::Clock::current().millisecondsSince1970();
  }
  try {
    Database::shared().saveLogEntries(entries, alongside);
  } catch (const std::exception& e) {
    reportStoreFailure(e);
    // The failure is reported, then rethrown, so no "onLog" goes out for entries that were not
    // stored.
    throw;
  }
  // Without listeners no JSON is built at all.
  if (!hasListeners("onLog")) return;
  for (const auto& entry : entries)
    notifyListeners("onLog", Json{{"id", entry.id},
                                  {"tag", entry.tag},
                                  {"message", entry.message},
                                  {"level", entry.level},
                                  {"timestamp", entry.timestamp}});
}

void LtvLogger::writeLine(LtvLogLevel level, const std::string& tag, const std::string& message) {
  auto logger = getLogger(tag);
  if (level == LtvLogLevel::error) logger.logError(std::runtime_error(bracketed(tag, message)));
  else logger.log(bracketed(tag, message));
}

void LtvLogger::info(const std::string& tag, const std::string& message) {
  writeLine(LtvLogLevel::info, tag, message);
  // The unified-log line is written before storing, so it appears even when the store throws.
  saveLog(LtvLogLevel::info, tag, message);
}

void LtvLogger::info(const std::string& tag, const std::vector<std::string>& messages,
                     const std::function<void(ltv::store::Transaction&)>& alongside) {
  for (const auto& message : messages) writeLine(LtvLogLevel::info, tag, message);
  saveLogs(LtvLogLevel::info, tag, messages, alongside);
}

void LtvLogger::error(const std::string& tag, const std::string& message, const std::exception* error) {
  writeLine(LtvLogLevel::error, tag, message);
  // The exception itself goes only to the unified log; the stored entry holds just the message.
  if (error) getLogger(tag).logError(*error);
  saveLog(LtvLogLevel::error, tag, message);
}

void LtvLogger::logFromCall(PluginCall& call, LtvLogLevel level) {
  const std::string message = call.getString("message", "");
  const std::string tag = call.getString("tag", "");
  writeLine(level, tag, message);
  try {
    saveLog(level, tag, message);
  } catch (const std::exception& e) {
    // The unified-log line was already written; only the stored entry is missing.
    return call.reject("Failed to log " + message, "101", &e);
  }
  call.resolve();
}

// Stored entries go out as the text they are stored as, without a record per entry.
void LtvLogger::getAllLogs(PluginCall& call) {
  std::string answer;
  const std::size_t last = lastLogsAnswerBytes_;
  // The reserve is the last answer's size plus an eighth of it: after an 800,000-byte answer,
  // 900,000 bytes. The first call reserves nothing.
  answer.reserve(last + last / 8);
  answer = "{\"value\":";
  try {
    // The entries are appended to the buffer as JSON text, so the answer is {"value": followed by
    // the stored logs and a closing brace.
    Database::shared().appendAllLogsAsJson(answer);
  } catch (const std::exception& e) {
    return call.reject("Failed to get logs", "100", &e);
  }
  // The size is recorded only for an answer that was built; a failed read keeps the previous one.
  lastLogsAnswerBytes_ = (answer += '}').size();
  call.resolveSerialised(std::move(answer));
}

void LtvLogger::clearLogs(PluginCall& call) {
  auto& database = Database::shared();
  try {
    database.removeAllLogs();
  } catch (const std::exception& e) {
    return call.reject("Failed to clear logs", "100", &e);
  }
  call.resolve();
}
