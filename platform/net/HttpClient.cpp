#include "platform/net/HttpClient.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/FileDescriptor.hpp"
#include "platform/foundation/Memory.hpp"
#include "platform/net/CurlSetup.hpp"
#include "platform/net/FinishedTransfers.hpp"
#include "platform/net/UrlOrigin.hpp"

namespace ltv::net {

namespace {

struct Transfer {
  HttpRequest request;
  dispatch::Executor* queue = nullptr;
  HttpClient::Completion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The total limit counts from the submission, across redirects.
  const std::chrono::steady_clock::time_point submitted = std::chrono::steady_clock::now();
  // The stall limit counts from the last byte sent or received.
  std::chrono::steady_clock::time_point lastActivity = submitted;
  curl_off_t bytesMoved = 0;
  int redirects = 0;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }
};

// A completion with its result, posted to its queue once the engine's lock is let go.
struct Delivery {
  dispatch::Executor* queue;
  HttpClient::Completion completion;
  HttpResult result;

  dispatch::Task task() {
    return [done = std::move(completion), result = std::move(result)]() mutable { done(std::move(result)); };
  }
  void post() { queue->async(task()); }
  // On an idle serial queue the completion runs on this thread, as the queue's task.
  void runHereOrPost() {
    if (auto* serial = dynamic_cast<dispatch::SerialQueue*>(queue)) serial->asyncRunningHereIfIdle(task());
    else post();
  }
};

// A socket's entry in a poll list, for the events the library waits for (epoll's flags, as the
// main run loop's watches take them), and what poll found, in the same flags.
pollfd pollEntry(int fd, std::uint32_t events) {
  return {fd, static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) | ((events & EPOLLOUT) ? POLLOUT : 0)), 0};
}
std::uint32_t foundEvents(const pollfd& entry) {
  return ((entry.revents & POLLIN) ? EPOLLIN : 0u) | ((entry.revents & POLLOUT) ? EPOLLOUT : 0u) |
         ((entry.revents & (POLLERR | POLLHUP)) ? EPOLLERR : 0u);
}

bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// As the transfer library, which makes the connection, reads the URL; none for one that does not
// parse or has no host.
std::optional<UrlOrigin> originOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlOrigin> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      origin = UrlOrigin::of(scheme, host, std::atoi(port));
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

bool isHttpUrl(const std::string& url) {
  const auto origin = originOf(url);
  return origin && origin->isHttp();
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

// Keeps the headers of the last answer only: a redirect or a "100 Continue" starts a new one.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& headers = static_cast<Transfer*>(user)->response.headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

int noteProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  if (received + sent != transfer->bytesMoved) {
    transfer->bytesMoved = received + sent;
    transfer->lastActivity = std::chrono::steady_clock::now();
  }
  return 0;
}

std::string describe(CURLcode code, const char* detail) {
  // The library's detail names host and port at most; the URL's query never appears in it.
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

}  // namespace

// The multi handle is driven through its socket interface: the worker polls the transfers' sockets,
// a timer for the library's and the client's deadlines, and an event for requests handed over. A
// poll list takes a socket added, changed or removed without a system call, which an epoll set
// would cost each transfer three or four times. A request sent while none is in flight starts on
// the thread that sends it, so it is on the wire without waiting for the worker to wake, and when
// it is answered on the main run loop its socket is watched by the loop instead of the worker: the
// loop's thread is woken for the answer, reads it and runs the completion, so such a request wakes
// one thread, as a blocking transfer would. While the loop runs a long task or nobody drives it,
// the worker reads those sockets every `readBehind`, so that their transfers go on. Requests sent
// while others are in flight go to the worker, which sends and receives them all, the one that was
// alone included: two threads taking turns at the handle for a batch cost more than the hand-over.
struct HttpClient::Engine {
  using Clock = std::chrono::steady_clock;

  // What a burst of requests at once leaves for the next: as many spare easy handles, kept set
  // for a GET over HTTP(S) with the client's own options (making one anew, or resetting it, costs
  // more than the transfer's own work on a kept connection; each keeps its buffers, about 20 KB),
  // and as many idle connections.
  static constexpr std::size_t kKeptForTheNextBurst = 128;
  // How long the worker leaves the main run loop's sockets to it: longer than the loop takes for
  // a task as a rule, and a fraction of the stall limit, which a transfer left unread would reach.
  static constexpr std::chrono::milliseconds kReadBehind{100};
  // How long the worker may run completions itself before the stand-in drives the handle: longer
  // than a completion takes as a rule, also on a loaded machine that lets the worker wait for a
  // processor, and short beside a request that such a completion waits for.
  static constexpr std::chrono::milliseconds kStandInAfter{10};

