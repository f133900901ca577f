// Fire-and-forget tasks, each on a thread of its own, and the program's wait for them at its end.

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "platform/dispatch/Internal.hpp"
#include "platform/dispatch/Mutex.hpp"
#include "platform/dispatch/Queues.hpp"

namespace ltv::dispatch {

namespace {

struct DetachedTasks {
  Mutex mutex;
  std::condition_variable finished;
  std::size_t running LTV_GUARDED_BY(mutex) = 0;
  std::map<std::thread::id, std::thread> threads LTV_GUARDED_BY(mutex);  // not joined yet
  std::vector<std::thread::id> ended LTV_GUARDED_BY(mutex);              // past their thread-local objects' end
};

DetachedTasks& detachedTasks() {
  static DetachedTasks* tasks = new DetachedTasks;  // tasks may still finish during the process's end
  return *tasks;
}

// The thread's first thread-local object, so its last to go: a task counts as running until what
// it left in thread-local storage (a store connection, say) is closed, which would otherwise run
// on into the process's teardown.
struct EndOfDetachedThread {
  ~EndOfDetachedThread() {
    auto& tasks = detachedTasks();
    Lock lock(tasks.mutex);
    tasks.ended.push_back(std::this_thread::get_id());
    if (--tasks.running == 0) tasks.finished.notify_all();
  }
};

// Joins the threads that have ended, outside the lock; each is past its own code already.
void joinEnded(DetachedTasks& tasks) LTV_REQUIRES(tasks.mutex) {
  std::vector<std::thread> ended;
  for (const auto& id : tasks.ended) {
    auto node = tasks.threads.extract(id);
    if (!node.empty()) ended.push_back(std::move(node.mapped()));
  }
  tasks.ended.clear();
  tasks.mutex.unlock();
  for (auto& thread : ended) thread.join();
  tasks.mutex.lock();
}

}  // namespace

void detachTask(Task task) {
  auto& tasks = detachedTasks();
  Lock lock(tasks.mutex);
  joinEnded(tasks);
  ++tasks.running;
  // Under the lock: the thread's end waits for its handle to be kept.
  std::thread thread([task = std::move(task)]() mutable {
    thread_local EndOfDetachedThread end;
    (void)end;
    detail::runReporting("a detached task", task);
    task = nullptr;
  });
  const auto id = thread.get_id();
  tasks.threads.emplace(id, std::move(thread));
}

bool waitForDetachedTasks(Duration timeout) {
  auto& tasks = detachedTasks();
  Lock lock(tasks.mutex);
  if (!tasks.finished.wait_for(lock.native(), timeout, [&]() LTV_REQUIRES(tasks.mutex) { return tasks.running == 0; }))
    return false;
  joinEnded(tasks);
  return true;
}

}  // namespace ltv::dispatch
