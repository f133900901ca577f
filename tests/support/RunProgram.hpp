#pragma once

// Runs a program to its end (found on PATH, stopped after the tests' patience) and gives what it
// wrote.

#include <string>
#include <vector>

namespace ltv::test {

struct ProgramResult {
  int exitStatus = -1;  // -1 when it could not start or did not end by itself
  std::string output;
  std::string errors;
  bool succeeded() const { return exitStatus == 0; }
};

ProgramResult runProgram(const std::vector<std::string>& argv);

// The output without its trailing line break.
std::string outputOf(const std::vector<std::string>& argv);

}  // namespace ltv::test
