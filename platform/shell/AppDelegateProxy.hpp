#pragma once

// Where the application delegate hands opened URLs and user activities. Handlers registered
// here decide; with none, the proxy answers false.

#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/Mutex.hpp"
#include "platform/foundation/Json.hpp"

namespace ltv::shell {

struct UserActivity {
  std::string activityType = {};
  std::string webpageURL = {};
  Json userInfo = {};
};

class AppDelegateProxy {
 public:
  using RestorationHandler = std::function<void(const std::vector<std::string>* restoringObjects)>;
  using UrlHandler = std::function<bool(const std::string& url, const Json& options)>;
  using ActivityHandler = std::function<bool(const UserActivity&, const RestorationHandler&)>;

  static AppDelegateProxy& shared();

  bool openURL(const std::string& url, const Json& options);
  bool continueUserActivity(const UserActivity& activity, const RestorationHandler& restorationHandler);

  void setUrlHandler(UrlHandler handler);
  void setActivityHandler(ActivityHandler handler);

 private:
  dispatch::Mutex mutex_;
  UrlHandler urlHandler_ LTV_GUARDED_BY(mutex_);
  ActivityHandler activityHandler_ LTV_GUARDED_BY(mutex_);
};

}  // namespace ltv::shell
