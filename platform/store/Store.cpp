#include "platform/store/Store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <xxhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "platform/system/ApplicationServices.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::store {

namespace {

constexpr int kBusyTimeoutMs = 10'000;

std::mutex defaultMutex;
// Shared, not copied: every operation opens the store with it.
std::shared_ptr<const Configuration> defaultConfig;

// Files this thread is migrating: opening one of them again from inside the migration (a log
// line of a step, say) fails at once instead of waiting on the lock the migration holds.
thread_local std::set<std::string> migratingFiles;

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

std::string indexColumn(const std::string& property) { return quoted("i_" + property); }

// The checksum of a row as the store wrote it, over its key and body: text changed behind the
// store's back (by hand, by another program, on disk) no longer matches.
std::int64_t writtenSum(std::string_view key, std::string_view body) {
  return static_cast<std::int64_t>(XXH3_64bits_withSeed(body.data(), body.size(), XXH3_64bits(key.data(), key.size())));
}

// The primary-key column's value as SQLite gives it as text.
std::string keyText(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_null()) return {};
  if (key.is_boolean()) return key.get<bool>() ? "1" : "0";
  return key.dump();
}

}  // namespace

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

namespace {

Json columnValue(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(p, sqlite3_column_bytes(stmt, column));
    }
    default: return nullptr;
  }
}

// A prepared statement of the connection's cache, reset for the next use on scope exit. One whose
// cached form is in use further up the stack is prepared apart and finalised.
class Statement {
 public:
  Statement(Connection& c, const std::string& sql) : c_(c) {
    auto [it, isNew] = c.statements.try_emplace(sql);
    if (!isNew && !it->second.inUse) {
      cached_ = &it->second;
      cached_->inUse = true;
      stmt_ = cached_->stmt;
      return;
    }
    if (sqlite3_prepare_v2(c.db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      if (isNew) c.statements.erase(it);
      c.fail("prepare");
    }
    if (isNew) {
      cached_ = &it->second;
      *cached_ = {stmt_, true};
    }
  }
  ~Statement() {
    if (!cached_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->inUse = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Json& value) {
    int rc;
    if (value.is_null()) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (value.is_boolean()) {
      rc = sqlite3_bind_int64(stmt_, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer()) {
      rc = sqlite3_bind_int64(stmt_, index, value.get<std::int64_t>());
    } else if (value.is_number()) {
      rc = sqlite3_bind_double(stmt_, index, value.get<double>());
    } else if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      std::string s = value.dump();
      rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) c_.fail("bind");
  }

  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    c_.fail("step");
  }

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
void run(Connection& c, const std::string& sql) {
  Statement s(c, sql);
  s.step();
}

bool tableExists(Connection& c, const std::string& name) {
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

// The links of a list property, one row per holder and linked row.
std::string linkTableName(const std::string& holder, const std::string& listProperty) {
  return holder + "__" + listProperty;
}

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
    return "SELECT " + row + ".row, link.value FROM json_each(CASE WHEN json_valid(" + row + ".body) AND json_type(" +
           row + ".body, '$." + listProperty + "')='array' THEN " + row + ".body ELSE '[]' END, '$." + listProperty +
           "') AS link WHERE link.type='integer'";
  };
  c.exec("CREATE TABLE " + table + " (holder INTEGER NOT NULL, target INTEGER NOT NULL)");
  c.exec("CREATE INDEX " + quoted(name + "_target") + " ON " + table + " (target, holder)");
  c.exec("CREATE INDEX " + quoted(name + "_holder") + " ON " + table + " (holder)");
  c.exec("CREATE TRIGGER " + quoted(name + "_insert") + " AFTER INSERT ON " + holders + " BEGIN INSERT INTO " +
         table + " " + linksOf("new") + "; END");
  c.exec("CREATE TRIGGER " + quoted(name + "_update") + " AFTER UPDATE OF body ON " + holders +
         " BEGIN DELETE FROM " + table + " WHERE holder=old.row; INSERT INTO " + table + " " + linksOf("new") +
         "; END");
  c.exec("CREATE TRIGGER " + quoted(name + "_delete") + " AFTER DELETE ON " + holders + " BEGIN DELETE FROM " +
         table + " WHERE holder=old.row; END");
  c.exec("INSERT INTO " + table + " SELECT holder.row, link.value FROM " + holders +
         " AS holder, json_each(CASE WHEN json_valid(holder.body) AND json_type(holder.body, '$." + listProperty +
         "')='array' THEN holder.body ELSE '[]' END, '$." + listProperty + "') AS link WHERE link.type='integer'");
  c.learning().existing.insert(name);
}

// Inside a write: makes the table, or gives a table of an earlier layout the columns it lacks,
// filled from the bodies (a body that is not a JSON object leaves its column empty).
void ensureTable(Connection& c, const TableLayout& layout) {
  if (c.knowsLayout(layout.name)) return;
  const std::string table = quoted(layout.name);
  if (!tableExists(c, layout.name)) {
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
      Statement fill(c, "UPDATE " + table + " SET " + indexColumn(p) +
                            "=json_extract(body, '$.' || ?) WHERE json_valid(body) AND json_type(body)='object'");
      fill.bind(1, p);
      fill.step();
    }
  }
  for (const auto& p : layout.columns)
    c.exec("CREATE INDEX IF NOT EXISTS " + quoted(layout.name + "_" + p) + " ON " + table + " (" + indexColumn(p) + ")");
  for (const auto& p : layout.linkLists) ensureLinkTable(c, layout.name, p);
  // Only remembered once committed: a rolled-back transaction takes the table with it.
  c.learning().existing.insert(layout.name);
  c.learning().laidOut.insert(layout.name);
}

