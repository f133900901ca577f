/*
 * Maps log levels to the names stored in entries, and describes LogEntry to the store. Each entry
 * is keyed by a new UUID, and its timestamp is marked as queried.
 */
#include "App/Shared/records/LogEntry.hpp"

#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

const char* levelName(LtvLogLevel level) {
  // Each of the three enumerators has its own name.
  switch (level) {
    case LtvLogLevel::info: return "info";
    case LtvLogLevel::warn: return "warn";
    case LtvLogLevel::error: return "error";
  }
  // A value outside the enumerators, such as one cast from an integer, falls through to "info".
  return "info";
}

LogEntry::LogEntry() : id(ltv::newUuid()) {}

const RecordType<LogEntry>& LogEntry::recordType() {
  static const RecordType<LogEntry> type{"LogEntry",
                                         Kind::Stored,
                                         {
                                             field("id", &LogEntry::id, Coding::Required).primaryKey(),
                                             field("tag", &LogEntry::tag, Coding::Required),
                                             field("level", &LogEntry::level, Coding::Required),
                                             field("message", &LogEntry::message, Coding::Required),
                                             // Queried by the cleanup of old entries.
                                             field("timestamp", &LogEntry::timestamp, Coding::Required).queried(),
                                         }};
  return type;
}
