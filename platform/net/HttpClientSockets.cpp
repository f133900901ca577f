#include "platform/net/HttpClientEngine.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <algorithm>

namespace ltv::net {

// A socket's entry in a poll list, for the events the library waits for (epoll's flags, as the
// main run loop's watches take them), and what poll found, in the same flags.
pollfd HttpClient::Engine::pollEntry(int fd, std::uint32_t events) {
  return {fd, static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) | ((events & EPOLLOUT) ? POLLOUT : 0)), 0};
}
std::uint32_t HttpClient::Engine::foundEvents(const pollfd& entry) {
  return ((entry.revents & POLLIN) ? EPOLLIN : 0u) | ((entry.revents & POLLOUT) ? EPOLLOUT : 0u) |
         ((entry.revents & (POLLERR | POLLHUP)) ? EPOLLERR : 0u);
}

// Lock held: the worker's sockets changed, so that it polls them anew; a worker asleep in its
// poll meanwhile is woken for it.
void HttpClient::Engine::workersSocketsChanged() {
  if (workersSocketsStale) return;
  workersSocketsStale = true;
  if (std::this_thread::get_id() != workerThread || standingIn) wake();
}

// Lock held: what the worker waits on, its own event sources first; the stand-in's alarm is
// the stand-in's alone.
void HttpClient::Engine::listPolled(std::vector<pollfd>& polled, bool byTheStandIn) {
  polled.clear();
  polled.push_back({wakeEvent.get(), POLLIN, 0});
  polled.push_back({timer.get(), POLLIN, 0});
  if (byTheStandIn) polled.push_back({standInAlarm.get(), POLLIN, 0});
  appendPollEntries(polled, false);
  workersSocketsStale = false;
}

// Lock held: the sockets the worker watches, or those the main run loop does.
void HttpClient::Engine::appendPollEntries(std::vector<pollfd>& list, bool byTheMainLoop) const {
  for (const auto& [socket, how] : watched)
    if (how.byTheMainLoop == byTheMainLoop) list.push_back(pollEntry(socket, how.events));
}

// The library says which sockets to wait on. A socket whose transfer is answered on the main
// run loop goes into the loop's set.
int HttpClient::Engine::onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* assigned) {
  auto* engine = static_cast<Engine*>(user);
  const bool byTheMainLoop = engine->watchSocket(easy, socket, what, assigned != nullptr);
  engine->scheduleReadBehind(byTheMainLoop);
  return 0;
}

// `assigned`: the library knows the socket as one of ours. One it does not know is new, whatever
// an earlier socket of the same number left.
// Says whether the main run loop watches the socket now.
bool HttpClient::Engine::watchSocket(CURL* easy, curl_socket_t socket, int what, bool assigned) {
  auto found = watched.find(socket);
  if (!assigned && found != watched.end() && what != CURL_POLL_REMOVE) {
    watched.erase(found);
    found = watched.end();
  }
  if (what == CURL_POLL_REMOVE) {
    if (found == watched.end()) return false;
    unwatch(socket, found->second);
    watched.erase(found);
    return false;
  }
  WatchedSocket wanted;
  wanted.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  wanted.byTheMainLoop = running.size() == 1 && answeredOnTheMainLoop(easy);
  if (found != watched.end()) {
    const WatchedSocket& now = found->second;
    if (now.events == wanted.events && now.byTheMainLoop == wanted.byTheMainLoop) return now.byTheMainLoop;
    if (now.byTheMainLoop != wanted.byTheMainLoop) unwatch(socket, now);
  }
  // A loop that cannot take the socket leaves it to the worker.
  if (wanted.byTheMainLoop) wanted.byTheMainLoop = mainLoopWatch->watch(socket, wanted.events);
  if (!wanted.byTheMainLoop) workersSocketsChanged();
  watched[socket] = wanted;
  if (!assigned) curl_multi_assign(multi, socket, this);
  return wanted.byTheMainLoop;
}