  struct WatchedSocket {
    std::uint32_t events = 0;
    bool byTheMainLoop = false;  // in the main run loop's set instead of the worker's
  };

  TransferLimits limits;
  const Clock::duration readBehind;
  CURLM* multi = nullptr;
  FileDescriptor wakeEvent;  // written when a request is handed over or the engine stops
  FileDescriptor timer;      // due at the earliest deadline of the library or of a transfer
  FileDescriptor standInAlarm;  // wakes the stand-in: the worker stayed away, came back, or the engine stops

  // Whoever holds it drives the multi handle: the worker, or a thread that starts its request.
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> running;  // guarded by mutex
  std::vector<CURL*> spareHandles;                   // guarded by mutex
  std::unordered_map<curl_socket_t, WatchedSocket> watched;  // guarded by mutex
  std::optional<Clock::time_point> libraryDeadline;  // guarded by mutex
  std::optional<Clock::time_point> timerDeadline;    // what the timer is set to; guarded by mutex
  std::optional<Clock::time_point> readBehindDue;    // while the main run loop watches sockets; guarded by mutex
  std::vector<Delivery> ready;                       // guarded by mutex
  bool stopping = false;                             // guarded by mutex
  bool workersSocketsStale = false;                  // the worker's poll list misses a change; guarded by mutex
  std::thread::id workerThread;                      // guarded by mutex
  bool workerAway = false;  // running completions itself; guarded by mutex
  Clock::time_point standInDue;  // while the worker is away; guarded by mutex
  bool standingIn = false;  // the stand-in drives the handle meanwhile; guarded by mutex

  // Requests whose senders found the handle driven by another thread.
  std::mutex handOverMutex;
  std::deque<std::unique_ptr<Transfer>> handedOver;  // guarded by handOverMutex
  bool closed = false;                               // guarded by handOverMutex

  // Kept until the multi handle is gone, which takes the sockets out of its set.
  std::optional<dispatch::MainLoopWatch> mainLoopWatch;
  std::thread worker;
  // Drives the handle while the worker runs a completion that takes long, which may be waiting
  // for another answer; started with the first completion the worker runs itself.
  std::thread standIn;

  explicit Engine(TransferLimits l)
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

  ~Engine() {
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

  bool isWorker() {
    std::lock_guard lock(mutex);
    return std::this_thread::get_id() == workerThread;
  }

  // Lock held: the worker's sockets changed, so that it polls them anew; a worker asleep in its
  // poll meanwhile is woken for it.
  void workersSocketsChanged() {
    if (workersSocketsStale) return;
    workersSocketsStale = true;
    if (std::this_thread::get_id() != workerThread || standingIn) wake();
  }

  // Lock held: what the worker waits on, its own event sources first; the stand-in's alarm is
  // the stand-in's alone.
  void listPolled(std::vector<pollfd>& polled, bool byTheStandIn = false) {
    polled.clear();
    polled.push_back({wakeEvent.get(), POLLIN, 0});
    polled.push_back({timer.get(), POLLIN, 0});
    if (byTheStandIn) polled.push_back({standInAlarm.get(), POLLIN, 0});
    appendPollEntries(polled, false);
    workersSocketsStale = false;
  }

  // Lock held: the sockets the worker watches, or those the main run loop does.
  void appendPollEntries(std::vector<pollfd>& list, bool byTheMainLoop) const {
    for (const auto& [socket, how] : watched)
      if (how.byTheMainLoop == byTheMainLoop) list.push_back(pollEntry(socket, how.events));
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeEvent.get(), &one, sizeof one);
  }

