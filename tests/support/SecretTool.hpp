#pragma once

// What the desktop's own Secret Service client finds, run with a time limit.

#include <cstdio>
#include <string>

namespace ltv::test {

inline std::string secretTool(const std::string& arguments) {
  std::string output;
  FILE* pipe = ::popen(("timeout 20 secret-tool " + arguments + " 2>/dev/null").c_str(), "r");
  if (!pipe) return "<not run>";
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace ltv::test
