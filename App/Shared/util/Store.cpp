/*
 * Reads the active server connection from the object store and compares its version with a
 * required one. serverConfig first asks the database for the active index, then opens the store
 * and takes the first config with that index. isServerVersionAtLeast builds on serverConfig and
 * splits both versions into numbers with versionNumbers.
 */
#include "App/Shared/util/Store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

namespace {

// "2.22.0-beta.1" gives 2, 22 and 1: "0-beta" is not a number.
std::vector<std::int64_t> versionNumbers(const std::string& version) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  // The <= lets a final empty piece be checked too; "2." gives only 2, because the empty piece is
  // dropped.
  while (start <= version.size()) {
    std::size_t end = version.find('.', start);
    if (end == std::string::npos) end = version.size();
    const char* first = version.data() + start;
    const char* last = version.data() + end;
    // from_chars rejects a leading '+' but accepts '-', so one '+' is stripped by hand: "+3" gives
    // 3, "-1" gives -1, and "+-3" is dropped.
    bool signedOnce = first != last && *first == '+';
    if (signedOnce) ++first;
    std::int64_t number = 0;
    auto [stop, error] = std::from_chars(first, last, number);
    bool whole = first != last && error == std::errc() && stop == last && !(signedOnce && *first == '-');
    if (whole) numbers.push_back(number);
    start = end + 1;
  }
  return numbers;
}

}  // namespace

std::optional<ServerConnectionConfig> Store::serverConfig() {
  auto& database = Database::shared();
  const auto active = database.getServerConnectionConfigActiveIndex();
  try {
    auto store = ltv::store::Store::open();
    // The store is opened before the active index is checked, so a store that cannot open is
    // printed even when no connection is active.
    if (!active) return std::nullopt;
    auto matching = store->objectsWhere<ServerConnectionConfig>("index", *active);
    if (matching.empty()) return std::nullopt;
    return std::move(matching.front());
  } catch (const std::exception& e) {
    ltv::sys::printToConsole(e.what());
    return std::nullopt;
  }
}

bool Store::isServerVersionAtLeast(const std::string& required) {
  const auto config = serverConfig();
  // An unknown server version gives false even when required is empty.
  if (!config || config->version.empty()) return false;
  if (required.empty()) return true;
  const auto server = versionNumbers(config->version);
  const auto wanted = versionNumbers(required);
  for (std::size_t i = 0; i < std::max(server.size(), wanted.size()); ++i) {
    const std::int64_t have = i < server.size() ? server[i] : 0;
    const std::int64_t need = i < wanted.size() ? wanted[i] : 0;
    if (have != need) return have > need;
  }
  return true;
}
