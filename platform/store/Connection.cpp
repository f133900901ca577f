/*
 * SQL helpers shared by the store. Names are checked before they become identifiers. Row checksums
 * and key text are computed here. Prepared statements are cached per connection and borrowed for
 * the length of a scope. Tables and list-link tables are created or migrated inside a write. Every
 * table learnt or laid out is recorded through the connection's learning(), which counts only once
 * a write commits, so later calls skip the schema queries. Row bodies that fail to parse are
 * reported once per process and skipped.
 */
#include "platform/store/Connection.hpp"

#include <xxhash.h>

#include <mutex>
#include <tuple>

#include "platform/system/ApplicationServices.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::store {

// Because only letters, digits and underscores pass, quoted() can wrap a name in double quotes
// without escaping it.
void checkName(const std::string& name) {
  if (name.empty()) throw StoreError("empty type name");
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      throw StoreError("invalid type or property name: " + name);
}

std::string quoted(const std::string& name) {
  checkName(name);
  return "\"" + name + "\"";
}

// For example, the property title becomes the column "i_title".
std::string indexColumn(const std::string& property) { return quoted("i_" + property); }

std::int64_t writtenSum(std::string_view key, std::string_view body) {
  // The key's hash seeds the body's hash, so the same body stored under two keys gives two
  // different sums.
  return static_cast<std::int64_t>(XXH3_64bits_withSeed(body.data(), body.size(), XXH3_64bits(key.data(), key.size())));
}

// SQLite's text for the key: a string stays as it is, null becomes empty, true becomes "1", and a
// number is dumped, e.g. 42 becomes "42".
std::string keyText(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_null()) return {};
  if (key.is_boolean()) return key.get<bool>() ? "1" : "0";
  return key.dump();
}

Json columnValue(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(p, sqlite3_column_bytes(stmt, column));
    }
    // NULL values and blobs both come back as JSON null.
    default: return nullptr;
  }
}

Statement::Statement(Connection& c, const std::string& sql) : c_(c) {
  // Adds an empty entry for SQL that is new. If the entry exists and is free, it is borrowed. If
  // it is in use by a statement further up the stack, a separate one is prepared and left
  // uncached, which is why cached_ stays null.
  auto [it, isNew] = c.statements.try_emplace(sql);
  if (!isNew && !it->second.inUse) {
    cached_ = &it->second;
    cached_->inUse = true;
    stmt_ = cached_->stmt;
    return;
  }
  if (sqlite3_prepare_v2(c.db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    // Removes the empty entry, so SQL that failed to prepare leaves no null statement in the
    // cache.
    if (isNew) c.statements.erase(it);
    c.fail("prepare");
  }
  if (isNew) {
    cached_ = &it->second;
    *cached_ = {stmt_, true};
  }
}
// An uncached statement is finalised. A cached one is reset and its bindings cleared, so the next
// borrower starts with no row pending and no values left over.
Statement::~Statement() {
  if (!cached_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cached_->inUse = false;
}
void Statement::bind(int index, const Json& value) {
  int rc;
  if (value.is_null()) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (value.is_boolean()) {
    // Booleans are stored as the integers 0 and 1.
    rc = sqlite3_bind_int64(stmt_, index, value.get<bool>() ? 1 : 0);
  } else if (value.is_number_integer()) {
    rc = sqlite3_bind_int64(stmt_, index, value.get<std::int64_t>());
  } else if (value.is_number()) {
    rc = sqlite3_bind_double(stmt_, index, value.get<double>());
  } else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go once the call returns.
    rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  } else {
    // Arrays and objects are stored as their dumped JSON text.
    std::string s = value.dump();
    rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) c_.fail("bind");
}

void Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) c_.fail("bind");
}

void Statement::bindText(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    c_.fail("bind");
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other result, such as SQLITE_BUSY or a constraint failure, throws through fail().
  c_.fail("step");
}

void run(Connection& c, const std::string& sql) {
  // Steps only once; if the SQL returns rows, they are ignored.
  Statement s(c, sql);
  s.step();
}

