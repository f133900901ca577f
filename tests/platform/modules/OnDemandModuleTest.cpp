/*
 * Loads optional parts of the program on demand and checks each one: a GStreamer player module
 * playing a real file, a system library's functions, the desktop media module on a private session
 * bus, the system bus module's network path and the secret service module with no session bus.
 * Missing modules, symbols and libraries must come out as ModuleError naming what was looked for.
 * The tests change process state (environment variables, a fake audio sink, a private bus), and
 * only the secret service test restores what it changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/DesktopMediaModule.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/PlayerItem.hpp"
#include "platform/media/gstreamer/GStreamerPlayerModule.hpp"
#include "platform/modules/OnDemandModule.hpp"
#include "platform/system/SecretServiceModule.hpp"
#include "platform/system/SystemBusModule.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::modules {
namespace {

TEST(OnDemandModuleTest, AMissingModuleOrSymbolIsAClearError) {
  try {
    exportedSymbol("ltv_no_such_module", "entries");
    FAIL() << "loaded a module that does not exist";
  } catch (const ModuleError& e) {
    // The message must carry the full path the loader tried, moduleDirectory() followed by
    // lib<name>.so, not just the module's name.
    EXPECT_NE(std::string(e.what()).find(moduleDirectory() + "/libltv_no_such_module.so"), std::string::npos)
        << e.what();
  }
  // A module that exists but lacks the asked symbol fails the same way, with ModuleError rather
  // than a null result.
  EXPECT_THROW(exportedSymbol(media::GStreamerPlayerModule::name, "ltv_no_such_entries"), ModuleError);
}

// Loaded with every symbol bound at once, so a module that needs more of the layers than its host
// carries fails here rather than in the middle of playing.
TEST(OnDemandModuleTest, ThePlayerModulePlaysAFileToItsEnd) {
  test::TempDir dir;
  const std::string file = (dir / "tone.mp3").string();
  // sox writes a 0.3-second stereo sine tone; without it there is nothing to play, hence ASSERT
  // rather than EXPECT.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 " + file + " synth 0.3 sine 440 >/dev/null 2>&1").c_str()), 0);
  ::setenv("LTV_AUDIO_SINK", "fake", 1);
  std::promise<void> ended;  // outlives the player, whose thread calls the observer
  bool started = false;
  auto player = media::gstreamerPlayerFactoryOnDemand(nullptr)();
  auto item = std::make_shared<media::PlayerItem>(media::UrlAsset{"file://" + file, {}});
  // The observer first sees a non-null item and later a null one; only a null after a start
  // fulfils the promise, so a null reported before playback cannot end the wait early.
  auto observation = player->observeCurrentItem([&](const std::shared_ptr<media::PlayerItem>& current) {
    if (current) started = true;
    else if (started) ended.set_value();
  });
  player->insert(item, nullptr);
  player->play();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // An item that played to its end still reports readyToPlay.
  EXPECT_EQ(item->status(), media::ItemStatus::readyToPlay);
}

TEST(OnDemandModuleTest, ALibraryOfTheSystemIsLoadedForTheFunctionsAsked) {
  using Version = unsigned long (*)();
  // The symbol comes back typed as Version and is called at once; its result must exceed the given
  // threshold.
  EXPECT_GT(libraryFunction<Version>("libcrypto.so.3", "OpenSSL_version_num")(), 0x30000000UL);
  EXPECT_THROW(librarySymbol("libcrypto.so.3", "ltv_no_such_function"), ModuleError);
  try {
    librarySymbol("libltv_no_such_library.so.1", "f");
    FAIL() << "loaded a library that does not exist";
  } catch (const ModuleError& e) {
    // A system library is named as given, not as a path under moduleDirectory(), so the message
    // must carry that name.
    EXPECT_NE(std::string(e.what()).find("libltv_no_such_library.so.1"), std::string::npos) << e.what();
  }
}

// The program starts its desktop media from the module with its first player, on a real session
// bus; a second start changes nothing.
TEST(OnDemandModuleTest, TheDesktopMediaModuleTakesTheMediaPlayerNameUntilItGoes) {
  test::PrivateBus bus;
  dispatch::SerialQueue mainQueue{"main"};
  const std::string name = "org.mpris.MediaPlayer2.lyretomevault";
  {
    media::DesktopMediaOnDemand desktop(mainQueue);
    // Building the on-demand object does not take the bus name; only start does.
    EXPECT_FALSE(bus.hasOwner(name));
    desktop.start(media::mediaServices());
    // The second start must neither fail nor take the name a second time.
    desktop.start(media::mediaServices());
    EXPECT_TRUE(test::eventually([&] { return bus.hasOwner(name); }));
  }
  // Leaving the block destroys desktop, which must give the name back; polled because the bus
  // reports the change later.
  EXPECT_TRUE(test::eventually([&] { return !bus.hasOwner(name); }));
}

// GIO's network monitor, from the module: the path comes at once and to a listener.
TEST(OnDemandModuleTest, TheSystemBusModuleReportsTheNetworkPath) {
  const auto& module = sys::systemBusModule();
  const sys::NetworkPath path = module.networkPath();
  std::promise<sys::NetworkPath> reported;
  // once lets only the first report fulfil the promise; a second set_value on the same promise
  // would throw std::future_error.
  const auto subscription = module.subscribeToNetworkPath([&, once = false](const sys::NetworkPath& p) mutable {
    if (!std::exchange(once, true)) reported.set_value(p);
  });
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), path);
  module.unsubscribeFromNetworkPath(subscription);
}

TEST(OnDemandModuleTest, TheSecretServiceModuleFindsNoServiceWithoutASessionBus) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Both variables are cleared so the module can find no session bus; their values are kept to be
  // put back afterwards.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  const auto& module =
      entryTable<sys::SecretServiceModule>(sys::SecretServiceModule::name, sys::SecretServiceModule::entries);
  std::string unavailable;
  // With no bus, connect answers with nullptr rather than throwing.
  EXPECT_EQ(module.connect(unavailable), nullptr);
  // Only variables that had a value are set again; those that were unset stay unset.
  for (const auto& [name, value] : saved)
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
}

}  // namespace
}  // namespace ltv::modules
