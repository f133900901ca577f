#pragma once

// The embedded object store over SQLite. One file; a table per stored type with the primary key
// and the indexed (or queried) fields as columns and every property in a JSON body; `PRAGMA user_version` is
// the schema version. Listing order is insertion order.
//
// A handle is opened per operation (cheap: the process keeps its connections open) and sees the
// newest committed state. Write transactions are serialised by SQLite's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/store/Record.hpp"

namespace ltv::store {

struct StoreError : std::runtime_error {
  explicit StoreError(const std::string& what, int resultCode = 0) : std::runtime_error(what), resultCode(resultCode) {}
  // SQLite's primary result code; 0 when the store itself refused.
  int resultCode;
};

// What the migration block gets: the objects of a type by name, each as its old form and the
// new form whose properties it sets by name.
class Migration {
 public:
  using Visitor = std::function<void(const Json& oldObject, Json& newObject)>;
  void enumerateObjects(const std::string& typeName, const Visitor& visit);

  // Made by the store around the connection it migrates.
  explicit Migration(struct Connection& connection) : connection_(connection) {}

 private:
  struct Connection& connection_;
};

// Table layout of a stored type, made once from its record type: the properties kept in columns
// of their own (the indexed ones and those the store queries).
struct TableLayout {
  std::string name;
  bool hasPrimaryKey = false;
  std::vector<std::string> columns;
  // Queried lists of links: a table of their links, kept in step by triggers of the file.
  std::vector<std::string> linkLists;
  // The statements that write a row, made once with the layout: the values of a row are bound in
  // the order pk, columns, body, sum.
  std::string insertInto;  // followed by one valuesRow per row, separated by commas
  std::string valuesRow;
  std::string updateRow;  // then the row
  std::string rowOfKey;   // the row holding a primary key, or the given row for a type without one

  // Throws StoreError for a name that cannot be an SQL identifier.
  static TableLayout make(std::string name, bool hasPrimaryKey, std::vector<std::string> columns,
                          std::vector<std::string> linkLists);

  template <StoredRecord T>
  static const TableLayout& of() {
    static const TableLayout layout = [] {
      const auto& type = T::recordType();
      std::vector<std::string> columns;
      std::vector<std::string> linkLists;
      for (const auto* f : type.columnFields()) columns.push_back(f->property.name);
      for (const auto& f : type.fields())
        if (f.isQueried && f.property.isLink && f.property.isList) linkLists.push_back(f.property.name);
      return make(type.name(), type.primaryKeyField() != nullptr, std::move(columns), std::move(linkLists));
    }();
    return layout;
  }
};

struct Configuration {
  Configuration() = default;
  Configuration(std::filesystem::path file, std::uint64_t version,
                std::function<void(Migration&, std::uint64_t)> migration = {},
                std::function<std::vector<TableLayout>()> newFileTables = {})
      : fileURL(std::move(file)),
        schemaVersion(version),
        migrationBlock(std::move(migration)),
        tables(std::move(newFileTables)) {}

  std::filesystem::path fileURL;
  std::uint64_t schemaVersion = 0;
  // Runs inside the first opening of a file written under an older version.
  std::function<void(Migration&, std::uint64_t oldSchemaVersion)> migrationBlock;
  // The tables a new file is created with; others are made on their first write. Asked for only
  // when a file is new: the layouts come from the records' descriptions, which an existing file
  // spares a start from building.
  std::function<std::vector<TableLayout>()> tables;

  static void setDefaultConfiguration(Configuration configuration);
  // Throws StoreError when launch has set none.
  static Configuration defaultConfiguration();
};

class Transaction;

class Store {
 public:
  // Opens with the default configuration; throws StoreError when the file cannot be opened,
  // is not a store, is of a newer schema version or fails its migration.
  static std::shared_ptr<Store> open();
  static std::shared_ptr<Store> open(const Configuration& configuration);
  static std::shared_ptr<Store> open(std::shared_ptr<const Configuration> configuration);
  // Closes the connections that no open store holds (tests that reopen a file they replaced).
  static void closeIdleConnections();
  // True while this thread runs a migration: its openings of the file fail until it is done.
  static bool isMigratingOnThisThread();

  const Configuration& configuration() const { return *configuration_; }

