// Edge feedback for libFuzzer from GCC's coverage hook. GCC instruments with
// -fsanitize-coverage=trace-pc only, whose callback today's libFuzzer refuses; the fuzzers link
// with --wrap=__sanitizer_cov_trace_pc, so each instrumented block lands here and bumps a counter
// of its own (by its address) in the section libFuzzer reads as extra counters. GCC's
// trace-cmp callbacks go to libFuzzer as they are, but for those of floating-point compares,
// which it does not take.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t velmar_fuzz_counters[1 << 16];

void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = velmar_fuzz_counters[(pc ^ (pc >> 16)) & 0xFFFF];
  counter = static_cast<std::uint8_t>(counter + 1);
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
