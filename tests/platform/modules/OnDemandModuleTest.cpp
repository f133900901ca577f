#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/PlayerItem.hpp"
#include "platform/media/gstreamer/GStreamerPlayerModule.hpp"
#include "platform/modules/OnDemandModule.hpp"
#include "platform/system/SecretServiceModule.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::modules {
namespace {

TEST(OnDemandModuleTest, AMissingModuleOrSymbolIsAClearError) {
  try {
    exportedSymbol("ltv_no_such_module", "entries");
    FAIL() << "loaded a module that does not exist";
  } catch (const ModuleError& e) {
    EXPECT_NE(std::string(e.what()).find(moduleDirectory() + "/libltv_no_such_module.so"), std::string::npos) << e.what();
  }
  EXPECT_THROW(exportedSymbol(media::GStreamerPlayerModule::name, "ltv_no_such_entries"), ModuleError);
}

// Loaded with every symbol bound at once, so a module that needs more of the layers than its host
// carries fails here rather than in the middle of playing.
TEST(OnDemandModuleTest, ThePlayerModulePlaysAFileToItsEnd) {
  test::TempDir dir;
  const std::string file = (dir / "tone.mp3").string();
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 " + file + " synth 0.3 sine 440 >/dev/null 2>&1").c_str()), 0);
  ::setenv("LTV_AUDIO_SINK", "fake", 1);
  auto player = media::gstreamerPlayerFactoryOnDemand(nullptr)();
  auto item = std::make_shared<media::PlayerItem>(media::UrlAsset{"file://" + file, {}});
  std::promise<void> ended;
  bool started = false;
  auto observation = player->observeCurrentItem([&](const std::shared_ptr<media::PlayerItem>& current) {
    if (current) started = true;
    else if (started) ended.set_value();
  });
  player->insert(item, nullptr);
  player->play();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(item->status(), media::ItemStatus::readyToPlay);
}

TEST(OnDemandModuleTest, TheSecretServiceModuleFindsNoServiceWithoutASessionBus) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  const auto& module = entryTable<sys::SecretServiceModule>(sys::SecretServiceModule::name,
                                                            sys::SecretServiceModule::entries);
  std::string unavailable;
  EXPECT_EQ(module.connect(unavailable), nullptr);
  for (const auto& [name, value] : saved)
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
}

}  // namespace
}  // namespace ltv::modules
