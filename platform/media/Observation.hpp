#pragma once

// A registration of a change observer; the observer is not called again once the handle is
// invalidated or destroyed (a call under way on another thread may still finish).

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ltv::media {

class Observation {
 public:
  Observation() = default;
  explicit Observation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Observation(Observation&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Observation& operator=(Observation&& other) noexcept {
    if (this != &other) {
      invalidate();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  ~Observation() { invalidate(); }

  void invalidate() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool isValid() const { return cancel_ != nullptr; }

 private:
  std::function<void()> cancel_;
};

// The observers of one property. notify() calls them on the calling thread, with no lock held,
// so an observer may invalidate itself or others and call back into its subject.
template <class... Args>
class ObserverList {
 public:
  using Observer = std::function<void(Args...)>;

  Observation add(Observer observer) {
    auto entry = std::make_shared<Entry>(Entry{std::move(observer), true});
    {
      std::lock_guard lock(state_->mutex);
      state_->entries.push_back(entry);
    }
    std::weak_ptr<State> weakState = state_;
    return Observation([weakState, entry] {
      auto state = weakState.lock();
      if (!state) return;
      std::lock_guard lock(state->mutex);
      entry->active = false;
      std::erase(state->entries, entry);
    });
  }

  void notify(Args... args) const {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(state_->mutex);
      entries = state_->entries;
    }
    for (const auto& entry : entries) {
      bool active;
      {
        std::lock_guard lock(state_->mutex);
        active = entry->active;
      }
      if (active) entry->observer(args...);
    }
  }

 private:
  struct Entry {
    Observer observer;
    bool active;
  };
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ltv::media
