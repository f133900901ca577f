#include "platform/media/gstreamer/GStreamerPlayerModule.hpp"
#include "platform/modules/OnDemandModule.hpp"

namespace ltv::media {

QueuePlayerFactory gstreamerPlayerFactoryOnDemand() {
  return [] {
    const auto& module = modules::entryTable<GStreamerPlayerModule>(GStreamerPlayerModule::name,
                                                                    GStreamerPlayerModule::entries);
    return module.makeQueuePlayer(module.settingsFromEnvironment());
  };
}

}  // namespace ltv::media
