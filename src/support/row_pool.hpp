#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace velmar::support {

// A few threads that share one picture's rows with the calling thread. Between jobs they sleep
// on a futex rather than spin: a frame every 33 ms then costs its own work and a few wake-ups,
// where a general task scheduler's workers would spin after every frame and compete with the
// encoder's threads for the cores. One job at a time: a caller that finds the pool busy (the
// other video thread of a process with two sessions) runs its rows itself.
class RowPool {
 public:
  static constexpr std::size_t kMaxParts = 4;

  // The process's pool: min(4, processors) parts, the caller being one of them. Never
  // destroyed, so that a video thread still running at exit never meets a dead pool.
  static RowPool& shared();

  explicit RowPool(std::size_t parts);
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  std::size_t parts() const;

  // body(part, begin, end) over [0, count) in at most parts() contiguous ranges of at least
  // `min_per_part` items (so that a small job is not split); returns once every range ran. The
  // calling thread runs part 0. `part` is below kMaxParts.
  template <typename Body>
  void run(std::size_t count, std::size_t min_per_part, Body&& body) {
    run_erased(count, min_per_part, &invoke<std::remove_reference_t<Body>>, &body);
  }

 private:
  using Erased = void (*)(void*, std::size_t, std::size_t, std::size_t);
  template <typename Body>
  static void invoke(void* body, std::size_t part, std::size_t begin, std::size_t end) {
    (*static_cast<Body*>(body))(part, begin, end);
  }
  void run_erased(std::size_t count, std::size_t min_per_part, Erased fn, void* body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sum of body(begin, end) over [0, count), the ranges shared as RowPool::run shares them.
template <typename Body>
std::uint64_t parallel_sum(std::size_t count, std::size_t min_per_part, Body&& body) {
  std::array<std::uint64_t, RowPool::kMaxParts> sums{};
  RowPool::shared().run(count, min_per_part,
                        [&](std::size_t part, std::size_t begin, std::size_t end) { sums[part] = body(begin, end); });
  std::uint64_t total = 0;
  for (std::uint64_t s : sums) total += s;
  return total;
}

}  // namespace velmar::support
