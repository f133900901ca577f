/*
 * Keeps observers per notification name under one mutex and delivers posts on the posting thread.
 * addObserver hands out increasing tokens and records each one both in the per-name map and in a
 * token-to-name index, so removeObserver can find an entry from its token alone. post copies the
 * shared registrations under the lock, then calls them with the lock released. The removed flag,
 * set under the lock, lets a post skip an observer removed after its copy was taken.
 */
#include "platform/dispatch/NotificationCenter.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Internal.hpp"
#include "platform/dispatch/Mutex.hpp"

namespace ltv::dispatch {

namespace {

struct Registration {
  explicit Registration(NotificationCenter::Observer o) : observer(std::move(o)) {}
  const NotificationCenter::Observer observer;
  // Set under the lock before the entry leaves the map; post reads it without the lock.
  std::atomic<bool> removed{false};
};

}  // namespace

struct NotificationCenter::State {
  Mutex mutex;
  Token nextToken LTV_GUARDED_BY(mutex) = 1;
  // Per name, the observers by token: tokens grow, so this is the order they were added in.
  std::unordered_map<std::string, std::map<Token, std::shared_ptr<Registration>>> byName LTV_GUARDED_BY(mutex);
  // Each token's name, so removal needs only the token.
  std::unordered_map<Token, std::string> nameOf LTV_GUARDED_BY(mutex);
};

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: detached threads may still post while the process exits.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer) {
  auto registration = std::make_shared<Registration>(std::move(observer));
  Lock guard(state_->mutex);
  const Token token = state_->nextToken++;
  state_->byName[name].emplace(token, std::move(registration));
  state_->nameOf.emplace(token, name);
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  // Declared before the guard, so it is destroyed after the lock is released: a last reference
  // frees the observer and its captures with no lock held.
  std::shared_ptr<Registration> removed;  // released after the lock
  Lock guard(state_->mutex);
  const auto name = state_->nameOf.find(token);
  if (name == state_->nameOf.end()) return;
  const auto observers = state_->byName.find(name->second);
  if (observers != state_->byName.end()) {
    const auto entry = observers->second.find(token);
    if (entry != observers->second.end()) {
      removed = std::move(entry->second);
      removed->removed.store(true);
      observers->second.erase(entry);
    }
    // A name with no observers left is dropped, so a post of it returns at once.
    if (observers->second.empty()) state_->byName.erase(observers);
  }
  state_->nameOf.erase(name);
}

void NotificationCenter::post(const std::string& name, const Json& userInfo) {
  std::vector<std::shared_ptr<Registration>> snapshot;
  {
    Lock guard(state_->mutex);
    const auto observers = state_->byName.find(name);
    if (observers == state_->byName.end()) return;
    snapshot.reserve(observers->second.size());
    // Copies the pointers, so the lock can be let go before any observer runs.
    for (const auto& [token, registration] : observers->second) snapshot.push_back(registration);
  }
  const Notification notification{name, userInfo};
  const std::string where = "an observer of " + name;
  for (const auto& registration : snapshot) {
    // If observer A removes B during this post, B is still in the copy but its flag is set, so it
    // is skipped.
    if (registration->removed.load()) continue;
    detail::runReporting(where, [&] { registration->observer(notification); });
  }
}

}  // namespace ltv::dispatch