// A row whose body is not a JSON object cannot be read as any record: reads and migrations pass
// it by, keeping its bytes. Said once per row and process, so a large damaged log is not repeated
// on every read.
void reportUnreadableRow(const Connection& c, const std::string& type, std::int64_t row) {
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::string, std::int64_t>> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.emplace(c.path, type, row).second) return;
  }
  sys::UnifiedLog(sys::bundleIdentifier().value_or("LTV"), "Store")
      .write(sys::LogLevel::Error,
             "Store: the stored " + type + " of row " + std::to_string(row) +
                 " is not a readable object and is skipped (" + c.path + ")",
             false);
}

// The body of a row as a JSON object; none (after the report) when it is not one.
std::optional<Json> readableBody(const Connection& c, const std::string& type, std::int64_t row,
                                 const std::string& text) {
  Json body = Json::parse(text, nullptr, false);
  if (body.is_object()) return body;
  reportUnreadableRow(c, type, row);
  return std::nullopt;
}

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

// The store file holds the application's private data: a new one is made for its owner only, and
// one left readable by others by an older version is closed to them. SQLite gives its journal
// files the permissions of the store file.
void makePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // SQLite's own opening reports the cause
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

std::int64_t userVersion(Connection& c) {
  Statement s(c, "PRAGMA user_version");
  return s.step() ? s.integer(0) : 0;
}

bool hasTables(Connection& c) {
  Statement s(c, "SELECT count(*) FROM sqlite_master WHERE type='table'");
  return s.step() && s.integer(0) > 0;
}

void setUserVersion(Connection& c, std::uint64_t version) {
  c.exec("PRAGMA user_version = " + std::to_string(version));
}

