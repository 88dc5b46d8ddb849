#pragma once
// A value behind a blocking mutex that remembers when a holder failed while holding it
// (an exception left the guard's scope). Later locks then fail instead of seeing a value
// that may be half changed.

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace velmar::support {

struct PoisonedLock {
  static constexpr const char* kText = "poisoned lock: another task failed inside";
};

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  std::expected<Guard, PoisonedLock> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(PoisonedLock{});
    return guard;
  }

  // For tests of the poisoned path.
  void poison_for_test() {
    std::lock_guard l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace velmar::support
