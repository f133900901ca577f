#pragma once

// The keychain on the Secret Service lives in a module (libsecret brings GLib and GIO along),
// loaded when the keychain is first used.

#include <memory>
#include <string>

#include "platform/system/Keychain.hpp"

namespace ltv::sys {

struct SecretServiceModule {
  static constexpr const char* name = "ltv_secret_service";
  static constexpr const char* entries = "ltv_secret_service_entries";

  // None, with the reason in `unavailable`, when the session bus offers no Secret Service that
  // can keep items.
  std::shared_ptr<Keychain> (*connect)(std::string& unavailable);
};

}  // namespace ltv::sys