  template <StoredRecord T>
  std::vector<T> objects() {
    ReadSnapshot snapshot(*this);
    return materialise<T>(selectRows(TableLayout::of<T>(), Select::All));
  }
  template <StoredRecord T>
  std::optional<T> first() {
    ReadSnapshot snapshot(*this);
    return one<T>(selectRows(TableLayout::of<T>(), Select::First));
  }
  template <StoredRecord T>
  std::optional<T> last() {
    ReadSnapshot snapshot(*this);
    return one<T>(selectRows(TableLayout::of<T>(), Select::Last));
  }
  template <StoredRecord T>
  std::optional<T> object(const Json& primaryKey) {
    ReadSnapshot snapshot(*this);
    return one<T>(selectRows(TableLayout::of<T>(), Select::ByPrimaryKey, primaryKey));
  }
  template <StoredRecord T>
  std::optional<T> objectAtRow(std::int64_t row) {
    ReadSnapshot snapshot(*this);
    return one<T>(selectRows(TableLayout::of<T>(), Select::ByRow, row));
  }
  // The objects whose indexed property equals the value, in listing order.
  template <StoredRecord T>
  std::vector<T> objectsWhere(const std::string& indexedProperty, const Json& value) {
    ReadSnapshot snapshot(*this);
    return materialise<T>(selectRows(TableLayout::of<T>(), Select::ByIndex, value, indexedProperty));
  }
  template <StoredRecord T>
  std::optional<T> firstWhere(const std::string& indexedProperty, const Json& value) {
    ReadSnapshot snapshot(*this);
    return one<T>(selectRows(TableLayout::of<T>(), Select::FirstByIndex, value, indexedProperty));
  }
  // The first object in listing order whose list of links holds the L with that primary key.
  template <StoredRecord T, StoredRecord L>
  std::optional<T> firstLinking(const std::string& listProperty, const Json& linkedPrimaryKey) {
    ReadSnapshot snapshot(*this);
    return one<T>(selectLinking(TableLayout::of<T>(), listProperty, TableLayout::of<L>(), linkedPrimaryKey));
  }
  // A row as stored, unparsed; its texts live until the visitor returns.
  struct StoredText {
    std::int64_t row = 0;
    std::string_view key;  // the primary-key column as text
    std::string_view body;
    // The row is as this store wrote it: the body is the JSON text of the record's body.
    bool asWritten = false;
  };
  using TextVisitor = std::function<void(const StoredText&)>;
  // Every row of T in listing order, for readers that pass bodies on as they are.
  template <StoredRecord T>
  void forEachStoredText(const TextVisitor& visit) {
    selectTexts(TableLayout::of<T>(), visit);
  }
  template <StoredRecord T>
  std::vector<T> filter(const std::function<bool(const T&)>& predicate) {
    std::vector<T> out;
    for (auto& o : objects<T>())
      if (predicate(o)) out.push_back(std::move(o));
    return out;
  }
  // Reads a frozen copy again by its identity; none when it was deleted or never stored.
  template <StoredRecord T>
  std::optional<T> thaw(const T& frozen) {
    if (!frozen.storeRow) return std::nullopt;
    return objectAtRow<T>(*frozen.storeRow);
  }

  // Reads always see the newest committed state; kept for the callers that ask for it.
  void refresh() {}

  // Runs body(Transaction&) in one write transaction: committed when it returns, rolled back
  // when it throws (the exception goes on to the caller).
  template <class Body>
  void write(Body&& body);
  bool isInWriteTransaction() const;

  Store(std::shared_ptr<struct Connection> connection, std::shared_ptr<const Configuration> configuration);
  ~Store();

 private:
  friend class Transaction;
  // A read transaction over a lookup and the linked rows it loads, unless one is under way: the
  // rows come from one state of the file, and its read lock is taken once, not once a row.
  class ReadSnapshot {
   public:
    explicit ReadSnapshot(Store& store);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

   private:
    Store& store_;
    bool began_ = false;
  };
  enum class Select { All, First, Last, ByPrimaryKey, ByRow, ByIndex, FirstByIndex };
  struct Row {
    std::int64_t row;
    Json key;  // the primary-key column: the identity even where the body lacks it
    Json body;
  };
  std::vector<Row> selectRows(const TableLayout& layout, Select select, const Json& value = nullptr,
                              const std::string& column = {});
  void selectTexts(const TableLayout& layout, const TextVisitor& visit);
  std::vector<Row> selectLinking(const TableLayout& layout, const std::string& listProperty, const TableLayout& linked,
                                 const Json& linkedPrimaryKey);

  template <StoredRecord T>
  std::vector<T> materialise(std::vector<Row> rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    const auto* primaryKey = T::recordType().primaryKeyField();
    for (auto& r : rows) {
      T value = T::recordType().fromBody(r.body, this);
      if (primaryKey && !r.key.is_null()) primaryKey->load(value, r.key, this);
      value.storeRow = r.row;
      out.push_back(std::move(value));
    }
    return out;
  }
  template <StoredRecord T>
  std::optional<T> one(std::vector<Row> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(materialise<T>(std::move(rows)).front());
  }

  void beginWrite();
  void commitWrite();
  void rollbackWrite();

