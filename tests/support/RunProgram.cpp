/*
 * Runs a command synchronously under the timeout utility, with the tests' patience in seconds as
 * its limit, and captures its standard output and error; outputOf keeps only the output, trimmed.
 */
#include "tests/support/RunProgram.hpp"

#include <glib.h>

#include "tests/support/Patience.hpp"

namespace ltv::test {

ProgramResult runProgram(const std::vector<std::string>& argv) {
  std::vector<std::string> bounded{"timeout", std::to_string(std::chrono::seconds(patience).count())};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& arg : bounded) args.push_back(arg.data());
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait = 0;
  ProgramResult result;
  if (g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait, nullptr)) {
    // Death by a signal reads as -1, and so does a failed spawn because the default stays;
    // otherwise the exit code is kept, so exit 3 gives 3.
    result.exitStatus = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    if (result.exitStatus == 124) result.exitStatus = -1;  // timeout stopped it
  }
  result.output = out ? out : "";
  result.errors = err ? err : "";
  g_free(out);
  g_free(err);
  return result;
}

std::string outputOf(const std::vector<std::string>& argv) {
  std::string output = runProgram(argv).output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace ltv::test
