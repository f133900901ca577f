#include "platform/media/DesktopMediaModule.hpp"
#include "platform/modules/OnDemandModule.hpp"

namespace ltv::media {

std::shared_ptr<DesktopMedia> startDesktopMediaOnDemand(const MediaServices& services, dispatch::Executor& mainQueue) {
  const auto& module = modules::entryTable<DesktopMediaModule>(DesktopMediaModule::name, DesktopMediaModule::entries);
  return module.start(services, mainQueue);
}

}  // namespace ltv::media
