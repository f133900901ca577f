#pragma once

// The store file: made private to its owner, opened, and brought to the configuration's schema
// version (a new file is stamped directly, an older one migrated inside one transaction, a newer
// one refused).

#include <memory>
#include <string>

#include "platform/store/Store.hpp"

namespace ltv::store {

struct Connection;

// Throws StoreError when the file cannot be opened, is not a store, is newer or fails its migration.
std::shared_ptr<Connection> openStoreFile(const Configuration& config);
// True while this thread migrates that file: opening it again would wait on the migration's lock.
bool isBeingMigratedOnThisThread(const std::string& path);

}  // namespace ltv::store
