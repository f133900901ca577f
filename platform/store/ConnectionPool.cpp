#include "platform/store/ConnectionPool.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/dispatch/Mutex.hpp"

namespace ltv::store {

namespace {

// Trivially destructible, so a handle that comes back after the pool went (a static holder of a
// store) still finds out.
std::atomic<bool> poolGone = false;

struct Pool {
  dispatch::Mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle LTV_GUARDED_BY(mutex);
  // Raised by closeIdleConnections: what was leased before it is closed when it comes back.
  std::uint64_t generation LTV_GUARDED_BY(mutex) = 0;
  // The idle connections close with it; the last one of the process empties the write-ahead log.
  ~Pool() { poolGone = true; }
};

Pool& pool() {
  static Pool instance;
  return instance;
}

struct Lease {
  Lease(std::shared_ptr<Connection> c, std::uint64_t g) : connection(std::move(c)), generation(g) {}
  ~Lease() {
    // One left inside a write (its rollback failed) is closed, not handed on.
    if (poolGone || connection->inWrite) return;
    Pool& p = pool();
    dispatch::Lock lock(p.mutex);
    if (generation == p.generation) p.idle[connection->path].push_back(std::move(connection));
  }
  std::shared_ptr<Connection> connection;  // closed after the lock, when not handed on
  std::uint64_t generation;
};

// Trivially destructible, so it can still be read while the thread's other objects go.
thread_local bool heldGone = false;
struct Held {
  std::map<std::string, std::weak_ptr<Connection>> byPath;
  ~Held() { heldGone = true; }
};
thread_local Held held;

}  // namespace

std::shared_ptr<Connection> leaseConnection(const std::string& path,
                                            const std::function<std::shared_ptr<Connection>()>& open) {
  if (poolGone) throw StoreError("the store is opened while the process ends (" + path + ")");
  std::weak_ptr<Connection>* slot = heldGone ? nullptr : &held.byPath[path];
  if (slot)
    if (auto connection = slot->lock()) return connection;
  std::shared_ptr<Connection> connection;
  std::uint64_t generation = 0;
  {
    Pool& p = pool();
    dispatch::Lock lock(p.mutex);
    generation = p.generation;
    // The one used last: its pages are the likeliest still cached.
    if (auto found = p.idle.find(path); found != p.idle.end() && !found->second.empty()) {
      connection = std::move(found->second.back());
      found->second.pop_back();
    }
  }
  if (!connection) connection = open();
  auto lease = std::make_shared<Lease>(std::move(connection), generation);
  std::shared_ptr<Connection> handle(lease, lease->connection.get());
  if (slot) *slot = handle;
  return handle;
}

void closeIdleConnections() {
  if (poolGone) return;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> closing;
  {
    Pool& p = pool();
    dispatch::Lock lock(p.mutex);
    ++p.generation;
    closing.swap(p.idle);
  }
}

}  // namespace ltv::store
