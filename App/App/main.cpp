// The program: starts the application delegate, builds the bridge, lets the view controller
// register the plug-ins, and serves the bridge over standard input/output and/or a loopback
// WebSocket until it is told to stop.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "App/App/AppDelegate.hpp"
#include "App/App/MyViewController.hpp"
#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/Memory.hpp"
#include "platform/media/DesktopMediaModule.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/gstreamer/GStreamerPlayerModule.hpp"
#include "platform/shell/ApplicationNotifications.hpp"
#include "platform/shell/Bridge.hpp"
#include "platform/shell/transports/ListenAddress.hpp"
#include "platform/shell/transports/StdioTransport.hpp"
#include "platform/shell/transports/WebSocketTransport.hpp"
#include "platform/system/Console.hpp"
#include "platform/system/FileLocations.hpp"

namespace {

constexpr const char* kUsage =
    "usage: App [--stdio] [--listen 127.0.0.1:PORT [--web-root DIR]] [--data-dir DIR]\n"
    "  --stdio          serve the bridge on standard input and output, one JSON object per line\n"
    "  --listen ADDR    serve the bridge on a loopback WebSocket (path /bridge) and HTTP\n"
    "  --web-root DIR   the web application's files, served over HTTP with --listen\n"
    "  --data-dir DIR   the store, documents and keychain folder\n"
    "                   (default $XDG_DATA_HOME/lyretomevault or ~/.local/share/lyretomevault)\n";

struct Options {
  bool stdio = false;
  std::optional<std::string> listen;
  std::optional<std::string> webRoot;
  std::optional<std::string> dataDir;
};

// Throws std::invalid_argument with a message for the user.
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--stdio") o.stdio = true;
    else if (arg == "--listen") o.listen = value();
    else if (arg == "--web-root") o.webRoot = value();
    else if (arg == "--data-dir") o.dataDir = value();
    else throw std::invalid_argument("unknown argument " + arg);
  }
  if (!o.stdio && !o.listen) throw std::invalid_argument("choose --stdio, --listen or both");
  if (o.webRoot && !o.listen) throw std::invalid_argument("--web-root goes with --listen");
  return o;
}

// As the platform does: the delegate hears of the change first, then the whole process.
void post(const char* notification) { ltv::dispatch::NotificationCenter::defaultCenter().post(notification); }

// How long closing waits for the answers of calls under way: LTV_CLOSING_WAIT_MS, else 10 s.
std::chrono::milliseconds closingWait() {
  if (const char* text = std::getenv("LTV_CLOSING_WAIT_MS")) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0) return std::chrono::milliseconds(value);
  }
  return std::chrono::seconds(10);
}

// Termination requests (SIGINT and SIGTERM from outside, and the program's own: the end of its
// input, a failure to listen) are taken by one thread, which then closes the application while
// the main thread runs its loop on. Blocked here, before any other thread starts, so that every
// thread leaves them to that one.
sigset_t blockTerminationRequests() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// The application from its launch to its close.
class Program {
 public:
  Program(Options options, sigset_t stopSignals) : options_(std::move(options)), stopSignals_(stopSignals) {}

  // Runs the main loop until the application has closed; the process's exit code.
  int run() {
    mainLoop_.async([this] { launch(); });
    mainLoop_.run();
    closer_.join();
    // A task still under way past the bound (a request that a server never answers, or one that
    // has only just started) would run on into the destruction of what it uses: the process ends
    // without that teardown, its output written; what it had not yet sent stays stored.
    if (!tasksEnded_) {
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      std::quick_exit(exitCode_);
    }
    return exitCode_;
  }

 private:
  void launch() {
    installPlayer();
    delegate_.didFinishLaunchingWithOptions(ltv::Json::object());
    MyViewController viewController([this] { return &bridge_; });
    viewController.bridgeDidLoad();
    // The reader starts with the plug-ins in place: the first call need not wait for the
    // activation's log line, whose write starts the store's log afresh and syncs it.
    if (options_.stdio) {
      stdio_ = std::make_unique<ltv::shell::StdioTransport>(bridge_);
      stdio_->start([this] { terminate(); });
    }
    delegate_.applicationDidBecomeActive();
    post(ltv::shell::applicationDidBecomeActiveNotification);

    // Made once the reader works on the first call; a request made before waits for it.
    closer_ = std::thread([this] { closeOnRequest(); });
    if (options_.listen) listen();
  }

  // The program plays on GStreamer, loaded with the first player, whose sink tells the audio
  // session when the sound server interrupts it; tests install a simulated player instead.
  // The desktop's media controls, the sound server and the system's sleep reach the player
  // from its first engine on, whose remote commands and now-playing information they carry.
  void installPlayer() {
    auto audioSession = std::make_shared<ltv::media::AudioSession>();
    auto makePlayer = ltv::media::gstreamerPlayerFactoryOnDemand(audioSession);
    ltv::media::installMediaServices({.makeQueuePlayer =
                                          [makePlayer, this] {
                                            desktopMedia_.start(ltv::media::mediaServices());
                                            return makePlayer();
                                          },
                                      .audioSession = audioSession,
                                      .nowPlayingCenter = {},
                                      .remoteCommandCenter = {}});
  }

