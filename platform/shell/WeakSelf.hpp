#pragma once

// What callbacks that may outlive a plug-in hold: the plug-in, until it goes. Its end waits for a
// use under way, and no use starts after it. Recursive: a use may come back inside another on the
// same thread (a server answer that arrives at once, inside the work that asked for it).

#include <memory>
#include <mutex>

namespace ltv::shell {

template <class Owner>
class WeakSelf {
  struct Life {
    explicit Life(Owner* o) : owner(o) {}
    std::recursive_mutex mutex;
    Owner* owner;
  };

 public:
  // What a callback keeps.
  class Ref {
   public:
    // Runs `use` on the plug-in unless it is gone; the plug-in stays until `use` returns.
    template <class Use>
    void with(Use&& use) const {
      const auto life = life_.lock();
      if (!life) return;
      std::lock_guard lock(life->mutex);
      if (life->owner) use(*life->owner);
    }

   private:
    friend WeakSelf;
    explicit Ref(std::weak_ptr<Life> life) : life_(std::move(life)) {}
    std::weak_ptr<Life> life_;
  };

  explicit WeakSelf(Owner* owner) : life_(std::make_shared<Life>(owner)) {}
  ~WeakSelf() { end(); }
  WeakSelf(const WeakSelf&) = delete;
  WeakSelf& operator=(const WeakSelf&) = delete;

  Ref ref() const { return Ref(life_); }
  // The first thing the plug-in's destructor does, so that no use meets it half destroyed.
  void end() {
    std::lock_guard lock(life_->mutex);
    life_->owner = nullptr;
  }

 private:
  std::shared_ptr<Life> life_;
};

}  // namespace ltv::shell
