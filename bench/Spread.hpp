#pragma once
// The median of a bench's repeated figures, with the least and the greatest: machines that others
// share are noisy, so a figure goes out with its range.

#include <algorithm>
#include <vector>

namespace ltv::bench {

struct Spread {
  double median = 0, least = 0, greatest = 0;
};

inline Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return {n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.front(), values.back()};
}

}  // namespace ltv::bench
