/*
 * Spawns the browser with its DevTools protocol on a pipe pair, reads on descriptor 3 and writes
 * on 4 from the child's side, and sends its standard output and error to browser.log in the
 * profile folder. command writes a NUL-ended JSON message with a fresh id and reads messages until
 * the reply with that id, queuing id-less events in events_; waitForEvent looks in that queue
 * before reading more. nextMessage buffers partial reads and splits them at NUL under one
 * deadline. evaluateOnPage chains these: a new tab, an attached session, navigation, the load,
 * then evaluation.
 */
#include "tests/support/HeadlessBrowser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "tests/support/Patience.hpp"

// Passed to posix_spawn so the browser inherits this process's environment.
extern char** environ;

namespace ltv::test {

namespace {

// A descriptor above the ones the child gets, so that moving it to 3 or 4 always clears its
// close-on-exec flag.
int above(int fd) {
  // The lowest free descriptor of 10 or more, with close-on-exec set; the original is closed.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::filesystem::path& profileDir) {
  int commands[2], replies[2];
  // Both pipes are close-on-exec, so the browser keeps only the two ends that dup2 places on 3 and
  // 4.
  if (pipe2(commands, O_CLOEXEC) || pipe2(replies, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  const int commandsIn = above(commands[0]);
  const int repliesOut = above(replies[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser reads the protocol on descriptor 3 and writes it on 4.
  posix_spawn_file_actions_adddup2(&actions, commandsIn, 3);
  posix_spawn_file_actions_adddup2(&actions, repliesOut, 4);
  const std::string log = (profileDir / "browser.log").string();
  // Descriptor 1 opens the log first and 2 is then copied from it, so both streams go to
  // browser.log; the actions run in this order in the child.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> argv{program,
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-dev-shm-usage",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--no-first-run",
                                "--user-data-dir=" + (profileDir / "profile").string(),
                                "--remote-debugging-pipe",
                                "about:blank"};
  std::vector<char*> args;
  // The pointers point into argv's strings, which outlive the spawn; the list ends with nullptr.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so once the browser exits, reads see end of file and
  // nextMessage throws "went away".
  close(commandsIn);
  close(repliesOut);
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
  if (rc != 0) {
    close(toBrowser_);
    close(fromBrowser_);
    throw std::runtime_error(std::string("cannot start ") + program);
  }
}

HeadlessBrowser::~HeadlessBrowser() {
  close(toBrowser_);
  close(fromBrowser_);
  // The pipes close first, then the browser is killed and reaped with waitpid.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Json HeadlessBrowser::nextMessage() {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // One read may bring part of a message or several; only the text up to the first NUL is
    // parsed, and the rest stays buffered.
    const std::size_t end = received_.find('\0');
    if (end != std::string::npos) {
      Json message = Json::parse(received_.substr(0, end));
      received_.erase(0, end + 1);
      return message;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{.fd = fromBrowser_, .events = POLLIN, .revents = 0};
    // Throws once the deadline has passed, or when poll reports a timeout or an error.
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) {
      throw std::runtime_error("the browser said nothing in time");
    }
    char chunk[64 * 1024];
    const ssize_t got = read(fromBrowser_, chunk, sizeof chunk);
    if (got <= 0) throw std::runtime_error("the browser went away");
    received_.append(chunk, static_cast<std::size_t>(got));
  }
}

Json HeadlessBrowser::command(const std::string& method, Json params, const std::string& sessionId) {
  // Ids start at 1 and rise per command, so the reply is matched by id.
  const int id = nextId_++;
  Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  const std::string text = message.dump() + '\0';
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = write(toBrowser_, text.data() + written, text.size() - written);
    if (n <= 0) throw std::runtime_error("the browser does not take commands");
    written += static_cast<std::size_t>(n);
  }
  for (;;) {
    Json reply = nextMessage();
    // Messages without an id are events, kept for waitForEvent; replies with another id are
    // dropped.
    if (!reply.contains("id")) {
      events_.push_back(std::move(reply));
      continue;
    }
    if (reply["id"] != id) continue;
    if (reply.contains("error")) throw std::runtime_error(method + " failed: " + reply["error"].dump());
    return reply["result"];
  }
}

Json HeadlessBrowser::waitForEvent(const std::string& method, const std::string& sessionId) {
  // With an empty sessionId this matches only events that carry no sessionId, since value() yields
  // "" for a missing key.
  auto matches = [&](const Json& event) {
    return event.value("method", "") == method && event.value("sessionId", "") == sessionId;
  };
  // Queued events are searched oldest first and the match is removed; events read after that are
  // queued when they don't match.
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (matches(*it)) {
      Json params = (*it)["params"];
      events_.erase(it);
      return params;
    }
  }
  for (;;) {
    Json event = nextMessage();
    if (matches(event)) return event["params"];
    events_.push_back(std::move(event));
  }
}

Json HeadlessBrowser::evaluateOnPage(const std::string& url, const std::string& expression) {
  // A blank tab is attached with flatten, so later commands reach it by the returned sessionId.
  const std::string target = command("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  const std::string session = command("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
  command("Page.enable", Json::object(), session);
  command("Page.navigate", {{"url", url}}, session);
  // The blank page's own load may come late: wait for the load of the page asked for.
  auto href = [&] {
    return command("Runtime.evaluate", {{"expression", "location.href"}, {"returnByValue", true}},
                   session)["result"]["value"];
  };
  // Each load event is checked against the location: if the blank page's load comes first, href is
  // "about:blank", not url, and the loop waits for the next one.
  do {
    waitForEvent("Page.loadEventFired", session);
  } while (href() != url);
  // awaitPromise makes the reply wait for the promise; returnByValue returns its value as JSON,
  // and a thrown exception becomes a runtime_error.
  Json evaluated = command("Runtime.evaluate",
                           {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
  if (evaluated.contains("exceptionDetails")) {
    throw std::runtime_error("the page failed: " + evaluated["exceptionDetails"].dump());
  }
  return evaluated["result"]["value"];
}

}  // namespace ltv::test
