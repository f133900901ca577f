#pragma once

// A program started with pipes on its standard input, output and error, for tests that drive it
// as a user would. Every read and wait has a timeout.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ltv::test {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills the program if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void writeLine(const std::string& line);
  void closeInput();
  // The next line of standard output; none when the timeout passes or the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int signalNumber);
  pid_t pid() const { return pid_; }
  // The exit status; none when the program did not end in time or ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the program wrote to standard error so far (read until the pipe is drained).
  std::string standardError();

 private:
  bool fill(int fd, std::string& buffer, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_, errBuffer_;
  bool exited_ = false;
};

}  // namespace ltv::test
