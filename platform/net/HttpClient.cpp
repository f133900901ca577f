#include "platform/net/HttpClient.hpp"

#include <mutex>

#include "platform/net/HttpClientEngine.hpp"

namespace ltv::net {

HttpClient::HttpClient(TransferLimits limits) : engine_(std::make_unique<Engine>(limits)) {}

HttpClient::~HttpClient() {
  // From a completion the worker runs itself, the worker cannot wait for its own end.
  if (engine_->isWorker())
    dispatch::detachTask([engine = std::shared_ptr<Engine>(std::move(engine_))]() mutable { engine.reset(); });
}

void HttpClient::send(HttpRequest request, dispatch::Executor& queue, Completion completion) {
  auto transfer = std::make_unique<Engine::Transfer>();
  transfer->request = std::move(request);
  transfer->queue = &queue;
  transfer->completion = std::move(completion);
  engine_->submit(std::move(transfer));
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<HttpClient>& sharedSlot() {
  static auto* slot = new std::shared_ptr<HttpClient>();  // never destroyed: requests may outlive main
  return *slot;
}
}  // namespace

std::shared_ptr<HttpClient> HttpClient::shared() {
  std::lock_guard lock(sharedMutex);
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<HttpClient>();
  return slot;
}

void HttpClient::install(std::shared_ptr<HttpClient> client) {
  std::shared_ptr<HttpClient> previous;
  {
    std::lock_guard lock(sharedMutex);
    previous = std::exchange(sharedSlot(), std::move(client));
  }
  // The replaced client cancels its requests outside the lock.
}

}  // namespace ltv::net
