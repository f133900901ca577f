// The entry point of the Secret Service module.

#include "platform/system/KeychainSecretService.hpp"
#include "platform/system/SecretServiceModule.hpp"

// Its unmangled name matches SecretServiceModule::entries; the table is built on the first call,
// and connect passes the reason's out-parameter straight on.
extern "C" const ltv::sys::SecretServiceModule* ltv_secret_service_entries() {
  static const ltv::sys::SecretServiceModule entries{
      .connect = [](std::string& unavailable) -> std::shared_ptr<ltv::sys::Keychain> {
        return ltv::sys::KeychainSecretService::connect(unavailable);
      }};
  return &entries;
}
