#include "platform/net/HttpClientEngine.hpp"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/net/CurlSetup.hpp"

namespace ltv::net {

HttpClient::Engine::Engine(TransferLimits l)
    : limits(l),
      readBehind(std::min<Clock::duration>(kReadBehind, l.stall / 4)),
      wakeEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      standInAlarm(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!wakeEvent || !timer || !standInAlarm) throw std::runtime_error("could not make the HTTP client's event sources");
  initialiseCurlOnce();
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // By default the library keeps four connections per transfer still running, so the last
  // transfers of a burst, ending one by one, would close the connections the next burst reuses.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kKeptForTheNextBurst));
  mainLoopWatch.emplace([this](int fd, std::uint32_t events) { onMainLoopEvent(fd, events); });
  worker = std::thread([this] { run(); });
}

HttpClient::Engine::~Engine() {
  {
    std::lock_guard lock(handOverMutex);
    closed = true;
  }
  {
    std::lock_guard lock(mutex);
    stopping = true;
    setStandInAlarm(Clock::duration(1));
  }
  wake();
  worker.join();
  if (standIn.joinable()) standIn.join();
  curl_multi_cleanup(multi);
  mainLoopWatch.reset();
  for (CURL* easy : spareHandles) curl_easy_cleanup(easy);
}

bool HttpClient::Engine::isWorker() {
  std::lock_guard lock(mutex);
  return std::this_thread::get_id() == workerThread;
}

void HttpClient::Engine::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeEvent.get(), &one, sizeof one);
}

void HttpClient::Engine::submit(std::unique_ptr<Transfer> transfer) {
  // A file is read whole by the library at its start: that stays on the worker.
  if (isHttpUrl(transfer->request.url)) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock() && !stopping && running.empty()) {
      startHandedOver();  // the ones sent before this one go first
      start(std::move(transfer));
      drive();
      deliver(lock);
      return;
    }
  }
  bool workerToWake = false;  // one wake-up serves every request handed over until it takes them
  {
    std::lock_guard lock(handOverMutex);
    if (!closed) {
      workerToWake = handedOver.empty();
      handedOver.push_back(std::move(transfer));
      transfer = nullptr;
    }
  }
  if (transfer) {
    auto done = std::move(transfer->completion);
    Delivery{transfer->queue, std::move(done), {std::nullopt, TransportError{CURLE_ABORTED_BY_CALLBACK, "cancelled"}}}
        .post();
  } else if (workerToWake) {
    wake();
  }
}

void HttpClient::Engine::run() {
  std::vector<pollfd> polled;
  {
    std::lock_guard lock(mutex);
    workerThread = std::this_thread::get_id();
    listPolled(polled);
  }
  for (;;) {
    pollAll(polled);
    std::unique_lock lock(mutex);
    if (stopping) {
      cancelAll();
      deliver(lock);
      return;
    }
    serve(polled);
    if (deliverHere(lock)) {
      std::lock_guard relock(mutex);
      listPolled(polled);  // the sockets may have changed while it was away
    }
  }
}

void HttpClient::Engine::pollAll(std::vector<pollfd>& polled) {
  if (::poll(polled.data(), polled.size(), -1) < 0)
    for (auto& entry : polled) entry.revents = 0;  // interrupted: nothing found
}

// Lock held: one round of driving the handle for what the poll found.
void HttpClient::Engine::serve(std::vector<pollfd>& polled, bool byTheStandIn) {
  for (const auto& entry : polled) {
    if (entry.revents == 0) continue;
    if (entry.fd == wakeEvent.get() || entry.fd == timer.get() || entry.fd == standInAlarm.get()) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto read = ::read(entry.fd, &expirations, sizeof expirations);
      if (entry.fd == timer.get()) timerDeadline.reset();
      continue;
    }
    socketAction(entry.fd, foundEvents(entry));
  }
  readBehindTheMainLoop();
  startHandedOver();
  endStalled();
  drive();
  if (workersSocketsStale) listPolled(polled, byTheStandIn);
}

