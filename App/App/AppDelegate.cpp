/*
 * Holds the process-wide application delegate. On launch it installs the store's default
 * configuration, whose migration patches stored objects by walking a fixed table of steps. The
 * lifecycle hooks log a line or do nothing. URL and user-activity calls are passed to the shell's
 * proxy. The window and the background completion handler are read and written under one mutex.
 */
#include "App/App/AppDelegate.hpp"

#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/StoreSchema.hpp"
#include "platform/system/FileLocations.hpp"

using ltv::Json;
using ltv::store::Migration;

namespace {

// One step of the schema migration: it runs for files older than `below`.
struct MigrationStep {
  // A file whose old schema version is below this value gets the step. Old version 5 skips the
  // step with `below` 5 and runs 6, 15, 16, 17, 18 and 20.
  std::uint64_t below;
  // Appended to the logged "schema version was N" line. The first step's is empty, so only the
  // bare version is logged.
  const char* suffix;
  const char* type;
  // The counter starts at 1 for each step and grows by one per enumerated object. Only the
  // reindexing step reads it, so the n-th server config gets index n.
  std::function<void(Json& object, std::int64_t& counter)> apply;
};

const std::vector<MigrationStep>& migrationSteps() {
  // Captures the field name and a copy of the default by value, so each step's lambda owns its own
  // value.
  auto set = [](const char* name, Json value) {
    return [name, value](Json& object, std::int64_t&) { object[name] = value; };
  };
  // The table is built once and in ascending `below` order, which is the order `migrate` applies
  // the steps in.
  static const std::vector<MigrationStep> steps{
      {1, "", "DeviceSettings", set("enableAltView", false)},
      {4, "... Reindexing server configs", "ServerConnectionConfig",
       [](Json& object, std::int64_t& counter) { object["index"] = counter; }},
      {5, "... Adding lockOrientation setting", "DeviceSettings", set("lockOrientation", "NONE")},
      {6, "... Adding hapticFeedback setting", "DeviceSettings", set("hapticFeedback", "LIGHT")},
      {15, "... Adding languageCode setting", "DeviceSettings", set("languageCode", "en-us")},
      {16, "... Adding chapterTrack setting", "PlayerSettings", set("chapterTrack", false)},
      {17, "... Adding downloadUsingCellular and streamingUsingCellular settings", "DeviceSettings",
       [](Json& object, std::int64_t&) {
         object["downloadUsingCellular"] = "ALWAYS";
         object["streamingUsingCellular"] = "ALWAYS";
       }},
      {18, "... Adding disableSleepTimerFadeOut settings", "DeviceSettings", set("disableSleepTimerFadeOut", false)},
      {20, "... Adding version to ServerConnectionConfigs", "ServerConnectionConfig", set("version", "")},
  };
  return steps;
}

// For an old version of 0, every step runs in table order. For 19, only the version-field step
// runs. Each step enumerates all objects of its type.
void migrate(Migration& migration, std::uint64_t oldSchemaVersion) {
  for (const auto& step : migrationSteps()) {
    if (oldSchemaVersion >= step.below) continue;
    logInfo("ObjectStore schema version was " + std::to_string(oldSchemaVersion) + step.suffix);
    // Reset for each step, so indexes never carry over from one type or step to the next.
    std::int64_t counter = 1;
    migration.enumerateObjects(step.type, [&](const Json&, Json& object) {
      step.apply(object, counter);
      ++counter;
    });
  }
}

}  // namespace

AppDelegate& AppDelegate::shared() {
  static AppDelegate delegate;
  return delegate;
}

ltv::store::Configuration AppDelegate::makeStoreConfiguration() {
  // The data directory is read at each call, so a directory set before launch is the one used.
  return {ltv::sys::dataDirectory() / "default.store", kSchemaVersion, migrate, storeTables};
}

bool AppDelegate::didFinishLaunchingWithOptions(const Json&) {
  // Installed before any store is opened, so later opens pick up this path, version and migration.
  ltv::store::Configuration::setDefaultConfiguration(makeStoreConfiguration());
  return true;
}

void AppDelegate::applicationWillResignActive() {}

void AppDelegate::applicationDidEnterBackground() { logInfo("Lyretomevault is now in the background"); }

void AppDelegate::applicationWillEnterForeground() { logInfo("Lyretomevault is now in the foreground"); }

void AppDelegate::applicationDidBecomeActive() { logInfo("Lyretomevault is now active"); }

void AppDelegate::applicationWillTerminate() { logInfo("Lyretomevault is terminating"); }

bool AppDelegate::openURL(const std::string& url, const Json& options) {
  return ltv::shell::AppDelegateProxy::shared().openURL(url, options);
}

bool AppDelegate::continueUserActivity(const ltv::shell::UserActivity& activity,
                                       const ltv::shell::AppDelegateProxy::RestorationHandler& restorationHandler) {
  return ltv::shell::AppDelegateProxy::shared().continueUserActivity(activity, restorationHandler);
}

void AppDelegate::handleEventsForBackgroundURLSession(const std::string&, std::function<void()> completionHandler) {
  // The identifier is ignored: the newest handler replaces any earlier one.
  std::lock_guard lock(mutex_);
  backgroundCompletionHandler_ = std::move(completionHandler);
}

std::function<void()> AppDelegate::backgroundCompletionHandler() const {
  std::lock_guard lock(mutex_);
  // Returns a copy under the lock, so the caller can invoke it without holding the mutex.
  return backgroundCompletionHandler_;
}

UIWindow& AppDelegate::window() {
  std::lock_guard lock(mutex_);
  // Created lazily at the main screen's size only when `setWindow` has not yet supplied one.
  if (!window_) window_ = UIWindow{kMainScreenWidth, kMainScreenHeight};
  return *window_;
}

void AppDelegate::setWindow(UIWindow window) {
  std::lock_guard lock(mutex_);
  window_ = window;
}
