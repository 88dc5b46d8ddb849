#pragma once
// Random source seam: secrets and nonces come from a RandomSource so tests can fix them.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace velmar::support {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source (getrandom through libsodium).
RandomSource& system_random();

// Test double: hands out the given bytes in a cycle.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> pattern) : pattern_(std::move(pattern)) {}
  void fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mutex_);
    for (auto& b : out) {
      b = pattern_.empty() ? 0 : pattern_[next_++ % pattern_.size()];
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> pattern_;
  std::size_t next_ = 0;
};

}  // namespace velmar::support
