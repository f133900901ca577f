#include "tests/support/AppEnvironment.hpp"

#include <cstdlib>

#include "App/App/AppDelegate.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/KeychainFileStore.hpp"

namespace ltv::test {

AppEnvironment::AppEnvironment() {
  sys::setDataDirectory(dir_.path());
  store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
  // Tests keep their tokens in the data folder, never in the desktop's keyring; the run under a
  // private Secret Service asks for that one.
  if (!std::getenv("LTV_REQUIRE_SECRET_SERVICE")) sys::installKeychain(std::make_shared<sys::KeychainFileStore>());
}

AppEnvironment::~AppEnvironment() {
  store::Store::closeThreadConnections();
  sys::installKeychain(nullptr);
}

}  // namespace ltv::test
