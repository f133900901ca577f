// The entry point of the desktop media module.

#include "platform/media/DesktopMedia.hpp"
#include "platform/media/DesktopMediaModule.hpp"

namespace {

// Builds the desktop media inside the module, so its construction stays there. The caller holds
// the result through the shared pointer.
std::shared_ptr<ltv::media::DesktopMedia> start(const ltv::media::MediaServices& services,
                                                ltv::dispatch::Executor& mainQueue) {
  return std::make_shared<ltv::media::DesktopMedia>(services, mainQueue);
}

}  // namespace

// C linkage keeps the symbol unmangled, so it can be found by the name in
// DesktopMediaModule::entries. The table is a function-local static.
extern "C" const ltv::media::DesktopMediaModule* ltv_desktop_media_entries() {
  static const ltv::media::DesktopMediaModule entries{.start = &start};
  return &entries;
}
