#pragma once
// The heap a test's process holds, and its highest point over a stretch of the test: for
// checks that something large was never kept (or never allocated).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count (its allocator interface; the header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velmar::testing {

// What the allocator has handed out and not taken back (under the address sanitizer without
// its quarantine of freed blocks, which would count what was let go).
inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Samples the live heap every 2 ms from construction until stop() and keeps the highest.
class PeakHeap {
 public:
  PeakHeap()
      : base_(live_heap_bytes()), peak_(base_), thread_([this] {
          while (!stop_) {
            const std::size_t now = live_heap_bytes();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PeakHeap() { stop(); }
  PeakHeap(const PeakHeap&) = delete;
  PeakHeap& operator=(const PeakHeap&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The highest point over the start.
  std::size_t growth() const { return peak_ > base_ ? peak_ - base_ : 0; }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmar::testing
