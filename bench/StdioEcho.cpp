// The floor of a call over standard input and output: reads each line, parses it as the bridge
// does, and writes the answer the bridge would give a call resolved without data.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

int main() {
  std::string line;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) return 0;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != '\n') {
        line += chunk[i];
        continue;
      }
      const auto call = nlohmann::json::parse(line, nullptr, false);
      line.clear();
      const bool isCall = call.is_object() && call.value("id", nlohmann::json()).is_string() &&
                          call.value("plugin", nlohmann::json()).is_string() &&
                          call.value("method", nlohmann::json()).is_string();
      std::string answer =
          (isCall ? nlohmann::json{{"id", call["id"]}, {"resolved", true}} : nlohmann::json{{"error", "not a call"}})
              .dump() +
          "\n";
      if (::write(STDOUT_FILENO, answer.data(), answer.size()) < 0) return 1;
    }
  }
}