void HttpClient::Engine::unwatch(curl_socket_t socket, const WatchedSocket& how) {
  if (how.byTheMainLoop) mainLoopWatch->remove(socket);
  else workersSocketsChanged();
}

// Lock held: the worker looks at the main run loop's sockets while there are any.
void HttpClient::Engine::scheduleReadBehind(bool socketByTheMainLoop) {
  if (socketByTheMainLoop) {
    if (!readBehindDue) readBehindDue = Clock::now() + readBehind;
  } else if (readBehindDue &&
             std::ranges::none_of(watched, [](const auto& entry) { return entry.second.byTheMainLoop; })) {
    readBehindDue.reset();
  }
}

// Lock held: when due, serves the main run loop's sockets that are ready; a loop asleep on
// them has served them already as a rule.
void HttpClient::Engine::readBehindTheMainLoop() {
  if (!readBehindDue || Clock::now() < *readBehindDue) return;
  readBehindDue = Clock::now() + readBehind;
  std::vector<pollfd> sockets;
  appendPollEntries(sockets, true);
  if (::poll(sockets.data(), sockets.size(), 0) <= 0) return;
  for (const auto& socket : sockets)
    if (socket.revents != 0) socketAction(socket.fd, foundEvents(socket));
}

bool HttpClient::Engine::answeredOnTheMainLoop(CURL* easy) {
  Transfer* transfer = nullptr;
  if (!easy || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer) != CURLE_OK || !transfer) return false;
  return transfer->queue == &dispatch::MainRunLoop::shared();
}

// On the thread driving the main run loop, for a socket it watches.
void HttpClient::Engine::onMainLoopEvent(int fd, std::uint32_t events) {
  std::unique_lock lock(mutex);
  if (stopping) return;
  socketAction(fd, events);
  drive();
  deliver(lock);
}

// Lock held.
void HttpClient::Engine::socketAction(int fd, std::uint32_t got) {
  const int flags = ((got & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((got & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                    ((got & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
  int active = 0;
  curl_multi_socket_action(multi, fd, flags, &active);
}

int HttpClient::Engine::onTimer(CURLM*, long timeoutMs, void* user) {
  auto* engine = static_cast<Engine*>(user);
  if (timeoutMs < 0) engine->libraryDeadline.reset();
  else engine->libraryDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

itimerspec HttpClient::Engine::expiryAt(Clock::duration at) {
  itimerspec expiry{};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
  expiry.it_value.tv_sec = seconds.count();
  expiry.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count();
  return expiry;
}

// Lock held. A deadline that moved later lets the timer fire early once, which costs one look;
// with nothing running and nothing due the timer is off, so a program at rest stays asleep.
void HttpClient::Engine::setTimer() {
  std::optional<Clock::time_point> next = libraryDeadline;
  if (readBehindDue && (!next || *readBehindDue < *next)) next = readBehindDue;
  for (const auto& transfer : running) {
    const auto deadline = deadlineOf(*transfer);
    if (!next || deadline < *next) next = deadline;
  }
  if (next && timerDeadline && *timerDeadline <= *next) return;
  if (!next && !timerDeadline) return;
  const itimerspec expiry = next ? expiryAt(std::max(next->time_since_epoch(), Clock::duration(1))) : itimerspec{};
  ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &expiry, nullptr);
  timerDeadline = next;
}

// Lock held, as a batch forms: the request that was alone goes on with the others, so that the
// loop's thread never waits for the handle while the worker serves the batch.
void HttpClient::Engine::takeTheMainLoopsSockets() {
  if (!readBehindDue) return;  // the loop watches none
  readBehindDue.reset();
  for (auto& [socket, how] : watched) {
    if (!how.byTheMainLoop) continue;
    mainLoopWatch->remove(socket);
    how.byTheMainLoop = false;
    workersSocketsChanged();
  }
}

}  // namespace ltv::net