  void listen() {
    ltv::shell::WebSocketTransport::Options serverOptions;
    serverOptions.listen = *options_.listen;
    if (options_.webRoot) serverOptions.webRoot = *options_.webRoot;
    serverOptions.onClientsChanged = [this](bool hasClients) {
      mainLoop_.async([this, hasClients] { clientsChanged(hasClients); });
    };
    serverOptions.onDiagnostic = [](const std::string& line) { std::cerr << "App: " + line + "\n"; };
    try {
      server_ = std::make_unique<ltv::shell::WebSocketTransport>(bridge_, serverOptions);
    } catch (const std::exception& e) {
      std::cerr << "App: cannot listen on " << *options_.listen << ": " << e.what() << "\n";
      exitCode_ = 1;
      return terminate();
    }
    ltv::sys::printToConsole("Bridge: " + server_->url());
  }

  // A web application connecting brings the application to the foreground; the last one
  // leaving sends it to the background. On the main thread.
  void clientsChanged(bool hasClients) {
    if (terminating_) return;  // clients leaving a closing server change nothing
    if (hasClients) {
      delegate_.applicationWillEnterForeground();
      post(ltv::shell::applicationWillEnterForegroundNotification);
      delegate_.applicationDidBecomeActive();
      post(ltv::shell::applicationDidBecomeActiveNotification);
    } else {
      delegate_.applicationWillResignActive();
      delegate_.applicationDidEnterBackground();
    }
  }

  // Asked once, of the process: the request waits, blocked, until the closing thread takes it.
  void terminate() {
    if (!terminating_.exchange(true)) kill(getpid(), SIGTERM);
  }

  // Calls already received are answered (and their events sent) before anything closes, the slow
  // ones within a bound; their answers may hop to the main thread, so the closing happens here.
  void closeOnRequest() {
    int signal = 0;
    sigwait(&stopSignals_, &signal);
    terminating_ = true;
    // One bound for all the waiting that closing does.
    const auto deadline = std::chrono::steady_clock::now() + closingWait();
    const auto left = [&] {
      return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    bridge_.answerOutstandingCalls(left(), "the application closed before the call was answered");
    mainLoop_.sync([&] {
      delegate_.applicationWillTerminate();
      if (server_) server_->stop();
    });
    // Waiting for the reader happens here, not on the main thread: the reader may be running a
    // call itself, which may hop to the main thread.
    if (stdio_) stdio_->stop();
    // Handlers still on the plug-ins' queues may hop to the main thread: it runs until they end.
    bridge_.drain();
    // The engine ends while the main thread still runs, which its last callbacks may wait for.
    PlayerHandler::endWithTheProcess();
    // A progress report that a last pause started reaches the server, and nothing runs on into
    // the process's teardown; within what is left of the bound. One that got no answer by then
    // failed: its listening time stays stored for the next report.
    tasksEnded_ = ltv::dispatch::waitForDetachedTasks(left());
    if (!tasksEnded_) PlayerProgress::returnUnansweredReports();
    mainLoop_.stop();
  }

  const Options options_;
  sigset_t stopSignals_;
  ltv::dispatch::MainRunLoop& mainLoop_ = ltv::dispatch::MainRunLoop::shared();
  AppDelegate& delegate_ = AppDelegate::shared();
  ltv::shell::Bridge bridge_;
  std::unique_ptr<ltv::shell::StdioTransport> stdio_;
  std::unique_ptr<ltv::shell::WebSocketTransport> server_;
  ltv::media::DesktopMediaOnDemand desktopMedia_{mainLoop_};
  std::atomic<bool> terminating_ = false;  // asked from within, or taken from outside
  int exitCode_ = 0;
  bool tasksEnded_ = true;  // the detached tasks ended within the closing bound
  std::thread closer_;
};

}  // namespace

int main(int argc, char** argv) {
  ltv::keepFreedMemoryForReuse();
  Options options;
  try {
    options = parseOptions(argc, argv);
    if (options.listen) ltv::shell::parseListenAddress(*options.listen);
  } catch (const std::invalid_argument& e) {
    std::cerr << "App: " << e.what() << "\n" << kUsage;
    return 2;
  }
  const sigset_t stopSignals = blockTerminationRequests();
  if (options.dataDir) ltv::sys::setDataDirectory(*options.dataDir);
  ltv::sys::setConsoleToStandardError(options.stdio);
  return Program(std::move(options), stopSignals).run();
}