bool tableExists(Connection& c, const std::string& name) {
  // Only a table that exists is remembered, so a table that is missing is asked about again on the
  // next call.
  if (c.knowsTable(name)) return true;
  Statement s(c, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  s.bind(1, name);
  if (!s.step()) return false;
  c.learning().existing.insert(name);
  return true;
}

std::set<std::string> columnsOf(Connection& c, const std::string& table) {
  std::set<std::string> names;
  Statement s(c, "SELECT name FROM pragma_table_info(?)");
  s.bind(1, table);
  while (s.step()) names.insert(s.text(0));
  return names;
}

std::string linkTableName(const std::string& holder, const std::string& listProperty) {
  // For example, the holder Album with the list property tracks gives the table Album__tracks.
  return holder + "__" + listProperty;
}

namespace {

// Inside a write: the table of a list's links, filled from the bodies when it is new. Triggers
// of the file keep it in step with every write of the holders, whichever program makes it.
void ensureLinkTable(Connection& c, const std::string& holder, const std::string& listProperty) {
  const std::string name = linkTableName(holder, listProperty);
  if (tableExists(c, name)) return;
  const std::string table = quoted(name);
  const std::string holders = quoted(holder);
  checkName(listProperty);
  // Only arrays of row numbers are links; a damaged body links nothing instead of failing.
  auto linksOf = [&](const std::string& row) {
    // Builds the SELECT over the trigger row named by row: a body {"tracks":[3,"x",5]} yields the
    // pairs (row, 3) and (row, 5).
    return "SELECT " + row + ".row, link.value FROM json_each(CASE WHEN json_valid(" + row + ".body) AND json_type(" +
           row + ".body, '$." + listProperty + "')='array' THEN " + row + ".body ELSE '[]' END, '$." + listProperty +
           "') AS link WHERE link.type='integer'";
  };
  // A plain CREATE, without IF NOT EXISTS: this is reached only when tableExists found no such
  // table.
  c.exec("CREATE TABLE " + table + " (holder INTEGER NOT NULL, target INTEGER NOT NULL)");
  c.exec("CREATE INDEX " + quoted(name + "_target") + " ON " + table + " (target, holder)");
  c.exec("CREATE INDEX " + quoted(name + "_holder") + " ON " + table + " (holder)");
  c.exec("CREATE TRIGGER IF NOT EXISTS " + quoted(name + "_insert") + " AFTER INSERT ON " + holders +
         " BEGIN INSERT INTO " + table + " " + linksOf("new") + "; END");
  // Fires only when the body column is written, and replaces all of that holder's links.
  c.exec("CREATE TRIGGER IF NOT EXISTS " + quoted(name + "_update") + " AFTER UPDATE OF body ON " + holders +
         " BEGIN DELETE FROM " + table + " WHERE holder=old.row; INSERT INTO " + table + " " + linksOf("new") +
         "; END");
  c.exec("CREATE TRIGGER IF NOT EXISTS " + quoted(name + "_delete") + " AFTER DELETE ON " + holders +
         " BEGIN DELETE FROM " + table + " WHERE holder=old.row; END");
  // Links the rows that were already there, once, when the table is created. Later writes are
  // followed by the triggers.
  c.exec("INSERT INTO " + table + " SELECT holder.row, link.value FROM " + holders +
         " AS holder, json_each(CASE WHEN json_valid(holder.body) AND json_type(holder.body, '$." + listProperty +
         "')='array' THEN holder.body ELSE '[]' END, '$." + listProperty + "') AS link WHERE link.type='integer'");
  c.learning().existing.insert(name);
}

}  // namespace

void ensureTable(Connection& c, const TableLayout& layout) {
  // A layout that is already known skips every schema query.
  if (c.knowsLayout(layout.name)) return;
  const std::string table = quoted(layout.name);
  if (!tableExists(c, layout.name)) {
    // Rows are numbered with AUTOINCREMENT, so a deleted row's number is never reused. The untyped
    // pk column is UNIQUE.
    std::string sql = "CREATE TABLE " + table + " (row INTEGER PRIMARY KEY AUTOINCREMENT, pk UNIQUE";
    for (const auto& p : layout.columns) sql += ", " + indexColumn(p);
    sql += ", body TEXT NOT NULL, sum INTEGER)";
    c.exec(sql);
  } else {
    const auto present = columnsOf(c, layout.name);
    // Rows written before there were checksums keep none: readers take them as changed.
    if (!present.contains("sum")) c.exec("ALTER TABLE " + table + " ADD COLUMN sum INTEGER");
    for (const auto& p : layout.columns) {
      if (present.contains("i_" + p)) continue;
      c.exec("ALTER TABLE " + table + " ADD COLUMN " + indexColumn(p));
      // The property is bound as a parameter, so '$.' || ? becomes, e.g., '$.title'. Bodies that
      // are not JSON objects are left out.
      Statement fill(c, "UPDATE " + table + " SET " + indexColumn(p) +
                            "=json_extract(body, '$.' || ?) WHERE json_valid(body) AND json_type(body)='object'");
      fill.bind(1, p);
      fill.step();
    }
  }
  for (const auto& p : layout.columns)
    c.exec("CREATE INDEX IF NOT EXISTS " + quoted(layout.name + "_" + p) + " ON " + table + " (" + indexColumn(p) +
           ")");
  for (const auto& p : layout.linkLists) ensureLinkTable(c, layout.name, p);
  // Only remembered once committed: a rolled-back transaction takes the table with it.
  c.learning().existing.insert(layout.name);
  c.learning().laidOut.insert(layout.name);
}

// Said once per row and process, so that a large damaged log is not repeated on every read.
namespace {

// The set is static and keyed by the file path, the type and the row, so each row is reported once
// across all connections of the process.
void reportUnreadableRow(const Connection& c, const std::string& type, std::int64_t row) {
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::string, std::int64_t>> reported;
  {
    std::lock_guard lock(mutex);
    // emplace reports false for a row already reported, which returns before the log is written.
    if (!reported.emplace(c.path, type, row).second) return;
  }
  sys::UnifiedLog(sys::bundleIdentifier().value_or("LTV"), "Store")
      .write(sys::LogLevel::Error,
             "Store: the stored " + type + " of row " + std::to_string(row) +
                 " is not a readable object and is skipped (" + c.path + ")",
             false);
}

}  // namespace

std::optional<Json> readableBody(const Connection& c, const std::string& type, std::int64_t row,
                                 const std::string& text) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is not an
  // object and so is reported.
  Json body = Json::parse(text, nullptr, false);
  if (body.is_object()) return body;
  reportUnreadableRow(c, type, row);
  return std::nullopt;
}

}  // namespace ltv::store
