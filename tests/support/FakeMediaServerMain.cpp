// fake_media_server [--port N] [--script FILE]: the tests' fake media server as a program, for
// end-to-end runs of the App against it. Prints its address on the first line of standard
// output, takes further scripts on POST /_fake/script, lists what it received on GET
// /_fake/requests, and ends at the end of standard input or on SIGINT or SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/support/FakeMediaServer.hpp"

int main(int argc, char** argv) {
  ltv::test::FakeMediaServer::Options options;
  options.controlRoutes = true;
  std::string scriptPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) options.port = std::stoi(argv[++i]);
    else if (arg == "--script" && i + 1 < argc) scriptPath = argv[++i];
    else {
      std::cerr << "usage: fake_media_server [--port N] [--script FILE]\n";
      return 2;
    }
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the server's threads start, so they inherit the mask and the signal waits
  // for the main thread.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    ltv::test::FakeMediaServer server(options);
    if (!scriptPath.empty()) {
      std::ifstream file(scriptPath);
      if (!file) throw std::runtime_error("cannot read " + scriptPath);
      server.applyScript(ltv::Json::parse(file));
    }
    std::cout << server.address() << std::endl;

    // Waits for a stop signal or the end of standard input, whichever comes first.
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) throw std::runtime_error("signalfd failed");
    for (bool running = true; running;) {
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
      if (poll(watched, 2, -1) < 0) continue;
      if (watched[1].revents) running = false;
      if (watched[0].revents) {
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) running = false;
      }
    }
    close(signals);
  } catch (const std::exception& e) {
    std::cerr << "fake_media_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
