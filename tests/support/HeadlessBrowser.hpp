#pragma once

// Headless Chromium driven through its DevTools protocol on a pipe (no port, no polling): JSON
// messages ended by NUL, commands answered by id, events kept until asked for. Every wait gives
// up after the patience.

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <string>

#include "platform/foundation/Json.hpp"

namespace ltv::test {

class HeadlessBrowser {
 public:
  // Throws std::runtime_error when the browser cannot be started.
  explicit HeadlessBrowser(const std::filesystem::path& profileDir);
  ~HeadlessBrowser();  // ends the browser
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // The command's result; throws std::runtime_error on an error answer or when none came.
  Json command(const std::string& method, Json params = Json::object(), const std::string& sessionId = "");
  // The parameters of the first such event of the session, received now or before.
  Json waitForEvent(const std::string& method, const std::string& sessionId);

  // Opens the page in a new tab, waits for its load event, then awaits the promise that the
  // expression yields in it: its value, as the page resolved it.
  Json evaluateOnPage(const std::string& url, const std::string& expression);

  static constexpr const char* program = "/usr/bin/chromium";

 private:
  Json nextMessage();
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string received_;
  std::deque<Json> events_;
};

}  // namespace ltv::test
