#pragma once

// The process-wide notification centre: observers by name; a post delivers synchronously on the
// posting thread, to the observers registered at that moment.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Json.hpp"

namespace ltv::dispatch {

struct Notification {
  std::string name;
  Json userInfo;  // null when none
};

// Thread-safe. No lock is held while an observer runs: an observer may add or remove observers
// (itself included) and post other notifications. An exception thrown by an observer is caught;
// one line goes to standard error and the other observers still get the notification.
class NotificationCenter {
 public:
  using Token = std::uint64_t;  // never 0
  using Observer = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  NotificationCenter();  // a centre of its own (the process uses defaultCenter())
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observers of one name are called in the order they were added.
  Token addObserver(const std::string& name, Observer observer);
  // After it returns, the observer is not called again (a post under way on another thread may
  // still be calling it, unless removeObserver runs inside that call). An unknown token is
  // ignored.
  void removeObserver(Token token);
  // Calls, on the calling thread and before returning, the observers of the name that were
  // registered when the post began and are still registered when their turn comes.
  void post(const std::string& name, const Json& userInfo = nullptr);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ltv::dispatch
