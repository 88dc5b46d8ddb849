#pragma once
// Timed rounds of one operation for the benches: the best round shows the cost itself, the
// median also carries whatever else the machine ran.

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmar::bench {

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
  std::sort(times.begin(), times.end());
  return Timing{times[times.size() / 2], times.front()};
}

}  // namespace velmar::bench
