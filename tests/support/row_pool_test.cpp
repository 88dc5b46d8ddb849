#include "support/row_pool.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

// Every item is visited exactly once, in contiguous ranges of at least the minimum; small jobs
// stay on the calling thread.
TEST(RowPool, EachItemOnceInAtMostFourRanges) {
  RowPool pool(4);
  struct Row {
    std::size_t count, min_per_part, max_ranges;
  };
  for (const Row row : {Row{0, 1, 0}, Row{1, 1, 1}, Row{3, 1, 3}, Row{540, 64, 4}, Row{100, 64, 1}, Row{1000, 1, 4}}) {
    SCOPED_TRACE(row.count);
    std::vector<std::atomic<int>> seen(row.count);
    std::atomic<std::size_t> ranges{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> all_on_caller{true};
    pool.run(row.count, row.min_per_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
      EXPECT_LT(part, RowPool::kMaxParts);
      EXPECT_LT(begin, end);
      if (row.max_ranges > 1) {
        EXPECT_GE(end - begin, std::min(row.min_per_part, row.count));
      }
      if (std::this_thread::get_id() != caller) all_on_caller = false;
      ++ranges;
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    EXPECT_LE(ranges.load(), row.max_ranges);
    if (row.max_ranges <= 1) {
      EXPECT_TRUE(all_on_caller.load());
    }
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  }
  EXPECT_EQ(parallel_sum(1000, 10, [](std::size_t b, std::size_t e) { return std::uint64_t(e - b); }), 1000u);
}

// Two callers at once: the one that finds the pool busy runs its whole job itself, and both
// get every item; a throw in a helper's range reaches the caller and leaves the pool usable.
TEST(RowPool, ABusyPoolRunsTheJobOnItsCallerAndAThrowReachesTheCaller) {
  RowPool pool(4);
  std::atomic<bool> first_inside{false}, release{false};
  std::atomic<std::size_t> first_total{0};
  std::thread first([&] {
    pool.run(400, 1, [&](std::size_t part, std::size_t begin, std::size_t end) {
      if (part == 0) {
        first_inside = true;
        while (!release) std::this_thread::yield();
      }
      first_total += end - begin;
    });
  });
  while (!first_inside) std::this_thread::yield();
  std::size_t second_ranges = 0, second_total = 0;
  pool.run(400, 1, [&](std::size_t, std::size_t begin, std::size_t end) {
    ++second_ranges;
    second_total += end - begin;
  });
  release = true;
  first.join();
  EXPECT_EQ(first_total.load(), 400u);
  EXPECT_EQ(second_ranges, 1u);
  EXPECT_EQ(second_total, 400u);

  EXPECT_THROW(pool.run(400, 1,
                        [](std::size_t part, std::size_t, std::size_t) {
                          if (part == 3) throw std::runtime_error("range failed");
                        }),
               std::runtime_error);
  EXPECT_EQ(parallel_sum(400, 1, [](std::size_t b, std::size_t e) { return std::uint64_t(e - b); }), 400u);
}

}  // namespace
}  // namespace velmar::support
