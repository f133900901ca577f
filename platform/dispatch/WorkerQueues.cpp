// The serial, concurrent and operation queues: each a face of one worker pool.

#include "platform/dispatch/Queues.hpp"
#include "platform/dispatch/WorkerPool.hpp"

namespace ltv::dispatch {

// ---- SerialQueue ----

struct SerialQueue::State {
  std::shared_ptr<detail::Pool> pool;
};

SerialQueue::SerialQueue(std::string label)
    : state_(std::make_unique<State>(State{detail::Pool::start(std::move(label), 1)})) {}
// From a task of this queue, shutdown detaches the worker instead of joining, and the worker's own
// reference keeps the pool alive.
SerialQueue::~SerialQueue() { state_->pool->shutdown(); }
void SerialQueue::async(Task task) { state_->pool->push(std::move(task), false); }
void SerialQueue::asyncRunningHereIfIdle(Task task) {
  // The queue may be destroyed while the task ends here: the pool stays until the caller leaves it.
  const auto pool = state_->pool;
  // runHereIfIdle takes the task by reference and leaves it intact when it refuses (work queued or
  // running, or called from this queue's task), so it can still be pushed.
  if (!pool->runHereIfIdle(task)) pool->push(std::move(task), false);
}
// runSync takes the task by reference; from this queue's own task it runs inline.
void SerialQueue::sync(Task task) { state_->pool->runSync(task, false); }
void SerialQueue::asyncAfter(Duration delay, Task task) { state_->pool->pushAfter(delay, std::move(task)); }
const std::string& SerialQueue::label() const { return state_->pool->label(); }
bool SerialQueue::isCurrent() const { return state_->pool->isCurrent(); }

// ---- ConcurrentQueue ----

struct ConcurrentQueue::State {
  std::shared_ptr<detail::Pool> pool;
};

ConcurrentQueue::ConcurrentQueue(std::string label, std::size_t threads)
    : state_(std::make_unique<State>(State{detail::Pool::start(std::move(label), threads)})) {}
ConcurrentQueue::~ConcurrentQueue() { state_->pool->shutdown(); }
void ConcurrentQueue::async(Task task) { state_->pool->push(std::move(task), false); }
void ConcurrentQueue::sync(Task task) { state_->pool->runSync(task, false); }
// Barrier jobs wait in the same list as reads, so they keep their place in the order.
void ConcurrentQueue::asyncBarrier(Task task) { state_->pool->push(std::move(task), true); }
void ConcurrentQueue::syncBarrier(Task task) { state_->pool->runSync(task, true); }
bool ConcurrentQueue::isCurrent() const { return state_->pool->isCurrent(); }

// ---- OperationQueue ----

struct OperationQueue::State {
  std::shared_ptr<detail::Pool> pool;
};

OperationQueue::OperationQueue(std::string label, std::size_t maxConcurrentOperations)
    : state_(std::make_unique<State>(State{detail::Pool::start(std::move(label), maxConcurrentOperations)})) {}
OperationQueue::~OperationQueue() { state_->pool->shutdown(); }
void OperationQueue::async(Task task) { state_->pool->push(std::move(task), false); }
void OperationQueue::sync(Task task) { state_->pool->runSync(task, false); }
void OperationQueue::asyncAfter(Duration delay, Task task) { state_->pool->pushAfter(delay, std::move(task)); }
// A caller inside an operation of this queue gets std::logic_error from waitIdle.
void OperationQueue::waitUntilAllOperationsAreFinished() { state_->pool->waitIdle(); }
bool OperationQueue::isCurrent() const { return state_->pool->isCurrent(); }

}  // namespace ltv::dispatch
