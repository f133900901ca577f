#pragma once

// The keychain on the Secret Service lives in a module (libsecret brings GLib and GIO along),
// loaded when the keychain is first used.

#include <memory>

#include "platform/system/Keychain.hpp"

namespace ltv::sys {

struct SecretServiceModule {
  static constexpr const char* name = "ltv_secret_service";
  static constexpr const char* entries = "ltv_secret_service_entries";

  // None when the session bus offers no Secret Service that answers in time.
  std::shared_ptr<Keychain> (*connect)();
};

}  // namespace ltv::sys
