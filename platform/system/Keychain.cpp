/*
 * Chooses the keychain backend once per process: the Secret Service when its on-demand module
 * loads and connects, otherwise the file store, and logs which one and why. While a replacement is
 * installed, it is returned instead of that choice.
 */
#include "platform/system/Keychain.hpp"

#include "platform/dispatch/Mutex.hpp"
#include "platform/modules/OnDemandModule.hpp"
#include "platform/system/ApplicationServices.hpp"
#include "platform/system/KeychainFileStore.hpp"
#include "platform/system/SecretServiceModule.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::sys {
namespace {

dispatch::Mutex mutex;
std::shared_ptr<Keychain> installed LTV_GUARDED_BY(mutex);

std::shared_ptr<Keychain> choose() {
  const UnifiedLog log(bundleIdentifier().value_or("LTV"), "Keychain");
  // connect overwrites this text with its own reason; when the module fails to load, this text
  // stays.
  std::string unavailable = "no Secret Service on the session bus";
  try {
    const auto& secretService =
        modules::entryTable<SecretServiceModule>(SecretServiceModule::name, SecretServiceModule::entries);
    if (auto service = secretService.connect(unavailable)) {
      log.write(LogLevel::Default, "Keychain: using the Secret Service of the session bus", false);
      return service;
    }
  } catch (const modules::ModuleError& e) {
    log.write(LogLevel::Error, std::string("Keychain: ") + e.what(), false);
  }
  log.write(LogLevel::Default, "Keychain: " + unavailable + "; using the file store", false);
  return std::make_shared<KeychainFileStore>();
}

}  // namespace

std::shared_ptr<Keychain> keychain() {
  dispatch::Lock lock(mutex);
  if (installed) return installed;
  // As a function-local static, choose() runs once, while the mutex is held, on the first call
  // that finds nothing installed.
  static const std::shared_ptr<Keychain> chosen = choose();
  return chosen;
}

void installKeychain(std::shared_ptr<Keychain> replacement) {
  dispatch::Lock lock(mutex);
  installed = std::move(replacement);
}

}  // namespace ltv::sys
