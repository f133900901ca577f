#include "platform/foundation/Uuid.hpp"

#include <sys/random.h>

#include <cstdint>
#include <iterator>
#include <random>

namespace ltv {

// Record ids need uniqueness, not secrecy: a generator per thread, seeded from the system's
// entropy, is fast enough to make an id for every record the store reads.
std::string newUuid() {
  thread_local std::mt19937_64 engine = [] {
    // The kernel's pool, read directly: std::random_device first probes the processor's random
    // instructions, which under a hypervisor costs tens of microseconds of each thread's start.
    std::uint32_t words[8];
    if (::getrandom(words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
      std::random_device entropy;
      for (auto& word : words) word = entropy();
    }
    std::seed_seq seed(std::begin(words), std::end(words));
    return std::mt19937_64(seed);
  }();
  std::uint64_t high = engine();
  std::uint64_t low = engine();
  high = (high & ~0xF000ull) | 0x4000ull;                       // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(36, '-');
  int at = 0;
  auto put = [&](std::uint64_t bits, int shift) { text[at++] = kHex[(bits >> shift) & 0xF]; };
  for (int i = 0; i < 16; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    put(high, 60 - 4 * i);
  }
  for (int i = 0; i < 16; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    put(low, 60 - 4 * i);
  }
  return text;
}

}  // namespace ltv