  // The library says which sockets to wait on. A socket whose transfer is answered on the main
  // run loop goes into the loop's set.
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* assigned) {
    auto* engine = static_cast<Engine*>(user);
    const bool byTheMainLoop = engine->watchSocket(easy, socket, what, assigned != nullptr);
    engine->scheduleReadBehind(byTheMainLoop);
    return 0;
  }

  // `assigned`: the library knows the socket as one of ours. One it does not know is new, whatever
  // an earlier socket of the same number left.
  // Says whether the main run loop watches the socket now.
  bool watchSocket(CURL* easy, curl_socket_t socket, int what, bool assigned) {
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

  void unwatch(curl_socket_t socket, const WatchedSocket& how) {
    if (how.byTheMainLoop) mainLoopWatch->remove(socket);
    else workersSocketsChanged();
  }

  // Lock held: the worker looks at the main run loop's sockets while there are any.
  void scheduleReadBehind(bool socketByTheMainLoop) {
    if (socketByTheMainLoop) {
      if (!readBehindDue) readBehindDue = Clock::now() + readBehind;
    } else if (readBehindDue &&
               std::ranges::none_of(watched, [](const auto& entry) { return entry.second.byTheMainLoop; })) {
      readBehindDue.reset();
    }
  }

  // Lock held: when due, serves the main run loop's sockets that are ready; a loop asleep on
  // them has served them already as a rule.
  void readBehindTheMainLoop() {
    if (!readBehindDue || Clock::now() < *readBehindDue) return;
    readBehindDue = Clock::now() + readBehind;
    std::vector<pollfd> sockets;
    appendPollEntries(sockets, true);
    if (::poll(sockets.data(), sockets.size(), 0) <= 0) return;
    for (const auto& socket : sockets)
      if (socket.revents != 0) socketAction(socket.fd, foundEvents(socket));
  }

  static bool answeredOnTheMainLoop(CURL* easy) {
    Transfer* transfer = nullptr;
    if (!easy || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer) != CURLE_OK || !transfer) return false;
    return transfer->queue == &dispatch::MainRunLoop::shared();
  }

  // On the thread driving the main run loop, for a socket it watches.
  void onMainLoopEvent(int fd, std::uint32_t events) {
    std::unique_lock lock(mutex);
    if (stopping) return;
    socketAction(fd, events);
    drive();
    deliver(lock);
  }

  // Lock held.
  void socketAction(int fd, std::uint32_t got) {
    const int flags = ((got & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((got & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                      ((got & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
    int active = 0;
    curl_multi_socket_action(multi, fd, flags, &active);
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* engine = static_cast<Engine*>(user);
    if (timeoutMs < 0) engine->libraryDeadline.reset();
    else engine->libraryDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  void submit(std::unique_ptr<Transfer> transfer) {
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
      Delivery{transfer->queue, std::move(done), {std::nullopt, TransportError{CURLE_ABORTED_BY_CALLBACK, "cancelled"}}}.post();
    } else if (workerToWake) {
      wake();
    }
  }

  void run() {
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

  static void pollAll(std::vector<pollfd>& polled) {
    if (::poll(polled.data(), polled.size(), -1) < 0)
      for (auto& entry : polled) entry.revents = 0;  // interrupted: nothing found
  }

  // Lock held: one round of driving the handle for what the poll found.
  void serve(std::vector<pollfd>& polled, bool byTheStandIn = false) {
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
  bool deliverHere(std::unique_lock<std::mutex>& lock) {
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
  void setStandInAlarm(Clock::duration after) {
    itimerspec expiry{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after);
    expiry.it_value.tv_sec = seconds.count();
    expiry.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(after - seconds).count();
    ::timerfd_settime(standInAlarm.get(), 0, &expiry, nullptr);
  }

  // Asleep until the worker stays away; then drives the handle as the worker would, posting the
  // completions, until the worker is back. Stopping meanwhile, it ends the transfers, as a
  // completion of the worker's may be waiting for one.
  void standInRun() {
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
  void drive() {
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

  // Lock held. A deadline that moved later lets the timer fire early once, which costs one look;
  // with nothing running and nothing due the timer is off, so a program at rest stays asleep.
  void setTimer() {
    std::optional<Clock::time_point> next = libraryDeadline;
    if (readBehindDue && (!next || *readBehindDue < *next)) next = readBehindDue;
    for (const auto& transfer : running) {
      const auto deadline = deadlineOf(*transfer);
      if (!next || deadline < *next) next = deadline;
    }
    if (next && timerDeadline && *timerDeadline <= *next) return;
    if (!next && !timerDeadline) return;
    itimerspec expiry{};
    if (next) {
      const auto since = std::max(next->time_since_epoch(), Clock::duration(1));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      expiry.it_value.tv_sec = seconds.count();
      expiry.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    }
    ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &expiry, nullptr);
    timerDeadline = next;
  }

  // Posts the ended transfers' completions once the lock is let go, so that a completion sending
  // its next request finds the handle free.
  void deliver(std::unique_lock<std::mutex>& lock) {
    auto batch = std::move(ready);
    ready.clear();
    lock.unlock();
    for (auto& delivery : batch) delivery.post();
  }

  // Lock held: the transfer's handle, out of the multi handle, goes back to the spares, set for
  // a GET over HTTP(S) again and pointing at nothing of the transfer's.
  void release(Transfer& transfer) {
    if (CURL* easy = transfer.easy; easy && spareHandles.size() < kKeptForTheNextBurst) {
      const auto& request = transfer.request;
      if (request.allowFileUrls) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      if (request.method != HttpMethod::Get) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // after the body, which makes it a POST
      }
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
      spareHandles.push_back(easy);
    } else if (easy) {
      curl_easy_cleanup(easy);
    }
    if (transfer.headerList) curl_slist_free_all(transfer.headerList);
    transfer.easy = nullptr;
    transfer.headerList = nullptr;
  }

  // Lock held: a spare handle, or a new one with the options every transfer shares.
  CURL* takeHandle() {
    if (!spareHandles.empty()) {
      CURL* easy = spareHandles.back();
      spareHandles.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    setBaseOptions(easy, limits.connect);
    // Redirects are followed in followRedirect(), where the method and the headers are decided.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, noteProgress);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
    return easy;
  }

  void finish(std::unique_ptr<Transfer> transfer, HttpResult result) {
    release(*transfer);
    // A large upload or answer is freed soon after; the memory goes back once such requests stop.
    const auto& sent = transfer->request.body;
    if ((sent && sent->size() >= worthReleasingBytes) ||
        (result.response && result.response->body.size() >= worthReleasingBytes))
      releaseFreedMemorySoon();
    ready.push_back({transfer->queue, std::move(transfer->completion), std::move(result)});
  }
  void fail(std::unique_ptr<Transfer> transfer, int code, std::string description) {
    finish(std::move(transfer), {std::nullopt, TransportError{code, std::move(description)}});
  }

  void startHandedOver() {
    std::deque<std::unique_ptr<Transfer>> incoming;
    {
      std::lock_guard lock(handOverMutex);
      incoming.swap(handedOver);
    }
    if (incoming.empty()) return;
    takeTheMainLoopsSockets();
    for (auto& transfer : incoming) start(std::move(transfer));
  }

  // Lock held, as a batch forms: the request that was alone goes on with the others, so that the
  // loop's thread never waits for the handle while the worker serves the batch.
  void takeTheMainLoopsSockets() {
    if (!readBehindDue) return;  // the loop watches none
    readBehindDue.reset();
    for (auto& [socket, how] : watched) {
      if (!how.byTheMainLoop) continue;
      mainLoopWatch->remove(socket);
      how.byTheMainLoop = false;
      workersSocketsChanged();
    }
  }

  void start(std::unique_ptr<Transfer> transfer) {
    for (const auto& [name, value] : transfer->request.headers) {
      // A line break in a value would start a header of the sender's choosing.
      if (hasControlCharacter(name) || hasControlCharacter(value))
        return fail(std::move(transfer), CURLE_BAD_FUNCTION_ARGUMENT,
                    "the header " + (hasControlCharacter(name) ? std::string("name") : name) +
                        " holds a control character; nothing was sent");
    }
    CURL* easy = takeHandle();
    if (!easy) return fail(std::move(transfer), CURLE_OUT_OF_MEMORY, "could not make a transfer");
    transfer->easy = easy;
    const auto& request = transfer->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (request.allowFileUrls) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    if (request.method == HttpMethod::Post) curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.method == HttpMethod::Patch) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
    if (request.method != HttpMethod::Get) {
      // The library reads the body from the transfer's own request, which outlives the handle:
      // an upload of a thousand sessions is a megabyte not worth copying.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
      // The library resends a request whose kept-alive connection closed before an answer; the
      // server may have taken it already. The connection is closed after it: kept idle, it would
      // hold one of the server's workers until the server's keep-alive timeout, and a server with a
      // few workers would make the next requests wait for that.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // "Expect: 100-continue" would hold larger bodies back for a round trip.
    transfer->headerList = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request.headers)
      transfer->headerList = curl_slist_append(transfer->headerList, (name + ": " + value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return fail(std::move(transfer), CURLE_FAILED_INIT, "could not start the transfer");
    running.push_back(std::move(transfer));
  }

  struct RedirectStep {
    bool followed = false;
    std::optional<TransportError> error;  // the redirect cannot be followed
  };

  // Turns the transfer into the request its 3xx answer asks for, unless the answer stands.
  RedirectStep followRedirect(Transfer& transfer) {
    const long status = transfer.response.status;
    const bool keepsMethod = status == 307 || status == 308;
    const bool becomesGet = status == 301 || status == 302 || status == 303;
    if (!keepsMethod && !becomesGet) return {};
    // A POST or PATCH that would turn into a GET is not followed: the server did not take it.
    if (becomesGet && transfer.request.method != HttpMethod::Get) return {};
    char* location = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) return {};
    std::string target = location;
    if (!isHttpUrl(target))
      return {false, TransportError{CURLE_UNSUPPORTED_PROTOCOL, "a redirect to a scheme other than HTTP(S) is not followed"}};
    if (transfer.redirects >= kMaxRedirects)
      return {false, TransportError{CURLE_TOO_MANY_REDIRECTS, "more than " + std::to_string(kMaxRedirects) + " redirects"}};
    if (!sameOrigin(originOf(transfer.request.url), originOf(target))) {
      if (transfer.request.keepsToItsOrigin) return {};
      std::erase_if(transfer.request.headers, [](const auto& h) { return !headerValue({h}, "Content-Type"); });
    }
    ++transfer.redirects;
    transfer.request.url = std::move(target);
    transfer.response = {};
    transfer.bytesMoved = 0;
    transfer.lastActivity = std::chrono::steady_clock::now();
    transfer.errorBuffer[0] = '\0';
    release(transfer);
    return {true, std::nullopt};
  }

  void collectFinished() {
    takeFinishedTransfers(multi, running, [](const Transfer& t) { return t.easy; },
                          [this](std::unique_ptr<Transfer> transfer, CURLcode code) {
                            if (code != CURLE_OK) {
                              const auto description = describe(code, transfer->errorBuffer);
                              return fail(std::move(transfer), code, description);
                            }
                            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
                            auto redirect = followRedirect(*transfer);
                            if (redirect.error)
                              return fail(std::move(transfer), redirect.error->code, redirect.error->description);
                            if (redirect.followed) return start(std::move(transfer));
                            auto response = std::move(transfer->response);
                            finish(std::move(transfer), {std::move(response), std::nullopt});
                          });
  }

  std::chrono::steady_clock::time_point deadlineOf(const Transfer& transfer) const {
    auto deadline = transfer.lastActivity + limits.stall;
    if (transfer.request.hasTotalDeadline) deadline = std::min(deadline, transfer.submitted + limits.total);
    return deadline;
  }

  // The library's own low-speed check averages over seconds, so a request body sent at once
  // hides a stall for a while; this one counts from the last byte that moved.
  void endStalled() {
    const auto now = Clock::now();
    endOverdueTransfers(
        multi, running, now, [](const Transfer& t) { return t.easy; },
        [this](const Transfer& t) { return deadlineOf(t); },
        [&](std::unique_ptr<Transfer> transfer) {
          const bool stalled = now - transfer->lastActivity >= limits.stall;
          const auto limit = std::to_string((stalled ? limits.stall : limits.total).count());
          fail(std::move(transfer), CURLE_OPERATION_TIMEDOUT,
               stalled ? "no data moved for " + limit + " ms" : "the request did not end within " + limit + " ms");
        });
  }

  // Lock held, as the worker stops.
  void cancelAll() {
    for (auto& transfer : running) {
      curl_multi_remove_handle(multi, transfer->easy);
      fail(std::move(transfer), CURLE_ABORTED_BY_CALLBACK, "cancelled");
    }
    running.clear();
    std::lock_guard lock(handOverMutex);
    for (auto& transfer : handedOver) fail(std::move(transfer), CURLE_ABORTED_BY_CALLBACK, "cancelled");
    handedOver.clear();
  }
};

HttpClient::HttpClient(TransferLimits limits) : engine_(std::make_unique<Engine>(limits)) {}

HttpClient::~HttpClient() {
  // From a completion the worker runs itself, the worker cannot wait for its own end.
  if (engine_->isWorker())
    dispatch::detachTask([engine = std::shared_ptr<Engine>(std::move(engine_))]() mutable { engine.reset(); });
}

void HttpClient::send(HttpRequest request, dispatch::Executor& queue, Completion completion) {
  auto transfer = std::make_unique<Transfer>();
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
