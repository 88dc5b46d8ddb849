#pragma once
// Checks that secrets leave no copy behind: in heap blocks the program frees, and on the stack
// of a thread that handled them. The test program's operator new and delete are replaced for
// this (memory_probe.cpp); they cost one atomic load while no probe is armed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmar::testing {

// A freed block "keeps" a needle when it still holds any 8-byte piece of it, so partial copies
// count too; a needle of 5 to 8 bytes is one piece.
class FreedMemoryProbe {
 public:
  // Arms the probe; only one may be armed at a time. Pass a named list: a temporary one would
  // be freed, needles and all, once the probe is armed.
  explicit FreedMemoryProbe(const std::vector<std::vector<std::uint8_t>>& needles);
  ~FreedMemoryProbe();
  FreedMemoryProbe(const FreedMemoryProbe&) = delete;
  FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;

  // Blocks freed since arming that kept a needle.
  std::size_t hits() const;
  // Where the first few of them were freed, one call stack per hit, for the failure message
  // (addresses as offsets into the program: addr2line -f -C -i -e velmar_tests 0x...).
  std::string where() const;
};

// Looks for needles on the stack of a thread that handles them: while it runs (where live
// short strings sit) and after it ended (where moved-from ones stay behind).
class StackProbe {
 public:
  explicit StackProbe(const std::vector<std::vector<std::uint8_t>>& needles);
  ~StackProbe();
  StackProbe(const StackProbe&) = delete;
  StackProbe& operator=(const StackProbe&) = delete;

  // Runs f on a thread whose zero-filled stack is the probe's, then looks at that stack.
  void run(const std::function<void()>& f);
  // Called by f, on its thread: looks at the whole stack as it is now.
  void look();
  // Whether any look found a piece of a needle.
  bool found() const { return found_; }

 private:
  std::vector<std::vector<std::uint8_t>> pieces_;
  void* stack_ = nullptr;
  bool found_ = false;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace velmar::testing
