#include "platform/store/StoreFile.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/store/Connection.hpp"
#include "platform/system/FileLocations.hpp"

namespace ltv::store {

namespace {

// Within a process the log is written again from its start after each checkpoint; one that grew
// past SQLite's automatic checkpoint (1,000 pages) is cut back to about that size.
constexpr std::int64_t kWriteAheadLogLimitBytes = 4 << 20;

// Files this thread is migrating: opening one of them again from inside the migration (a log
// line of a step, say) fails at once instead of waiting on the lock the migration holds.
thread_local std::set<std::string> migratingFiles;

// The store file holds the application's private data: a new one is made for its owner only, and
// one left readable by others by an older version is closed to them. SQLite gives its journal
// files the permissions of the store file.
// Never through a descriptor of the file: closing one drops every POSIX lock this process holds on
// it, the shared lock of its other threads' connections too. Another process's last close would then
// take itself for the last one and cut the log back while this one reads it.
void makePrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
    return;
  }
  if (errno != ENOENT) return;  // SQLite's own opening reports the cause
  // Made private under a name of its own, then linked into place with no descriptor open on it.
  std::string made = path + ".XXXXXX";
  const int fd = ::mkostemp(made.data(), O_CLOEXEC);
  if (fd < 0) return;
  ::close(fd);
  // EEXIST: another opening made the file meanwhile.
  const bool linked = ::link(made.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(made.c_str());
  if (linked) return;
  // A file system without hard links: the file is new, so no connection of this process holds it.
  if (const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); created >= 0)
    ::close(created);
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
      throw StoreError("the store file has schema version " + std::to_string(current) + ", newer than " +
                       std::to_string(config.schemaVersion) + " (" + c.path + ")");
    }
    if (!hasTables(c)) {
      if (config.tables)
        for (const auto& table : config.tables()) ensureTable(c, table);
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

// A connection's page cache takes its pages one by one as it reads them, instead of a block of
// twenty at its first read: a store that answers from a few pages does not touch the rest.
// SQLite keeps no count of its memory: nothing here reads it, and counting takes a process-wide
// lock around every allocation. SQLite takes these settings only before its first use in the
// process; later they stay as they are.
void configureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

}  // namespace

std::shared_ptr<Connection> openStoreFile(const Configuration& config) {
  configureSqliteOnce();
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
  int rc = sqlite3_open_v2(c->path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) c->fail("open");
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  // The write-ahead log file stays when the last connection closes, so an end does not delete it
  // and the next start does not make it anew. Its frames must not stay: the next process's
  // recovery would count every one of them as new, so the log would grow across starts, be read
  // through at each start and copied back at each end. A size limit makes the last close empty it.
  int persistent = 1;
  sqlite3_file_control(c->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persistent);
  waitingWhileBusy([&] { c->exec("PRAGMA journal_mode=WAL"); });
  c->exec("PRAGMA journal_size_limit=" + std::to_string(kWriteAheadLogLimitBytes));
  c->exec("PRAGMA synchronous=NORMAL");
  waitingWhileBusy([&] { prepare(*c, config); });
  return c;
}

bool isBeingMigratedOnThisThread(const std::string& path) { return migratingFiles.contains(path); }

bool Store::isMigratingOnThisThread() { return !migratingFiles.empty(); }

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

}  // namespace ltv::store
