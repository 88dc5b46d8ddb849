#include "testing/raised_exceptions.hpp"

#include <atomic>

#include <dlfcn.h>
#include <unwind.h>

// The program's own definitions of the unwinder's two entry points come first in the lookup, so
// every raise passes here and is handed on to the next definition (the sanitizer's, then the
// unwinder's).

namespace velmar::testing {
namespace {

std::atomic<std::uint64_t> raised{0};

using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);

Raise next_raise(const char* name) { return reinterpret_cast<Raise>(dlsym(RTLD_NEXT, name)); }

}  // namespace

std::uint64_t raised_exceptions() { return raised.load(); }

}  // namespace velmar::testing

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  static const auto next = velmar::testing::next_raise("_Unwind_RaiseException");
  velmar::testing::raised.fetch_add(1);
  return next(exception);
}

extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
  static const auto next = velmar::testing::next_raise("_Unwind_Resume_or_Rethrow");
  velmar::testing::raised.fetch_add(1);
  return next(exception);
}
