/*
 * Finds needles left in memory in two ways that share one search, holds_piece. The replaced global
 * operators send each delete through look_at, which, while a FreedMemoryProbe is armed, searches
 * the block before it goes back to malloc and records hits and call stacks in the ArmedProbe. A
 * StackProbe instead lends a thread a zeroed block as its stack and searches that. `armed` and
 * `looking` tie deletes on other threads to the armed probe's lifetime.
 */
#include "testing/memory_probe.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>

namespace velmar::testing {
namespace {

constexpr std::size_t kPiece = 8;
constexpr std::size_t kShortestNeedle = 5;
constexpr std::size_t kRecordedStacks = 4;

struct ArmedProbe {
  std::vector<std::vector<std::uint8_t>> pieces;
  std::atomic<std::size_t> hits{0};
  std::mutex mutex;
  std::vector<std::string> stacks;
};

std::atomic<ArmedProbe*> armed{nullptr};
// Deletes looking at the armed probe now: it is freed only once none is, or a runtime thread's
// delete could still be reading it after the test dropped it.
std::atomic<int> looking{0};
thread_local bool inside_probe = false;  // the probe's own allocations are not looked at

// Cuts each needle into pieces side by side, not overlapping, and leaves out a tail shorter than a
// piece: 20 bytes give pieces at 0 and 8, and the last 4 are not searched for. A 6-byte needle is
// one piece of 6.
std::vector<std::vector<std::uint8_t>> pieces_of(const std::vector<std::vector<std::uint8_t>>& needles) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& n : needles) {
    if (n.size() < kShortestNeedle) throw std::invalid_argument("a needle needs at least 5 bytes");
    const std::size_t piece = std::min(kPiece, n.size());
    for (std::size_t at = 0; at + piece <= n.size(); at += piece)
      out.emplace_back(n.begin() + at, n.begin() + at + piece);
  }
  return out;
}

// Reads raw memory, a sanitizer build's stack red zones included, so it is left uninstrumented
// and searches by itself rather than through the sanitizer's checked memmem.
__attribute__((no_sanitize("address", "undefined"))) bool holds_piece(
    const void* data, std::size_t size, const std::vector<std::vector<std::uint8_t>>& pieces) {
  const auto* bytes = static_cast<const volatile std::uint8_t*>(data);
  for (const auto& p : pieces) {
    const std::uint8_t* needle = p.data();
    const std::size_t n = p.size();
    for (std::size_t at = 0; n <= size && at + n <= size; ++at) {
      std::size_t k = 0;
      while (k < n && bytes[at + k] == needle[k]) ++k;
      if (k == n) return true;
    }
  }
  return false;
}

std::string call_stack() {
  std::array<void*, 24> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** names = ::backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 2; names != nullptr && i < n; ++i) out += std::string("    ") + names[i] + "\n";
  std::free(names);
  return out;
}

void look_at(void* p) {
  if (p == nullptr || inside_probe) return;
  // Counted before `armed` is read: either the load below sees the null the destructor stored, or
  // the destructor sees this count and waits. In the other order the probe could be deleted
  // between the two steps.
  looking.fetch_add(1);
  struct Leave {
    ~Leave() { looking.fetch_sub(1); }
  } leave;
  ArmedProbe* probe = armed.load();
  if (probe == nullptr) return;
  // Recording a hit allocates and frees through these same operators; without the flag a nested
  // delete could come back here and lock the mutex its own thread holds.
  inside_probe = true;
  // The usable size can exceed what was asked for, so bytes past the requested size are searched
  // too.
  if (holds_piece(p, ::malloc_usable_size(p), probe->pieces)) {
    probe->hits.fetch_add(1);
    std::lock_guard lock(probe->mutex);
    if (probe->stacks.size() < kRecordedStacks) probe->stacks.push_back(call_stack());
  }
  inside_probe = false;
}

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

ArmedProbe* current() { return armed.load(std::memory_order_acquire); }

}  // namespace

FreedMemoryProbe::FreedMemoryProbe(const std::vector<std::vector<std::uint8_t>>& needles) {
  auto* probe = new ArmedProbe;
  probe->pieces = pieces_of(needles);
  ArmedProbe* expected = nullptr;
  // The pieces are filled in before this exchange, as deletes on other threads read them without a
  // lock once it succeeds.
  if (!armed.compare_exchange_strong(expected, probe)) {
    delete probe;
    throw std::logic_error("another memory probe is armed");
  }
}

FreedMemoryProbe::~FreedMemoryProbe() {
  ArmedProbe* probe = armed.exchange(nullptr);
  while (looking.load() != 0) std::this_thread::yield();
  // Freeing the pieces passes through look_at as well; with `armed` already cleared they do not
  // count as hits of this probe.
  delete probe;
}

std::size_t FreedMemoryProbe::hits() const { return current()->hits.load(); }

std::string FreedMemoryProbe::where() const {
  ArmedProbe* probe = current();
  std::lock_guard lock(probe->mutex);
  std::string out;
  for (const auto& s : probe->stacks) out += "  freed at:\n" + s;
  return out;
}

constexpr std::size_t kProbeStack = 1 << 20;

StackProbe::StackProbe(const std::vector<std::vector<std::uint8_t>>& needles) : pieces_(pieces_of(needles)) {
  stack_ = std::aligned_alloc(4096, kProbeStack);
  if (stack_ == nullptr) throw std::bad_alloc();
  // Zeroed so that what an earlier user of this heap block left cannot pass for a copy the thread
  // made.
  std::memset(stack_, 0, kProbeStack);
}

StackProbe::~StackProbe() { std::free(stack_); }

// Once true, found_ stays true and later calls skip the search.
void StackProbe::look() { found_ = found_ || holds_piece(stack_, kProbeStack, pieces_); }

void StackProbe::run(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack_, kProbeStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's f, which stays valid because run joins before it
  // returns. The join also means that f's own calls to look() are over before the last look.
  const int started = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  if (started != 0) throw std::runtime_error("cannot start the probe thread");
  pthread_join(thread, nullptr);
  look();
}

}  // namespace velmar::testing

// The whole test program allocates through these, so that freed blocks can be looked at.
void* operator new(std::size_t size) { return velmar::testing::allocate(size); }
void* operator new[](std::size_t size) { return velmar::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept {
  velmar::testing::look_at(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  velmar::testing::look_at(p);
  std::free(p);
}
// These forward to the plain forms, so a block is looked at once whichever form frees it.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete[](p); }
