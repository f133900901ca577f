#include "platform/store/Store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "platform/system/ApplicationServices.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::store {

namespace {

constexpr int kBusyTimeoutMs = 10'000;

std::mutex defaultMutex;
std::optional<Configuration> defaultConfig;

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

}  // namespace

struct Connection {
  sqlite3* db = nullptr;
  std::string path;
  // Tables known to exist; those made by the open write transaction count only once it commits.
  std::set<std::string> knownTables;
  std::set<std::string> tablesOfThisWrite;
  bool inWrite = false;

  ~Connection() {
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
    return knownTables.contains(name) || tablesOfThisWrite.contains(name);
  }
  void rememberTable(const std::string& name) { (inWrite ? tablesOfThisWrite : knownTables).insert(name); }
  void endWrite(bool committed) {
    inWrite = false;
    if (committed) knownTables.merge(tablesOfThisWrite);
    tablesOfThisWrite.clear();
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

// A prepared statement with its bindings; finalised on scope exit.
class Statement {
 public:
  Statement(Connection& c, const std::string& sql) : c_(c) {
    if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) c.fail("prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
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
  Json value(int column) { return columnValue(stmt_, column); }
  std::string text(int column) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, column)) : std::string();
  }

 private:
  Connection& c_;
  sqlite3_stmt* stmt_ = nullptr;
};

bool tableExists(Connection& c, const std::string& name) {
  if (c.knowsTable(name)) return true;
  Statement s(c, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  s.bind(1, name);
  if (!s.step()) return false;
  c.rememberTable(name);
  return true;
}

void ensureTable(Connection& c, const TableLayout& layout) {
  if (c.knowsTable(layout.name)) return;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(layout.name) +
                    " (row INTEGER PRIMARY KEY AUTOINCREMENT, pk UNIQUE";
  for (const auto& p : layout.indexed) sql += ", " + indexColumn(p);
  sql += ", body TEXT NOT NULL)";
  c.exec(sql);
  for (const auto& p : layout.indexed)
    c.exec("CREATE INDEX IF NOT EXISTS " + quoted(layout.name + "_" + p) + " ON " + quoted(layout.name) +
           " (" + indexColumn(p) + ")");
  // Only remembered once committed: a rolled-back transaction takes the table with it.
  c.rememberTable(layout.name);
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

thread_local std::map<std::string, std::shared_ptr<Connection>> threadConnections;

}  // namespace

void Migration::enumerateObjects(const std::string& typeName, const Visitor& visit) {
  if (!tableExists(connection_, typeName)) return;
  std::vector<std::pair<std::int64_t, Json>> rows;
  {
    Statement s(connection_, "SELECT row, body FROM " + quoted(typeName) + " ORDER BY row");
    while (s.step()) {
      const std::int64_t row = s.integer(0);
      if (auto body = readableBody(connection_, typeName, row, s.text(1))) rows.emplace_back(row, std::move(*body));
    }
  }
  // Indexed properties live in columns too; queries read those, so they follow the body.
  std::vector<std::string> indexed;
  {
    Statement s(connection_, "SELECT name FROM pragma_table_info(?) WHERE name LIKE 'i\\_%' ESCAPE '\\'");
    s.bind(1, typeName);
    while (s.step()) indexed.push_back(s.text(0).substr(2));
  }
  std::string assignments = "body=?";
  for (const auto& p : indexed) assignments += ", " + indexColumn(p) + "=?";
  for (auto& [row, oldObject] : rows) {
    Json newObject = oldObject;
    visit(oldObject, newObject);
    if (newObject == oldObject || !newObject.is_object()) continue;
    Statement s(connection_, "UPDATE " + quoted(typeName) + " SET " + assignments + " WHERE row=?");
    int i = 1;
    s.bind(i++, newObject.dump());
    for (const auto& p : indexed) s.bind(i++, newObject.value(p, Json(nullptr)));
    s.bind(i, row);
    s.step();
  }
}

void Configuration::setDefaultConfiguration(Configuration configuration) {
  std::lock_guard lock(defaultMutex);
  defaultConfig = std::move(configuration);
}

Configuration Configuration::defaultConfiguration() {
  std::lock_guard lock(defaultMutex);
  if (!defaultConfig) throw StoreError("no default store configuration is set");
  return *defaultConfig;
}

std::shared_ptr<Store> Store::open() { return open(Configuration::defaultConfiguration()); }

std::shared_ptr<Store> Store::open(const Configuration& configuration) {
  const std::string path = configuration.fileURL.string();
  if (migratingFiles.count(path))
    throw StoreError("the store is being migrated (" + path + ")");
  auto& cached = threadConnections[path];
  if (!cached) {
    try {
      cached = connect(configuration);
    } catch (...) {
      threadConnections.erase(path);
      throw;
    }
  }
  return std::make_shared<Store>(cached, configuration);
}

void Store::closeThreadConnections() { threadConnections.clear(); }

Store::Store(std::shared_ptr<Connection> connection, Configuration configuration)
    : connection_(std::move(connection)), configuration_(std::move(configuration)) {}

Store::~Store() = default;

bool Store::isInWriteTransaction() const { return connection_->inWrite; }

void Store::beginWrite() {
  if (connection_->inWrite) throw StoreError("a write transaction is already open on this thread");
  connection_->exec("BEGIN IMMEDIATE");
  connection_->inWrite = true;
}

void Store::commitWrite() {
  try {
    connection_->exec("COMMIT");
  } catch (...) {
    rollbackWrite();
    throw;
  }
  connection_->endWrite(true);
}

void Store::rollbackWrite() {
  sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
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
  }
  Statement s(c, sql);
  if (select == Select::ByPrimaryKey || select == Select::ByRow || select == Select::ByIndex)
    s.bind(1, value);
  while (s.step()) {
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
  for (const auto& p : layout.indexed) assignments += ", " + indexColumn(p) + "=?";
  assignments += ", body=?";
  auto bindAll = [&](Statement& s) {
    int i = 1;
    s.bind(i++, layout.hasPrimaryKey ? key : Json(nullptr));
    for (const auto& v : columns) s.bind(i++, v);
    s.bind(i++, body.dump());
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
  for (const auto& p : layout.indexed) {
    names += ", " + indexColumn(p);
    marks += ", ?";
  }
  Statement s(c, "INSERT INTO " + quoted(layout.name) + " (" + names + ", body) VALUES (" + marks + ", ?)");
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
  c.exec("DELETE FROM " + quoted(layout.name));
}

}  // namespace ltv::store
