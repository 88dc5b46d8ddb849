#include "support/random.hpp"

#include <sodium.h>

namespace velmar::support {
namespace {

class SodiumRandom final : public RandomSource {
 public:
  SodiumRandom() {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing secure can run
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

RandomSource& system_random() {
  static SodiumRandom source;
  return source;
}

}  // namespace velmar::support
