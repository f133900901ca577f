#include "tests/support/AppEnvironment.hpp"

#include "App/App/AppDelegate.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"

namespace ltv::test {

AppEnvironment::AppEnvironment() {
  sys::setDataDirectory(dir_.path());
  store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
}

AppEnvironment::~AppEnvironment() { store::Store::closeThreadConnections(); }

}  // namespace ltv::test
