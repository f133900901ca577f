#include "platform/store/Store.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>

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
  std::set<std::string> knownTables;
  bool inWrite = false;

  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : "no connection") + " (" + path + ")");
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      throw StoreError(text + " (" + path + ")");
    }
  }
};

namespace {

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
  std::string text(int column) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, column)) : std::string();
  }

 private:
  Connection& c_;
  sqlite3_stmt* stmt_ = nullptr;
};

bool tableExists(Connection& c, const std::string& name) {
  if (c.knownTables.count(name)) return true;
  Statement s(c, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  s.bind(1, name);
  if (!s.step()) return false;
  c.knownTables.insert(name);
  return true;
}

void ensureTable(Connection& c, const TableLayout& layout) {
  if (c.knownTables.count(layout.name)) return;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(layout.name) +
                    " (row INTEGER PRIMARY KEY AUTOINCREMENT, pk UNIQUE";
  for (const auto& p : layout.indexed) sql += ", " + indexColumn(p);
  sql += ", body TEXT NOT NULL)";
  c.exec(sql);
  for (const auto& p : layout.indexed)
    c.exec("CREATE INDEX IF NOT EXISTS " + quoted(layout.name + "_" + p) + " ON " + quoted(layout.name) +
           " (" + indexColumn(p) + ")");
  // Only remembered once committed: a rolled-back transaction takes the table with it.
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
  if (auto dir = config.fileURL.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  int rc = sqlite3_open_v2(c->path.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) c->fail("open");
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  c->exec("PRAGMA journal_mode=WAL");
  c->exec("PRAGMA synchronous=NORMAL");
  prepare(*c, config);
  return c;
}

thread_local std::map<std::string, std::shared_ptr<Connection>> threadConnections;

}  // namespace

void Migration::enumerateObjects(const std::string& typeName, const Visitor& visit) {
  if (!tableExists(connection_, typeName)) return;
  std::vector<std::pair<std::int64_t, Json>> rows;
  {
    Statement s(connection_, "SELECT row, body FROM " + quoted(typeName) + " ORDER BY row");
    while (s.step()) rows.emplace_back(s.integer(0), Json::parse(s.text(1), nullptr, false));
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
    // An unreadable body still counts as enumerated, with null for both forms.
    if (oldObject.is_discarded()) oldObject = nullptr;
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
  connection_->inWrite = false;
  try {
    connection_->exec("COMMIT");
  } catch (...) {
    sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    connection_->knownTables.clear();
    throw;
  }
}

void Store::rollbackWrite() {
  connection_->inWrite = false;
  sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  connection_->knownTables.clear();
}

std::vector<Store::Row> Store::selectRows(const TableLayout& layout, Select select, const Json& value,
                                          const std::string& column) {
  auto& c = *connection_;
  std::vector<Row> rows;
  if (!tableExists(c, layout.name)) return rows;
  std::string sql = "SELECT row, body FROM " + quoted(layout.name);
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
    Json body = Json::parse(s.text(1), nullptr, false);
    if (body.is_discarded()) throw StoreError("a stored " + layout.name + " is not readable");
    rows.push_back({s.integer(0), std::move(body)});
  }
  return rows;
}

// Links in a body are rows of the linked table, so the list is joined to that table's keys.
std::vector<Store::Row> Store::selectLinking(const TableLayout& layout, const std::string& listProperty,
                                             const TableLayout& linked, const Json& linkedPrimaryKey) {
  auto& c = *connection_;
  std::vector<Row> rows;
  if (!tableExists(c, layout.name) || !tableExists(c, linked.name)) return rows;
  checkName(listProperty);
  Statement s(c, "SELECT holder.row, holder.body FROM " + quoted(layout.name) +
                     " AS holder WHERE json_valid(holder.body) AND EXISTS (SELECT 1 FROM json_each(holder.body, ?)"
                     " AS link JOIN " + quoted(linked.name) +
                     " AS target ON target.row = link.value WHERE target.pk IS ?) ORDER BY holder.row LIMIT 1");
  s.bind(1, "$." + listProperty);
  s.bind(2, linkedPrimaryKey);
  if (s.step()) {
    Json body = Json::parse(s.text(1), nullptr, false);
    if (body.is_discarded()) throw StoreError("a stored " + layout.name + " is not readable");
    rows.push_back({s.integer(0), std::move(body)});
  }
  return rows;
}

std::int64_t Transaction::writeRow(const TableLayout& layout, Mode mode, std::optional<std::int64_t> row,
                                   const Json& key, const std::vector<Json>& columns, const Json& body) {
  auto& c = *store_.connection_;
  ensureTable(c, layout);
  c.knownTables.insert(layout.name);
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
