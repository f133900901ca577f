/*
 * Keeps one process-wide URL handler and one activity handler, each replaceable at any time under
 * a mutex; openURL and continueUserActivity forward to whichever is set, or answer false when none
 * is.
 */
#include "platform/shell/AppDelegateProxy.hpp"

#include <utility>

namespace ltv::shell {

AppDelegateProxy& AppDelegateProxy::shared() {
  static AppDelegateProxy proxy;
  return proxy;
}

// Handlers run outside the lock: one may register another handler or open a URL itself.
bool AppDelegateProxy::openURL(const std::string& url, const Json& options) {
  UrlHandler handler;
  {
    dispatch::Lock lock(mutex_);
    // A copy, so a handler replaced meanwhile stays alive until this call returns.
    handler = urlHandler_;
  }
  return handler ? handler(url, options) : false;
}

bool AppDelegateProxy::continueUserActivity(const UserActivity& activity,
                                            const RestorationHandler& restorationHandler) {
  ActivityHandler handler;
  {
    dispatch::Lock lock(mutex_);
    handler = activityHandler_;
  }
  return handler ? handler(activity, restorationHandler) : false;
}

void AppDelegateProxy::setUrlHandler(UrlHandler handler) {
  dispatch::Lock lock(mutex_);
  urlHandler_ = std::move(handler);
}

void AppDelegateProxy::setActivityHandler(ActivityHandler handler) {
  dispatch::Lock lock(mutex_);
  activityHandler_ = std::move(handler);
}

}  // namespace ltv::shell