// Brings the file to the configuration's version: a new file is stamped directly, an older one
// is migrated inside one transaction, a newer one is refused.
void prepare(Connection& c, const Configuration& config) {
  auto current = static_cast<std::uint64_t>(userVersion(c));
  if (current == config.schemaVersion) return;
  c.exec("BEGIN IMMEDIATE");
  try {
    current = static_cast<std::uint64_t>(userVersion(c));
    if (current > config.schemaVersion) {
      throw StoreError("the store file has schema version " + std::to_string(current) +
                       ", newer than " + std::to_string(config.schemaVersion) + " (" + c.path + ")");
    }
    if (!hasTables(c)) {
      for (const auto& table : config.tables) ensureTable(c, table);
      setUserVersion(c, config.schemaVersion);
    } else if (current < config.schemaVersion) {
      if (config.migrationBlock) {
        migratingFiles.insert(c.path);
        struct Done {
          std::string path;
          ~Done() { migratingFiles.erase(path); }
        } done{c.path};
        Migration migration(c);
        config.migrationBlock(migration, current);
      }
      setUserVersion(c, config.schemaVersion);
    }
    c.exec("COMMIT");
  } catch (...) {
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::shared_ptr<Connection> connect(const Configuration& config) {
  auto c = std::make_shared<Connection>();
  c->path = config.fileURL.string();
  if (c->path.empty()) throw StoreError("the store configuration names no file");
  if (std::filesystem::is_directory(config.fileURL))
    throw StoreError("a folder stands where the store file belongs (" + c->path + ")");
  try {
    sys::createPrivateDirectories(config.fileURL.parent_path());
  } catch (const std::exception&) {
    // SQLite's own opening reports the missing folder
  }
  makePrivateFile(c->path);
  int rc = sqlite3_open_v2(c->path.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) c->fail("open");
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  waitingWhileBusy([&] { c->exec("PRAGMA journal_mode=WAL"); });
  c->exec("PRAGMA synchronous=NORMAL");
  waitingWhileBusy([&] { prepare(*c, config); });
  return c;
}

// Trivially destructible, so it can still be read while the thread's other objects go.
thread_local bool threadConnectionsGone = false;
struct ThreadConnections {
  std::map<std::string, std::shared_ptr<Connection>> byPath;
  ~ThreadConnections() { threadConnectionsGone = true; }
};
thread_local ThreadConnections threadConnections;

}  // namespace

void Migration::enumerateObjects(const std::string& typeName, const Visitor& visit) {
  if (!tableExists(connection_, typeName)) return;
  struct StoredRow {
    std::int64_t row;
    std::string key;
    Json body;
  };
  std::vector<StoredRow> rows;
  {
    Statement s(connection_, "SELECT row, pk, body FROM " + quoted(typeName) + " ORDER BY row");
    while (s.step()) {
      const std::int64_t row = s.integer(0);
      if (auto body = readableBody(connection_, typeName, row, s.text(2)))
        rows.push_back({row, s.text(1), std::move(*body)});
    }
  }
  // Indexed properties live in columns too; queries read those, so they follow the body.
  std::vector<std::string> indexed;
  bool summed = false;
  for (const auto& column : columnsOf(connection_, typeName)) {
    if (column.starts_with("i_")) indexed.push_back(column.substr(2));
    summed = summed || column == "sum";
  }
  std::string assignments = "body=?";
  for (const auto& p : indexed) assignments += ", " + indexColumn(p) + "=?";
  if (summed) assignments += ", sum=?";
  for (auto& [row, key, oldObject] : rows) {
    Json newObject = oldObject;
    visit(oldObject, newObject);
    if (newObject == oldObject || !newObject.is_object()) continue;
    Statement s(connection_, "UPDATE " + quoted(typeName) + " SET " + assignments + " WHERE row=?");
    int i = 1;
    const std::string text = newObject.dump();
    s.bind(i++, text);
    for (const auto& p : indexed) s.bind(i++, newObject.value(p, Json(nullptr)));
    if (summed) s.bind(i++, writtenSum(key, text));
    s.bind(i, row);
    s.step();
  }
}

namespace {

std::shared_ptr<const Configuration> sharedDefaultConfiguration() {
  std::lock_guard lock(defaultMutex);
  if (!defaultConfig) throw StoreError("no default store configuration is set");
  return defaultConfig;
}

}  // namespace

void Configuration::setDefaultConfiguration(Configuration configuration) {
  auto shared = std::make_shared<const Configuration>(std::move(configuration));
  std::lock_guard lock(defaultMutex);
  defaultConfig = std::move(shared);
}

Configuration Configuration::defaultConfiguration() { return *sharedDefaultConfiguration(); }

std::shared_ptr<Store> Store::open() { return open(sharedDefaultConfiguration()); }

std::shared_ptr<Store> Store::open(const Configuration& configuration) {
  return open(std::make_shared<const Configuration>(configuration));
}

std::shared_ptr<Store> Store::open(std::shared_ptr<const Configuration> configuration) {
  const std::string& path = configuration->fileURL.native();
  if (migratingFiles.contains(path)) throw StoreError("the store is being migrated (" + path + ")");
  if (threadConnectionsGone) throw StoreError("the store is opened while its thread ends (" + path + ")");
  auto& cached = threadConnections.byPath[path];
  if (!cached) {
    try {
      cached = connect(*configuration);
    } catch (...) {
      threadConnections.byPath.erase(path);
      throw;
    }
  }
  return std::make_shared<Store>(cached, std::move(configuration));
}

void Store::closeThreadConnections() {
  // A static holder of a store may close after this thread's connections were destroyed.
  if (!threadConnectionsGone) threadConnections.byPath.clear();
}

bool Store::isMigratingOnThisThread() { return !migratingFiles.empty(); }

Store::Store(std::shared_ptr<Connection> connection, std::shared_ptr<const Configuration> configuration)
    : connection_(std::move(connection)), configuration_(std::move(configuration)) {}

Store::~Store() = default;

bool Store::isInWriteTransaction() const { return connection_->inWrite; }

void Store::beginWrite() {
  if (connection_->inWrite) throw StoreError("a write transaction is already open on this thread");
  run(*connection_, "BEGIN IMMEDIATE");
  connection_->inWrite = true;
}

void Store::commitWrite() {
  try {
    run(*connection_, "COMMIT");
  } catch (...) {
    rollbackWrite();
    throw;
  }
  connection_->endWrite(true);
}

void Store::rollbackWrite() {
  try {
    run(*connection_, "ROLLBACK");
  } catch (const StoreError&) {
    // SQLite may have rolled back already (a full disk, an I/O error)
  }
  connection_->endWrite(false);
}

std::vector<Store::Row> Store::selectRows(const TableLayout& layout, Select select, const Json& value,
                                          const std::string& column) {
  auto& c = *connection_;
  std::vector<Row> rows;
  if (!tableExists(c, layout.name)) return rows;
  std::string sql = "SELECT row, pk, body FROM " + quoted(layout.name);
  switch (select) {
    case Select::All: sql += " ORDER BY row"; break;
    case Select::First: sql += " ORDER BY row LIMIT 1"; break;
    case Select::Last: sql += " ORDER BY row DESC LIMIT 1"; break;
    case Select::ByPrimaryKey: sql += " WHERE pk IS ?"; break;
    case Select::ByRow: sql += " WHERE row=?"; break;
    case Select::ByIndex: sql += " WHERE " + indexColumn(column) + " IS ? ORDER BY row"; break;
    case Select::FirstByIndex: sql += " WHERE " + indexColumn(column) + " IS ? ORDER BY row LIMIT 1"; break;
  }
  Statement s(c, sql);
  if (select != Select::All && select != Select::First && select != Select::Last) s.bind(1, value);
  while (s.step()) {
    const std::int64_t row = s.integer(0);
    if (auto body = readableBody(c, layout.name, row, s.text(2)))
      rows.push_back({row, s.value(1), std::move(*body)});
  }
  return rows;
}

void Store::selectTexts(const TableLayout& layout, const TextVisitor& visit) {
  auto& c = *connection_;
  if (!tableExists(c, layout.name)) return;
  // A table last written by an earlier version may have no checksums yet.
  const bool summed = c.knowsLayout(layout.name) || columnsOf(c, layout.name).contains("sum");
  Statement s(c, "SELECT row, pk, body, " + std::string(summed ? "sum" : "NULL") + " FROM " + quoted(layout.name) +
                     " ORDER BY row");
  while (s.step()) {
    StoredText text{.row = s.integer(0), .key = s.textView(1), .body = s.textView(2)};
    text.asWritten = !s.isNull(3) && s.integer(3) == writtenSum(text.key, text.body);
    visit(text);
  }
}

// Links in a body are rows of the linked table, so the list is joined to that table's keys.
std::vector<Store::Row> Store::selectLinking(const TableLayout& layout, const std::string& listProperty,
                                             const TableLayout& linked, const Json& linkedPrimaryKey) {
  auto& c = *connection_;
  std::vector<Row> rows;
  if (!tableExists(c, layout.name) || !tableExists(c, linked.name)) return rows;
  checkName(listProperty);
  // A file whose holders were not written since the list got its link table reads every body.
  const std::string links = linkTableName(layout.name, listProperty);
  const bool indexed = std::ranges::find(layout.linkLists, listProperty) != layout.linkLists.end() &&
                       tableExists(c, links);
  Statement s(c, indexed ? "SELECT holder.row, holder.pk, holder.body FROM " + quoted(linked.name) + " AS target JOIN " +
                               quoted(links) + " AS link ON link.target = target.row JOIN " + quoted(layout.name) +
                               " AS holder ON holder.row = link.holder WHERE target.pk IS ?1 ORDER BY holder.row LIMIT 1"
                         : "SELECT holder.row, holder.pk, holder.body FROM " + quoted(layout.name) +
                               " AS holder WHERE json_valid(holder.body) AND EXISTS (SELECT 1 FROM json_each(holder.body, '$." +
                               listProperty + "') AS link JOIN " + quoted(linked.name) +
                               " AS target ON target.row = link.value WHERE target.pk IS ?1) ORDER BY holder.row LIMIT 1");
  s.bind(1, linkedPrimaryKey);
  if (s.step()) {
    const std::int64_t row = s.integer(0);
    if (auto body = readableBody(c, layout.name, row, s.text(2)))
      rows.push_back({row, s.value(1), std::move(*body)});
  }
  return rows;
}

std::int64_t Transaction::writeRow(const TableLayout& layout, Mode mode, std::optional<std::int64_t> row,
                                   const Json& key, const std::vector<Json>& columns, const Json& body) {
  auto& c = *store_.connection_;
  ensureTable(c, layout);
  std::string assignments = "pk=?";
  for (const auto& p : layout.columns) assignments += ", " + indexColumn(p) + "=?";
  assignments += ", body=?, sum=?";
  const Json storedKey = layout.hasPrimaryKey ? key : Json(nullptr);
  const std::string text = body.dump();
  auto bindAll = [&](Statement& s) {
    int i = 1;
    s.bind(i++, storedKey);
    for (const auto& v : columns) s.bind(i++, v);
    s.bind(i++, text);
    s.bind(i++, writtenSum(keyText(storedKey), text));
    return i;
  };

  // The row an upsert replaces: the one holding the primary key, else the object's own row.
  if (mode == Mode::Upsert) {
    std::optional<std::int64_t> existing;
    if (layout.hasPrimaryKey) {
      Statement find(c, "SELECT row FROM " + quoted(layout.name) + " WHERE pk IS ?");
      find.bind(1, key);
      if (find.step()) existing = find.integer(0);
    } else if (row) {
      Statement find(c, "SELECT row FROM " + quoted(layout.name) + " WHERE row=?");
      find.bind(1, *row);
      if (find.step()) existing = find.integer(0);
    }
    if (existing) {
      row = existing;
      mode = Mode::Update;
    } else {
      mode = Mode::Insert;
    }
  }

  if (mode == Mode::Update) {
    Statement s(c, "UPDATE " + quoted(layout.name) + " SET " + assignments + " WHERE row=?");
    int next = bindAll(s);
    s.bind(next, *row);
    s.step();
    if (sqlite3_changes(c.db) == 0) throw StoreError(layout.name + ": the object was deleted");
    return *row;
  }

  std::string names = "pk";
  std::string marks = "?";
  for (const auto& p : layout.columns) {
    names += ", " + indexColumn(p);
    marks += ", ?";
  }
  Statement s(c, "INSERT INTO " + quoted(layout.name) + " (" + names + ", body, sum) VALUES (" + marks + ", ?, ?)");
  bindAll(s);
  try {
    s.step();
  } catch (const StoreError&) {
    if (sqlite3_extended_errcode(c.db) == SQLITE_CONSTRAINT_UNIQUE)
      throw StoreError("attempting to create an object of type '" + layout.name +
                       "' with an existing primary key value " + key.dump());
    throw;
  }
  return sqlite3_last_insert_rowid(c.db);
}

void Transaction::deleteRow(const TableLayout& layout, std::int64_t row) {
  auto& c = *store_.connection_;
  if (!tableExists(c, layout.name)) return;
  Statement s(c, "DELETE FROM " + quoted(layout.name) + " WHERE row=?");
  s.bind(1, row);
  s.step();
}

void Transaction::deleteAll(const TableLayout& layout) {
  auto& c = *store_.connection_;
  if (!tableExists(c, layout.name)) return;
  run(c, "DELETE FROM " + quoted(layout.name));
}

std::size_t Transaction::deleteBelow(const TableLayout& layout, const std::string& property, const Json& value) {
  if (std::find(layout.columns.begin(), layout.columns.end(), property) == layout.columns.end())
    throw StoreError(layout.name + ": " + property + " is not kept in a column");
  auto& c = *store_.connection_;
  if (!tableExists(c, layout.name)) return 0;
  ensureTable(c, layout);
  Statement s(c, "DELETE FROM " + quoted(layout.name) + " WHERE " + indexColumn(property) + " < ?");
  s.bind(1, value);
  s.step();
  return static_cast<std::size_t>(sqlite3_changes(c.db));
}

}  // namespace ltv::store