// The worker runs completions for idle serial queues itself, which spares waking the queue's
// thread for each answer; while it is away, the stand-in is due to take over the handle.
// Says whether it was away.
bool HttpClient::Engine::deliverHere(std::unique_lock<std::mutex>& lock) {
  const bool anyHere = std::ranges::any_of(
      ready, [](const Delivery& delivery) { return dynamic_cast<dispatch::SerialQueue*>(delivery.queue); });
  if (!anyHere) {
    deliver(lock);
    return false;
  }
  auto batch = std::move(ready);
  ready.clear();
  if (!standIn.joinable()) standIn = std::thread([this] { standInRun(); });
  workerAway = true;
  standInDue = Clock::now() + kStandInAfter;
  setStandInAlarm(kStandInAfter);
  lock.unlock();
  for (auto& delivery : batch) delivery.runHereOrPost();
  lock.lock();
  workerAway = false;
  // The stand-in goes back to sleep; one not woken yet is not woken at all. Stopping, the
  // alarm stays set for it to end.
  if (!stopping) setStandInAlarm(standingIn ? Clock::duration(1) : Clock::duration::zero());
  lock.unlock();
  return true;
}

// Lock held, so that the last to set it wins. Zero disarms it.
void HttpClient::Engine::setStandInAlarm(Clock::duration after) {
  const itimerspec expiry = expiryAt(after);
  ::timerfd_settime(standInAlarm.get(), 0, &expiry, nullptr);
}

// Asleep until the worker stays away; then drives the handle as the worker would, posting the
// completions, until the worker is back. Stopping meanwhile, it ends the transfers, as a
// completion of the worker's may be waiting for one.
void HttpClient::Engine::standInRun() {
  std::vector<pollfd> polled;
  for (;;) {
    pollfd alarm{standInAlarm.get(), POLLIN, 0};
    ::poll(&alarm, 1, -1);
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto read = ::read(standInAlarm.get(), &expirations, sizeof expirations);
    std::unique_lock lock(mutex);
    // An alarm of an earlier absence may come late.
    if (workerAway && !stopping && Clock::now() >= standInDue) {
      standingIn = true;
      listPolled(polled, true);
      while (workerAway && !stopping) {
        lock.unlock();
        pollAll(polled);
        lock.lock();
        if (!workerAway || stopping) break;
        serve(polled, true);
        deliver(lock);
        lock.lock();
      }
      standingIn = false;
    }
    if (stopping) {
      if (workerAway) {
        cancelAll();
        deliver(lock);
      }
      return;
    }
  }
}

// Lock held: runs the library's due timeouts (a new transfer's start among them), collects the
// ended transfers and sets the timer for what comes next.
void HttpClient::Engine::drive() {
  collectFinished();
  // Starting a redirect asks for another round at once; a library that kept asking is left to
  // the timer.
  for (int round = 0; round < 4 && libraryDeadline && *libraryDeadline <= Clock::now(); ++round) {
    libraryDeadline.reset();
    int active = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active);
    collectFinished();
  }
  setTimer();
}

// Posts the ended transfers' completions once the lock is let go, so that a completion sending
// its next request finds the handle free.
void HttpClient::Engine::deliver(std::unique_lock<std::mutex>& lock) {
  auto batch = std::move(ready);
  ready.clear();
  lock.unlock();
  for (auto& delivery : batch) delivery.post();
}

void HttpClient::Engine::startHandedOver() {
  std::deque<std::unique_ptr<Transfer>> incoming;
  {
    std::lock_guard lock(handOverMutex);
    incoming.swap(handedOver);
  }
  if (incoming.empty()) return;
  takeTheMainLoopsSockets();
  for (auto& transfer : incoming) start(std::move(transfer));
}

}  // namespace ltv::net
