#include "App/App/MyViewController.hpp"

#include <memory>
#include <vector>

#include "App/App/plugins/LtvAudioPlayer.hpp"
#include "App/App/plugins/LtvDatabase.hpp"
#include "App/App/plugins/LtvDownloader.hpp"
#include "App/App/plugins/LtvFileSystem.hpp"
#include "App/App/plugins/LtvLogger.hpp"

namespace {

using PluginFactory = std::function<std::unique_ptr<ltv::shell::Plugin>()>;

template <class P>
PluginFactory make() {
  return [] { return std::make_unique<P>(); };
}

// The web application expects them in this order: the database, the audio player, the
// downloader, the file system and the logger.
const std::vector<PluginFactory>& pluginClasses() {
  static const std::vector<PluginFactory> classes{make<LtvDatabase>(), make<LtvAudioPlayer>(), make<LtvDownloader>(),
                                                  make<LtvFileSystem>(), make<LtvLogger>()};
  return classes;
}

}  // namespace

MyViewController::MyViewController(std::function<ltv::shell::Bridge*()> bridge) : bridge_(std::move(bridge)) {}

void MyViewController::bridgeDidLoad() {
  for (const auto& makePlugin : pluginClasses()) {
    // The bridge is read anew for each: without one, that plug-in is skipped.
    if (auto* bridge = bridge_()) bridge->registerPluginInstance(makePlugin());
  }
}
