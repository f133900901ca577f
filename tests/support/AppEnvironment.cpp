#include "tests/support/AppEnvironment.hpp"

#include "App/App/AppDelegate.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/KeychainFileStore.hpp"
#include "tests/support/PrivateKeyring.hpp"

namespace ltv::test {

AppEnvironment::AppEnvironment() {
  sys::setDataDirectory(dir_.path());
  store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
  // Tests keep their tokens in the data folder, never in the desktop's keyring; a run on a private
  // keyring leaves the choice to the process.
  if (privateKeyring() == PrivateKeyring::none) sys::installKeychain(std::make_shared<sys::KeychainFileStore>());
}

AppEnvironment::~AppEnvironment() {
  store::Store::closeIdleConnections();
  sys::installKeychain(nullptr);
}

}  // namespace ltv::test
