#pragma once

#include <cstdint>
#include <string>

#include "platform/store/Record.hpp"

enum class LtvLogLevel { info, warn, error };

// The name stored in a LogEntry's level.
const char* levelName(LtvLogLevel level);

// One stored log line.
struct LogEntry : ltv::store::StoredObject {
  std::string id;  // a new upper-case UUID
  std::string tag;
  std::string level;
  std::string message;
  std::int64_t timestamp = 0;  // milliseconds since 1970

  LogEntry();
  static const ltv::store::RecordType<LogEntry>& recordType();
};
