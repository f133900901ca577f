#pragma once

// The logger plug-in: the web application's own log lines, and reading and clearing the stored
// entries. The same class is the logging core of native code (through LtvLogger::shared()).

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "App/Shared/records/LogEntry.hpp"
#include "App/Shared/util/AppLogger.hpp"
#include "platform/dispatch/Mutex.hpp"
#include "platform/shell/Plugin.hpp"

namespace ltv::store {
class Transaction;
}

class LtvLogger : public ltv::shell::Plugin {
 public:
  LtvLogger();

  // The process-wide instance native code logs through; not the one the bridge holds.
  static LtvLogger& shared();

  AppLogger getLogger(const std::string& tag);
  // Stores the entry, then sends "onLog" to this instance's listeners. Throws the store's error.
  void saveLog(LtvLogLevel level, const std::string& tag, const std::string& message);

  // Native forms of "info" and "error"; a failure to store is thrown to the caller.
  void info(const std::string& tag, const std::string& message);
  // Lines that come as a batch: each is written as info() writes it, and all are stored in one
  // transaction (or none of them), together with the caller's write when one is given.
  void info(const std::string& tag, const std::vector<std::string>& messages,
            const std::function<void(ltv::store::Transaction&)>& alongside = {});
  void error(const std::string& tag, const std::string& message, const std::exception* error = nullptr);

 private:
  // Stores the entries in one transaction, then sends an "onLog" for each. Throws the store's error.
  void saveLogs(LtvLogLevel level, const std::string& tag, const std::vector<std::string>& messages,
                const std::function<void(ltv::store::Transaction&)>& alongside = {});
  // The unified-log line: "[" + tag + "] " + message at the level's log level.
  void writeLine(LtvLogLevel level, const std::string& tag, const std::string& message);
  // The JS "info" and "error": the arguments are texts, empty when absent.
  void logFromCall(ltv::shell::PluginCall& call, LtvLogLevel level);
  void getAllLogs(ltv::shell::PluginCall& call);
  void clearLogs(ltv::shell::PluginCall& call);

  ltv::dispatch::Mutex loggersMutex_;
  // The size of the last "getAllLogs" answer: the next one is made in one allocation.
  std::atomic<std::size_t> lastLogsAnswerBytes_ = 0;
  std::map<std::string, AppLogger> loggers LTV_GUARDED_BY(loggersMutex_);
};
