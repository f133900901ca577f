/*
 * Sends console lines to standard output or standard error, chosen by an atomic flag that can
 * change at any time; a mutex keeps lines from different threads whole.
 */
#include "platform/system/Console.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace ltv::sys {
namespace {

std::atomic<bool> useStandardError{false};
std::mutex writeMutex;

}  // namespace

void setConsoleToStandardError(bool toStandardError) { useStandardError = toStandardError; }

void printToConsole(std::string_view line) {
  // The line break is appended before the lock is taken, so the line and its break go out in a
  // single fwrite.
  std::string text(line);
  text += '\n';
  std::lock_guard lock(writeMutex);
  FILE* out = useStandardError ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace ltv::sys
