#pragma once
// Timed rounds of one operation for the benches: the best round shows the cost itself, the
// median also carries whatever else the machine ran.

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmar::bench {

// The middle value, or the mean of the two middle ones when there is an even number.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timing {
  double median_ms = 0;
  double best_ms = 0;
};

template <typename F>
Timing time_rounds(int rounds, F f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return Timing{median(times), *std::min_element(times.begin(), times.end())};
}

}  // namespace velmar::bench
