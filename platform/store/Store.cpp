#include "platform/store/Store.hpp"

#include <algorithm>
#include <mutex>

#include "platform/store/Connection.hpp"
#include "platform/store/StoreFile.hpp"

namespace ltv::store {

namespace {

std::mutex defaultMutex;
// Shared, not copied: every operation opens the store with it.
std::shared_ptr<const Configuration> defaultConfig;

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
  if (isBeingMigratedOnThisThread(path)) throw StoreError("the store is being migrated (" + path + ")");
  auto& cached = threadConnection(path);
  if (!cached) {
    try {
      cached = openStoreFile(*configuration);
    } catch (...) {
      forgetThreadConnection(path);
      throw;
    }
  }
  return std::make_shared<Store>(cached, std::move(configuration));
}

void Store::closeThreadConnections() { dropThreadConnections(); }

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

std::optional<std::int64_t> Transaction::storedRow(const TableLayout& layout, const Json& key,
                                                    std::optional<std::int64_t> row) {
  auto& c = *store_.connection_;
  if (!tableExists(c, layout.name)) return std::nullopt;
  if (!layout.hasPrimaryKey && !row) return std::nullopt;
  Statement find(c, "SELECT row FROM " + quoted(layout.name) + (layout.hasPrimaryKey ? " WHERE pk IS ?" : " WHERE row=?"));
  if (layout.hasPrimaryKey) find.bind(1, key);
  else find.bind(1, *row);
  if (!find.step()) return std::nullopt;
  return find.integer(0);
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
    const auto existing = storedRow(layout, key, row);
    mode = existing ? Mode::Update : Mode::Insert;
    if (existing) row = existing;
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

std::size_t Transaction::deleteByPrimaryKeys(const TableLayout& layout, const Json& keys) {
  if (!layout.hasPrimaryKey) throw StoreError(layout.name + ": the type has no primary key");
  if (!keys.is_array()) throw StoreError(layout.name + ": the keys are not a list");
  auto& c = *store_.connection_;
  if (!tableExists(c, layout.name)) return 0;
  Statement s(c, "DELETE FROM " + quoted(layout.name) + " WHERE pk IN (SELECT value FROM json_each(?))");
  s.bind(1, keys);
  s.step();
  return static_cast<std::size_t>(sqlite3_changes(c.db));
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
