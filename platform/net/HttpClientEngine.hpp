#pragma once

// The HTTP client's engine, shared by the files that make it up: HttpClientWorker.cpp (the worker,
// the hand-over of requests and answers, the stand-in), HttpClientSockets.cpp (the sockets the
// worker or the main run loop watch, and the timer) and HttpClientTransfers.cpp (a transfer's
// handle, its start, redirects and end, the spare handles, deadlines).

#include <curl/curl.h>
#include <poll.h>
#include <sys/timerfd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/FileDescriptor.hpp"
#include "platform/net/HttpClient.hpp"

namespace ltv::net {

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
  FileDescriptor wakeEvent;     // written when a request is handed over or the engine stops
  FileDescriptor timer;         // due at the earliest deadline of the library or of a transfer
  FileDescriptor standInAlarm;  // wakes the stand-in: the worker stayed away, came back, or the engine stops

  // Whoever holds it drives the multi handle: the worker, or a thread that starts its request.
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> running;            // guarded by mutex
  std::vector<CURL*> spareHandles;                           // guarded by mutex
  std::unordered_map<curl_socket_t, WatchedSocket> watched;  // guarded by mutex
  std::optional<Clock::time_point> libraryDeadline;          // guarded by mutex
  std::optional<Clock::time_point> timerDeadline;            // what the timer is set to; guarded by mutex
  std::optional<Clock::time_point> readBehindDue;  // while the main run loop watches sockets; guarded by mutex
  std::vector<Delivery> ready;                     // guarded by mutex
  bool stopping = false;                           // guarded by mutex
  bool workersSocketsStale = false;                // the worker's poll list misses a change; guarded by mutex
  std::thread::id workerThread;                    // guarded by mutex
  bool workerAway = false;                         // running completions itself; guarded by mutex
  Clock::time_point standInDue;                    // while the worker is away; guarded by mutex
  bool standingIn = false;                         // the stand-in drives the handle meanwhile; guarded by mutex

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

  struct RedirectStep {
    bool followed = false;
    std::optional<TransportError> error;  // the redirect cannot be followed
  };

  // HttpClientWorker.cpp
  explicit Engine(TransferLimits l);
  ~Engine();
  bool isWorker();
  void wake();
  void submit(std::unique_ptr<Transfer> transfer);
  void run();
  static void pollAll(std::vector<pollfd>& polled);
  void serve(std::vector<pollfd>& polled, bool byTheStandIn = false);
  bool deliverHere(std::unique_lock<std::mutex>& lock);
  void setStandInAlarm(Clock::duration after);
  void standInRun();
  void drive();
  void deliver(std::unique_lock<std::mutex>& lock);
  void startHandedOver();

  // HttpClientSockets.cpp
  void workersSocketsChanged();
  void listPolled(std::vector<pollfd>& polled, bool byTheStandIn = false);
  void appendPollEntries(std::vector<pollfd>& list, bool byTheMainLoop) const;
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* assigned);
  bool watchSocket(CURL* easy, curl_socket_t socket, int what, bool assigned);
  void unwatch(curl_socket_t socket, const WatchedSocket& how);
  void scheduleReadBehind(bool socketByTheMainLoop);
  void readBehindTheMainLoop();
  static bool answeredOnTheMainLoop(CURL* easy);
  void onMainLoopEvent(int fd, std::uint32_t events);
  void socketAction(int fd, std::uint32_t got);
  static int onTimer(CURLM*, long timeoutMs, void* user);
  void setTimer();
  void takeTheMainLoopsSockets();
  static pollfd pollEntry(int fd, std::uint32_t events);
  // A timer's one expiry, `at` from its clock's start (or from now, for a relative timer).
  static itimerspec expiryAt(Clock::duration at);
  static std::uint32_t foundEvents(const pollfd& entry);

  // HttpClientTransfers.cpp
  void release(Transfer& transfer);
  CURL* takeHandle();
  void finish(std::unique_ptr<Transfer> transfer, HttpResult result);
  void fail(std::unique_ptr<Transfer> transfer, int code, std::string description);
  void start(std::unique_ptr<Transfer> transfer);
  RedirectStep followRedirect(Transfer& transfer);
  void collectFinished();
  std::chrono::steady_clock::time_point deadlineOf(const Transfer& transfer) const;
  void endStalled();
  void cancelAll();
  static bool isHttpUrl(const std::string& url);
};

}  // namespace ltv::net
