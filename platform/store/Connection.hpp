#pragma once

// The SQL side of the store, shared by its parts: a connection with its prepared statements and
// what it knows of the tables, the tables' layout on disk, the checksums of the rows, and waiting
// out a busy file.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/foundation/Json.hpp"
#include "platform/store/Store.hpp"

namespace ltv::store {

constexpr int kBusyTimeoutMs = 10'000;

// Type and property names become SQL identifiers: only letters, digits and underscores.
void checkName(const std::string& name);
std::string quoted(const std::string& name);
std::string indexColumn(const std::string& property);

// The checksum of a row as the store wrote it, over its key and body: text changed behind the
// store's back (by hand, by another program, on disk) no longer matches.
std::int64_t writtenSum(std::string_view key, std::string_view body);
// The primary-key column's value as SQLite gives it as text.
std::string keyText(const Json& key);

// What a connection knows of the tables: that they exist, and that they have every column of
// their layout. What the open write transaction learnt counts only once it commits.
struct TableKnowledge {
  std::set<std::string> existing;
  std::set<std::string> laidOut;
  void merge(TableKnowledge& other) {
    existing.merge(other.existing);
    laidOut.merge(other.laidOut);
  }
};

struct Connection {
  sqlite3* db = nullptr;
  std::string path;
  TableKnowledge committed;
  TableKnowledge ofThisWrite;
  bool inWrite = false;
  // Prepared once per connection: preparing costs more than most statements take to run.
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  std::unordered_map<std::string, CachedStatement> statements;

  ~Connection() {
    for (auto& [sql, cached] : statements) sqlite3_finalize(cached.stmt);
    if (db) sqlite3_close_v2(db);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : "no connection") + " (" + path + ")",
                     db ? sqlite3_errcode(db) : SQLITE_CANTOPEN);
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      throw StoreError(text + " (" + path + ")", rc & 0xff);
    }
  }

  bool knowsTable(const std::string& name) const {
    return committed.existing.contains(name) || ofThisWrite.existing.contains(name);
  }
  bool knowsLayout(const std::string& name) const {
    return committed.laidOut.contains(name) || ofThisWrite.laidOut.contains(name);
  }
  TableKnowledge& learning() { return inWrite ? ofThisWrite : committed; }
  void endWrite(bool isCommitted) {
    inWrite = false;
    if (isCommitted) committed.merge(ofThisWrite);
    ofThisWrite = {};
  }
};

Json columnValue(sqlite3_stmt* stmt, int column);

// A prepared statement of the connection's cache, reset for the next use on scope exit. One whose
// cached form is in use further up the stack is prepared apart and finalised.
class Statement {
 public:
  Statement(Connection& c, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Json& value);
  void bind(int index, std::int64_t value);
  void bindText(int index, std::string_view text);
  // True while a row is available.
  bool step();

  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  Json value(int column) { return columnValue(stmt_, column); }
  // Valid until the next step.
  std::string_view textView(int column) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string_view(p, sqlite3_column_bytes(stmt_, column)) : std::string_view();
  }
  std::string text(int column) { return std::string(textView(column)); }

 private:
  Connection& c_;
  Connection::CachedStatement* cached_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One statement without results, through the cache.
void run(Connection& c, const std::string& sql);
bool tableExists(Connection& c, const std::string& name);
std::set<std::string> columnsOf(Connection& c, const std::string& table);
// Inside a write: makes the table, or gives a table of an earlier layout the columns it lacks,
// filled from the bodies (a body that is not a JSON object leaves its column empty).
void ensureTable(Connection& c, const TableLayout& layout);
// The table of a queried list's links (holder row, linked row), which ensureTable lays out.
std::string linkTableName(const std::string& holder, const std::string& listProperty);
// The body of a row as a JSON object; none (after a report, once per row and process) when it is
// not one: reads and migrations pass such a row by, keeping its bytes.
std::optional<Json> readableBody(const Connection& c, const std::string& type, std::int64_t row,
                                 const std::string& text);

// SQLite does not call the busy handler where waiting could deadlock (a reader asking for the
// write lock, the change of journal mode of a new file that another connection is making), so the
// statements of an opening wait out the busy timeout themselves.
template <class Step>
void waitingWhileBusy(Step step) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(kBusyTimeoutMs);
  for (auto pause = milliseconds(1);; pause = std::min(pause * 2, milliseconds(20))) {
    try {
      return step();
    } catch (const StoreError& e) {
      if (e.resultCode != SQLITE_BUSY || steady_clock::now() + pause >= deadline) throw;
    }
    std::this_thread::sleep_for(pause);
  }
}


}  // namespace ltv::store
