#pragma once

// The application delegate: launch, the lifecycle lines, opened URLs and user activities, and the
// hand-off of background-transfer events.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/shell/AppDelegateProxy.hpp"
#include "platform/store/Store.hpp"

// The application's window: nothing draws into it here (the web application has its own), but
// the platform and the delegate keep one of the main screen's size.
struct UIWindow {
  int width = 0;
  int height = 0;
};

class AppDelegate {
 public:
  static constexpr std::uint64_t kSchemaVersion = 20;
  static constexpr int kMainScreenWidth = 1280;
  static constexpr int kMainScreenHeight = 800;

  static AppDelegate& shared();

  // The store's default configuration: its file in the data folder, version 20, the migration.
  static ltv::store::Configuration makeStoreConfiguration();

  bool didFinishLaunchingWithOptions(const ltv::Json& launchOptions);
  void applicationWillResignActive();
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationDidBecomeActive();
  void applicationWillTerminate();
  bool openURL(const std::string& url, const ltv::Json& options);
  bool continueUserActivity(const ltv::shell::UserActivity& activity,
                            const ltv::shell::AppDelegateProxy::RestorationHandler& restorationHandler);
  void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completionHandler);

  // Made on first read when the platform set none.
  UIWindow& window();
  void setWindow(UIWindow window);

  std::function<void()> backgroundCompletionHandler() const;

 private:
  mutable std::mutex mutex_;
  std::optional<UIWindow> window_;
  std::function<void()> backgroundCompletionHandler_;
};
