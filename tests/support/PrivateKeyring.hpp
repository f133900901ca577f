#pragma once

// The keyring of a run under tests/support/with-secret-service.sh, as its environment tells.

#include <cstdlib>
#include <string_view>

namespace ltv::test {

enum class PrivateKeyring { none, withDefaultCollection, withoutDefaultCollection, lockedDefaultCollection };

inline PrivateKeyring privateKeyring() {
  const char* keyring = std::getenv("LTV_PRIVATE_KEYRING");
  if (!keyring) return PrivateKeyring::none;
  const std::string_view name = keyring;
  if (name == "without-default-collection") return PrivateKeyring::withoutDefaultCollection;
  if (name == "locked-default-collection") return PrivateKeyring::lockedDefaultCollection;
  return PrivateKeyring::withDefaultCollection;
}

}  // namespace ltv::test