  std::shared_ptr<struct Connection> connection_;
  std::shared_ptr<const Configuration> configuration_;
};

// What a written row holds: the primary key, the columns and the body's text.
struct RowValues {
  Json key;
  std::vector<Json> columns;
  std::string body;
  std::int64_t row = 0;  // once written
};

class Transaction {
 public:
  // Plain add; an object whose primary key is already stored fails with StoreError.
  template <StoredRecord T>
  void add(T& object) {
    write(object, Mode::Insert);
  }
  // Plain adds of many objects, in order, several rows to a statement.
  template <StoredRecord T>
  void addAll(std::vector<T>& objects) {
    std::vector<RowValues> rows;
    rows.reserve(objects.size());
    for (auto& object : objects) rows.push_back(newRow(object));
    insertRows(TableLayout::of<T>(), rows);
    for (std::size_t i = 0; i < objects.size(); ++i) objects[i].storeRow = rows[i].row;
  }
  // Adds, or replaces the stored object with the same primary key (or the same row).
  template <StoredRecord T>
  void addOrUpdate(T& object) {
    write(object, Mode::Upsert);
  }
  // Writes a managed object's fields back to its row.
  template <StoredRecord T>
  void update(T& object) {
    if (!object.storeRow) throw StoreError(T::recordType().name() + ": the object is not stored");
    write(object, Mode::Update);
  }
  // Deletes a managed object; an unmanaged one is left alone.
  template <StoredRecord T>
  void remove(const T& object) {
    if (object.storeRow) deleteRow(TableLayout::of<T>(), *object.storeRow);
  }
  // Deletes the objects stored under the primary keys of a JSON array without reading them (a type
  // with a primary key only), in one statement; answers how many there were.
  template <StoredRecord T>
  std::size_t removeByPrimaryKeys(const Json& keys) {
    return deleteByPrimaryKeys(TableLayout::of<T>(), keys);
  }
  template <StoredRecord T>
  void removeAll() {
    deleteAll(TableLayout::of<T>());
  }
  // Deletes, in one statement, the objects whose property is below the value; the property must be
  // kept in a column (indexed, or marked as queried). Answers how many went.
  template <StoredRecord T>
  std::size_t removeBelow(const std::string& property, const Json& value) {
    return deleteBelow(TableLayout::of<T>(), property, value);
  }
  template <StoredRecord T>
  std::size_t removeWhere(const std::function<bool(const T&)>& predicate) {
    auto doomed = store_.filter<T>(predicate);
    for (const auto& o : doomed) remove(o);
    return doomed.size();
  }

  // A linked stored object inside another's body, held by its row. The holder's copy may be
  // older than the stored object (records are values), so an object already stored (by its
  // primary key, else by its row) is only linked; one the store does not hold yet is added. A
  // caller that changed a linked object saves it itself.
  template <StoredRecord T>
  Json saveLinked(T& object) {
    const auto& layout = TableLayout::of<T>();
    Json key = nullptr;
    if (const auto* pk = T::recordType().primaryKeyField()) key = pk->column(object);
    if (auto stored = storedRow(layout, key, object.storeRow)) {
      object.storeRow = stored;
    } else {
      write(object, Mode::Insert);
    }
    return *object.storeRow;
  }

  Store& store() { return store_; }

 private:
  friend class Store;
  explicit Transaction(Store& store) : store_(store) {}
  enum class Mode { Insert, Upsert, Update };

  template <StoredRecord T>
  RowValues newRow(T& object) {
    const auto& type = T::recordType();
    RowValues r;
    r.body = type.bodyText(object, this);  // first: it adds the linked objects not stored yet
    if (const auto* pk = type.primaryKeyField()) r.key = pk->column(object);
    for (const auto* f : type.columnFields()) r.columns.push_back(f->column(object));
    return r;
  }

  template <StoredRecord T>
  void write(T& object, Mode mode) {
    RowValues r = newRow(object);
    object.storeRow = writeRow(TableLayout::of<T>(), mode, object.storeRow, r);
  }

  // The row holding the primary key (for a type with one), else the given row if it still exists.
  std::optional<std::int64_t> storedRow(const TableLayout& layout, const Json& key, std::optional<std::int64_t> row);
  std::int64_t writeRow(const TableLayout& layout, Mode mode, std::optional<std::int64_t> row, const RowValues& values);
  void insertRows(const TableLayout& layout, std::vector<RowValues>& rows);
  void deleteRow(const TableLayout& layout, std::int64_t row);
  std::size_t deleteByPrimaryKeys(const TableLayout& layout, const Json& keys);
  void deleteAll(const TableLayout& layout);
  std::size_t deleteBelow(const TableLayout& layout, const std::string& property, const Json& value);

  Store& store_;
};

template <class Body>
void Store::write(Body&& body) {
  beginWrite();
  try {
    Transaction tx(*this);
    body(tx);
  } catch (...) {
    rollbackWrite();
    throw;
  }
  commitWrite();
}

}  // namespace ltv::store
