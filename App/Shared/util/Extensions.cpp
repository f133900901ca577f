/*
 * Logs getJson's decode failures as "Failed to get json for" plus the key.
 */
#include "App/Shared/util/Extensions.hpp"

#include "App/Shared/util/Logging.hpp"

namespace extensions_detail {

void logJsonFailure(const std::string& key) { logError("Failed to get json for " + key); }

}  // namespace extensions_detail
