/*
 * Starts a program with posix_spawn, with its standard input, output and error joined to pipes,
 * and drives it through them. Output is read into a buffer that keeps bytes after the last newline
 * for the next readLine, and standard error gathers in a buffer of its own. wait polls waitpid and
 * marks the program as exited. The destructor kills and reaps a program not seen to exit, then
 * closes each pipe end still open.
 */
#include "tests/support/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace ltv::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these ends out of the program except for the three dup2 copies, which do not
  // carry the flag, so the program sees end of input once the parent's write end closes.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] must be a path, since posix_spawn does not search PATH; the program inherits this
  // process's environment.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the program's ends at once, so a read here ends when the program closes its
  // own side.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // Only a program that wait has not seen exit is killed and then reaped, so no zombie stays
  // behind.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

void ChildProcess::writeLine(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    // write may take only part of the text; the loop sends the rest from where it stopped, and a
    // zero or negative count throws.
    if (n <= 0) throw std::runtime_error("write to the program failed");
    p += n;
    left -= size_t(n);
  }
}

void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  // Set to -1 so the destructor does not close the descriptor again.
  in_ = -1;
}

bool ChildProcess::fill(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // poll gives 0 on timeout and a negative value on error; both mean no data came in time.
  if (poll(&p, 1, int(timeout.count())) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  // A read of 0 means the program closed its side, which readLine reports as no line.
  if (n <= 0) return false;
  buffer.append(chunk, size_t(n));
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A whole line already buffered returns without reading; its newline is dropped and the bytes
    // after it stay for the next call.
    if (auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    // Each pass waits only for the time still left, so many small reads cannot run past the
    // overall timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(out_, outBuffer_, left)) return std::nullopt;
  }
}

void ChildProcess::signal(int signalNumber) { kill(pid_, signalNumber); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG gives 0 while the program still runs; the loop checks again every 10 ms until the
    // deadline.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Ended by a signal: reaped and marked exited, but there is no exit status to give.
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string ChildProcess::standardError() {
  // Reads chunk after chunk until none comes: after the exit it takes only what is already
  // waiting, before it waits up to 200 ms for each chunk.
  while (fill(err_, errBuffer_, std::chrono::milliseconds(exited_ ? 0 : 200))) {
  }
  return errBuffer_;
}

}  // namespace ltv::test
