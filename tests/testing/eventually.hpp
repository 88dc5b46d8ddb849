#pragma once
// Polls a condition in real time until it holds or the limit passes. Tests bound their waits
// for what other threads or processes do this way; no test asserts how long a wait took.

#include <chrono>
#include <thread>

namespace velmar::testing {

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace velmar::testing
