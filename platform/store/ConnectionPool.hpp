#pragma once

// The process's connections to each store file. A thread that holds one (a store handle open on
// it) gets that one again for every store it opens meanwhile, so an operation inside another sees
// its open transaction; otherwise it takes one that no handle holds, or opens a new one. Opening a
// connection reads the whole schema, so a start whose first calls run on one thread and its log
// lines on another reads it once. A connection goes back when the last handle on it goes.

#include <functional>
#include <memory>
#include <string>

#include "platform/store/Connection.hpp"

namespace ltv::store {

// The connection this thread holds on the file, one that no handle holds, or the one `open` makes.
std::shared_ptr<Connection> leaseConnection(const std::string& path,
                                            const std::function<std::shared_ptr<Connection>()>& open);
// Closes the connections no handle holds; those held are closed when they come back.
void closeIdleConnections();

}  // namespace ltv::store
