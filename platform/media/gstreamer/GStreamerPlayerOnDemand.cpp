/*
 * Builds a factory whose every call fetches the module's entry table, takes its settings from the
 * environment and makes a queue player using the captured audio session.
 */
#include "platform/media/gstreamer/GStreamerPlayerModule.hpp"
#include "platform/modules/OnDemandModule.hpp"

namespace ltv::media {

QueuePlayerFactory gstreamerPlayerFactoryOnDemand(std::shared_ptr<AudioSession> audioSession) {
  return [audioSession = std::move(audioSession)] {
    const auto& module =
        modules::entryTable<GStreamerPlayerModule>(GStreamerPlayerModule::name, GStreamerPlayerModule::entries);
    auto settings = module.settingsFromEnvironment();
    // Set after the environment is read, so this session is the one the player gets.
    settings.audioSession = audioSession;
    return module.makeQueuePlayer(std::move(settings));
  };
}

}  // namespace ltv::media
