/*
 * Loads the desktop media module on the first call to start and keeps what it starts alive until
 * destruction. The started flag is set before loading, so a failed load is logged once and never
 * retried.
 */
#include "platform/media/DesktopMediaModule.hpp"
#include "platform/modules/OnDemandModule.hpp"
#include "platform/system/ApplicationServices.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::media {

DesktopMediaOnDemand::DesktopMediaOnDemand(dispatch::Executor& mainQueue) : mainQueue_(mainQueue) {}

DesktopMediaOnDemand::~DesktopMediaOnDemand() = default;

void DesktopMediaOnDemand::start(const MediaServices& services) {
  std::lock_guard lock(mutex_);
  // exchange under the lock lets only the first caller go on, even if the load below fails.
  if (std::exchange(started_, true)) return;
  try {
    const auto& module = modules::entryTable<DesktopMediaModule>(DesktopMediaModule::name, DesktopMediaModule::entries);
    media_ = module.start(services, mainQueue_);
  } catch (const modules::ModuleError& e) {
    // media_ stays null, so nothing of the desktop runs.
    sys::UnifiedLog(sys::bundleIdentifier().value_or("LTV"), "MediaControls")
        .write(sys::LogLevel::Error,
               std::string("Desktop media: ") + e.what() + "; the desktop does not see the player", false);
  }
}

}  // namespace ltv::media
