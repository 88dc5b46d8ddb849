#include "support/row_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace velmar::support {

struct RowPool::Impl {
  std::size_t parts = 1;
  std::mutex busy;  // held by the caller whose job runs
  // A new job is a new generation; the helpers wait for it to change (a futex wait).
  std::atomic<std::uint32_t> generation{0};
  // Helpers still running the current job; the caller waits for it to reach zero.
  std::atomic<std::uint32_t> remaining{0};
  std::atomic<bool> stopping{false};
  // The current job, written before the generation changes and read after it did.
  Erased fn = nullptr;
  void* body = nullptr;
  std::size_t count = 0, used = 0;
  std::vector<std::thread> helpers;
  // What a helper's range threw, handed to the caller (a helper thread must not end the process).
  std::mutex failure_mutex;
  std::exception_ptr failure;

  void run_part(std::size_t part) {
    if (part >= used) return;
    const std::size_t begin = count * part / used, end = count * (part + 1) / used;
    try {
      fn(body, part, begin, end);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  }

  void helper(std::size_t part) {
    pthread_setname_np(pthread_self(), "velmar-rows");
    std::uint32_t seen = 0;
    for (;;) {
      generation.wait(seen, std::memory_order_acquire);
      seen = generation.load(std::memory_order_acquire);
      if (stopping.load(std::memory_order_acquire)) return;
      run_part(part);
      if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining.notify_one();
    }
  }
};

RowPool& RowPool::shared() {
  static RowPool* pool = new RowPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxParts));
  return *pool;
}

RowPool::RowPool(std::size_t parts) : impl_(std::make_unique<Impl>()) {
  impl_->parts = std::clamp<std::size_t>(parts, 1, kMaxParts);
  for (std::size_t p = 1; p < impl_->parts; ++p)
    impl_->helpers.emplace_back([impl = impl_.get(), p] { impl->helper(p); });
}

RowPool::~RowPool() {
  impl_->stopping.store(true, std::memory_order_release);
  impl_->generation.fetch_add(1, std::memory_order_acq_rel);
  impl_->generation.notify_all();
  for (auto& t : impl_->helpers) t.join();
}

std::size_t RowPool::parts() const { return impl_->parts; }

void RowPool::run_erased(std::size_t count, std::size_t min_per_part, Erased fn, void* body) {
  const std::size_t wanted =
      std::min(impl_->parts, std::max<std::size_t>(1, count / std::max<std::size_t>(1, min_per_part)));
  std::unique_lock lock(impl_->busy, std::try_to_lock);
  if (wanted == 1 || !lock.owns_lock()) {
    if (count > 0) fn(body, 0, 0, count);
    return;
  }
  Impl& s = *impl_;
  s.fn = fn;
  s.body = body;
  s.count = count;
  s.used = wanted;
  s.remaining.store(static_cast<std::uint32_t>(s.helpers.size()), std::memory_order_relaxed);
  s.generation.fetch_add(1, std::memory_order_acq_rel);
  s.generation.notify_all();
  s.run_part(0);
  for (std::uint32_t left = s.remaining.load(std::memory_order_acquire); left != 0;
       left = s.remaining.load(std::memory_order_acquire))
    s.remaining.wait(left, std::memory_order_acquire);
  if (std::exception_ptr failed = std::exchange(s.failure, nullptr)) std::rethrow_exception(failed);
}

}  // namespace velmar::support
