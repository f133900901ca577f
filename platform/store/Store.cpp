/*
 * Carries out the store's SQL work: opening a Store on a pooled connection, write and read
 * transactions, and reading and writing the rows of each type's table, whose columns are row, pk,
 * the kept columns, body and sum. TableLayout::make builds a table's insert, update and key-lookup
 * SQL once, with placeholders in one fixed order. bindRow follows that order for each written row
 * and stores a sum of the key text and body. selectTexts compares that sum to mark rows as
 * asWritten. Each read first checks that the table exists and returns nothing if it does not, and
 * it passes each body through readableBody.
 */
#include "platform/store/Store.hpp"

#include <algorithm>

#include "platform/dispatch/Mutex.hpp"
#include "platform/store/Connection.hpp"
#include "platform/store/ConnectionPool.hpp"
#include "platform/store/StoreFile.hpp"

namespace ltv::store {

namespace {

// Guards defaultConfig. Every set and every read of the default takes this lock.
dispatch::Mutex defaultMutex;
// Shared, not copied: every operation opens the store with it.
std::shared_ptr<const Configuration> defaultConfig LTV_GUARDED_BY(defaultMutex);

// Hands out the shared pointer instead of a copy; throws until setDefaultConfiguration has been
// called.
std::shared_ptr<const Configuration> sharedDefaultConfiguration() {
  dispatch::Lock lock(defaultMutex);
  if (!defaultConfig) throw StoreError("no default store configuration is set");
  return defaultConfig;
}

}  // namespace

// Example: columns {a} gives placeholders (?, ?, ?, ?) for pk, a, body and sum. insertInto ends at
// VALUES so that insertRows can repeat valuesRow with commas and insert many rows in one
// statement.
TableLayout TableLayout::make(std::string name, bool hasPrimaryKey, std::vector<std::string> columns,
                              std::vector<std::string> linkLists) {
  TableLayout layout;
  layout.name = std::move(name);
  layout.hasPrimaryKey = hasPrimaryKey;
  layout.columns = std::move(columns);
  layout.linkLists = std::move(linkLists);
  const std::string table = store::quoted(layout.name);
  std::string names = "pk";
  std::string marks = "?";
  std::string assignments = "pk=?";
  for (const auto& p : layout.columns) {
    names += ", " + indexColumn(p);
    marks += ", ?";
    assignments += ", " + indexColumn(p) + "=?";
  }
  layout.insertInto = "INSERT INTO " + table + " (" + names + ", body, sum) VALUES ";
  layout.valuesRow = "(" + marks + ", ?, ?)";
  layout.updateRow = "UPDATE " + table + " SET " + assignments + ", body=?, sum=? WHERE row=?";
  // IS lets a null key match, where = never matches NULL. A type without a primary key is looked
  // up by its row instead.
  layout.rowOfKey = "SELECT row FROM " + table + (hasPrimaryKey ? " WHERE pk IS ?" : " WHERE row=?");
  return layout;
}

void Configuration::setDefaultConfiguration(Configuration configuration) {
  // The Configuration is built before the lock is taken, so the lock is held only for the swap.
  auto shared = std::make_shared<const Configuration>(std::move(configuration));
  dispatch::Lock lock(defaultMutex);
  defaultConfig = std::move(shared);
}

Configuration Configuration::defaultConfiguration() { return *sharedDefaultConfiguration(); }

std::shared_ptr<Store> Store::open() { return open(sharedDefaultConfiguration()); }

std::shared_ptr<Store> Store::open(const Configuration& configuration) {
  return open(std::make_shared<const Configuration>(configuration));
}

// Refuses to open a file that is being migrated on this thread. The open callback runs only when
// the pool has no connection to give.
std::shared_ptr<Store> Store::open(std::shared_ptr<const Configuration> configuration) {
  const std::string& path = configuration->fileURL.native();
  if (isBeingMigratedOnThisThread(path)) throw StoreError("the store is being migrated (" + path + ")");
  auto connection = leaseConnection(path, [&] { return openStoreFile(*configuration); });
  return std::make_shared<Store>(std::move(connection), std::move(configuration));
}

void Store::closeIdleConnections() { store::closeIdleConnections(); }

Store::Store(std::shared_ptr<Connection> connection, std::shared_ptr<const Configuration> configuration)
    : connection_(std::move(connection)), configuration_(std::move(configuration)) {}

Store::~Store() = default;

// inWrite lives on the connection, so every Store that leased this connection sees the same write
// state.
bool Store::isInWriteTransaction() const { return connection_->inWrite; }

void Store::beginWrite() {
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so a busy file fails here instead of at the
  // first write.
  if (connection_->inWrite) throw StoreError("a write transaction is already open on this thread");
  run(*connection_, "BEGIN IMMEDIATE");
  connection_->inWrite = true;
}

// If COMMIT fails, rolling back before rethrowing leaves no transaction open. endWrite(true) is
// reached only after a successful commit.
void Store::commitWrite() {
  try {
    run(*connection_, "COMMIT");
  } catch (...) {
    rollbackWrite();
    throw;
  }
  connection_->endWrite(true);
}

// endWrite(false) runs even when the ROLLBACK itself reports an error.
void Store::rollbackWrite() {
  try {
    run(*connection_, "ROLLBACK");
  } catch (const StoreError&) {
    // SQLite may have rolled back already (a full disk, an I/O error)
  }
  connection_->endWrite(false);
}

// A nonzero autocommit value means no transaction is open. Only then does the snapshot begin one,
// so that its reads see one state. Inside an open transaction it joins that transaction and ends
// nothing.
Store::ReadSnapshot::ReadSnapshot(Store& store) : store_(store) {
  if (!sqlite3_get_autocommit(store.connection_->db)) return;
  run(*store.connection_, "BEGIN");
  began_ = true;
}

// A destructor must not throw, so an error from COMMIT is swallowed here.
Store::ReadSnapshot::~ReadSnapshot() {
  if (!began_) return;
  try {
    run(*store_.connection_, "COMMIT");
  } catch (const StoreError&) {
    // a read-only transaction has nothing to lose; SQLite ended it already
  }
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
  // All, First and Last have no placeholder; every other select binds value to ?1.
  if (select != Select::All && select != Select::First && select != Select::Last) s.bind(1, value);
  while (s.step()) {
    const std::int64_t row = s.integer(0);
    // A row whose body readableBody rejects is left out of the result.
    if (auto body = readableBody(c, layout.name, row, s.text(2))) rows.push_back({row, s.value(1), std::move(*body)});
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
    // asWritten holds only when the stored sum equals the one bindRow would compute for this key
    // and body.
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
  // listProperty is checked before it is spliced into the JSON path of the fallback query.
  checkName(listProperty);
  // A file whose holders were not written since the list got its link table reads every body.
  const std::string links = linkTableName(layout.name, listProperty);
  // The link table is used only when the layout lists the property as a link list and that table
  // exists in the file.
  const bool indexed =
      std::ranges::find(layout.linkLists, listProperty) != layout.linkLists.end() && tableExists(c, links);
  // Both queries return the lowest-row holder whose list links to a row of the linked table with
  // the given key. The fallback skips bodies that are not valid JSON.
  Statement s(
      c, indexed ? "SELECT holder.row, holder.pk, holder.body FROM " + quoted(linked.name) + " AS target JOIN " +
                       quoted(links) + " AS link ON link.target = target.row JOIN " + quoted(layout.name) +
                       " AS holder ON holder.row = link.holder WHERE target.pk IS ?1 ORDER BY holder.row LIMIT 1"
                 : "SELECT holder.row, holder.pk, holder.body FROM " + quoted(layout.name) +
                       " AS holder WHERE json_valid(holder.body) AND EXISTS (SELECT 1 FROM json_each(holder.body, '$." +
                       listProperty + "') AS link JOIN " + quoted(linked.name) +
                       " AS target ON target.row = link.value WHERE target.pk IS ?1) ORDER BY holder.row LIMIT 1");
  s.bind(1, linkedPrimaryKey);
  if (s.step()) {
    const std::int64_t row = s.integer(0);
    if (auto body = readableBody(c, layout.name, row, s.text(2))) rows.push_back({row, s.value(1), std::move(*body)});
  }
  return rows;
}

// Answers the existing row: the one holding the key when the type has a primary key, else the
// given row if it still exists. With neither key nor row, it answers nullopt.
std::optional<std::int64_t> Transaction::storedRow(const TableLayout& layout, const Json& key,
                                                   std::optional<std::int64_t> row) {
  auto& c = *store_.connection_;
  if (!tableExists(c, layout.name)) return std::nullopt;
  if (!layout.hasPrimaryKey && !row) return std::nullopt;
  Statement find(c, layout.rowOfKey);
  if (layout.hasPrimaryKey) find.bind(1, key);
  else find.bind(1, *row);
  if (!find.step()) return std::nullopt;
  return find.integer(0);
}

namespace {

// Binds a row's values from `first` on; answers the next index.
int bindRow(Statement& s, int first, const TableLayout& layout, const RowValues& values) {
  // Placeholders are bound in the order pk, kept columns, body, sum, which matches valuesRow and
  // updateRow. A type without a primary key stores a NULL pk. Example: with two columns, starting
  // at 1 binds 1 to 5 and answers 6.
  const Json storedKey = layout.hasPrimaryKey ? values.key : Json(nullptr);
  int i = first;
  s.bind(i++, storedKey);
  for (const auto& v : values.columns) s.bind(i++, v);
  s.bindText(i++, values.body);
  // The sum over the key text and body is the one selectTexts recomputes.
  s.bind(i++, writtenSum(keyText(storedKey), values.body));
  return i;
}

// Rows a statement inserts at most: a batch goes in statements of 64, 32, ... rows, so that a
// table has few of them prepared.
constexpr std::size_t kRowsPerInsert = 64;

}  // namespace

std::int64_t Transaction::writeRow(const TableLayout& layout, Mode mode, std::optional<std::int64_t> row,
                                   const RowValues& values) {
  auto& c = *store_.connection_;
  // The table has to exist before the upsert lookup and the write that follows.
  ensureTable(c, layout);
  // The row an upsert replaces: the one holding the primary key, else the object's own row.
  if (mode == Mode::Upsert) {
    const auto existing = storedRow(layout, values.key, row);
    mode = existing ? Mode::Update : Mode::Insert;
    if (existing) row = existing;
  }

  if (mode == Mode::Update) {
    Statement s(c, layout.updateRow);
    // The index bindRow answers is the WHERE row=? placeholder.
    s.bind(bindRow(s, 1, layout, values), *row);
    s.step();
    // No change means no row had that number.
    if (sqlite3_changes(c.db) == 0) throw StoreError(layout.name + ": the object was deleted");
    return *row;
  }

  Statement s(c, layout.insertInto + layout.valuesRow);
  bindRow(s, 1, layout, values);
  try {
    s.step();
  } catch (const StoreError&) {
    // A unique-constraint failure on insert is reported as a duplicate primary key, quoting the
    // key's JSON.
    if (sqlite3_extended_errcode(c.db) == SQLITE_CONSTRAINT_UNIQUE)
      throw StoreError("attempting to create an object of type '" + layout.name +
                       "' with an existing primary key value " + values.key.dump());
    throw;
  }
  return sqlite3_last_insert_rowid(c.db);
}

void Transaction::insertRows(const TableLayout& layout, std::vector<RowValues>& rows) {
  auto& c = *store_.connection_;
  ensureTable(c, layout);
  // Statement sizes are powers of two. Example: 100 rows go as 64, then 32 (36 left), then 4.
  for (std::size_t done = 0; done < rows.size();) {
    std::size_t count = kRowsPerInsert;
    while (count > rows.size() - done) count /= 2;
    std::string sql = layout.insertInto + layout.valuesRow;
    for (std::size_t i = 1; i < count; ++i) (sql += ',') += layout.valuesRow;
    bool inserted = false;
    {
      Statement s(c, sql);
      int next = 1;
      for (std::size_t i = 0; i < count; ++i) next = bindRow(s, next, layout, rows[done + i]);
      try {
        s.step();
        inserted = true;
      } catch (const StoreError& e) {
        // Only a constraint failure in a statement of several rows falls back to single inserts.
        // Any other error, or a failing single row, is rethrown.
        if (count == 1 || (e.resultCode & 0xff) != SQLITE_CONSTRAINT) throw;
      }
    }
    if (inserted) {
      // The statement gave its rows the next row numbers, in order.
      const std::int64_t last = sqlite3_last_insert_rowid(c.db);
      // Example: count 4 and last row 104 give rows 101, 102, 103 and 104.
      for (std::size_t i = 0; i < count; ++i) rows[done + i].row = last - static_cast<std::int64_t>(count - 1 - i);
    } else {
      // SQLite undid the statement: one at a time, the failing row says which key it is.
      for (std::size_t i = 0; i < count; ++i)
        rows[done + i].row = writeRow(layout, Mode::Insert, std::nullopt, rows[done + i]);
    }
    done += count;
  }
}

void Transaction::deleteRow(const TableLayout& layout, std::int64_t row) {
  auto& c = *store_.connection_;
  if (!tableExists(c, layout.name)) return;
  Statement s(c, "DELETE FROM " + quoted(layout.name) + " WHERE row=?");
  s.bind(1, row);
  s.step();
}

// Both checks throw before the connection is used. The keys are bound as one JSON array and
// expanded by json_each. Answers the number of rows deleted.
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

// The property must be one of the layout's columns. Rows whose column is NULL are kept, since NULL
// < ? is never true in SQL. Answers the number of rows deleted.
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
