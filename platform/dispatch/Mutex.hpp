#pragma once

// The standard mutexes and their lock as clang's thread-safety analysis knows them: the same
// types underneath, annotated (the standard library's carry no annotations).

#include <mutex>

#include "platform/dispatch/ThreadSafety.hpp"

namespace ltv::dispatch {

template <class Native>
class LTV_CAPABILITY("mutex") BasicMutex {
 public:
  using native_type = Native;
  void lock() LTV_ACQUIRE() { native_.lock(); }
  void unlock() LTV_RELEASE() { native_.unlock(); }
  Native& native() { return native_; }

 private:
  Native native_;
};

using Mutex = BasicMutex<std::mutex>;

// A std::unique_lock of the mutex, held from construction to destruction unless let go between.
template <class M>
class LTV_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& mutex) LTV_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~Lock() LTV_RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() LTV_ACQUIRE() { lock_.lock(); }
  void unlock() LTV_RELEASE() { lock_.unlock(); }
  // For a condition variable or the clock's waits, which let the mutex go while they wait and
  // hold it again when they return.
  std::unique_lock<typename M::native_type>& native() { return lock_; }

 private:
  std::unique_lock<typename M::native_type> lock_;
};

template <class M>
Lock(M&) -> Lock<M>;

}  // namespace ltv::dispatch
