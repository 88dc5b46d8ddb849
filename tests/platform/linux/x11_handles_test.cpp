// gtest first: Xlib's macros (None, Bool) would break its headers.
// clang-format off
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/x11_handles.hpp"
// clang-format on

namespace velmar::platform::x11 {
namespace {

// A server that refuses a connection for a moment (its queue full while it is busy, seen
// under load as EAGAIN or a reset) must not make a display look absent: every open of a long
// burst succeeds.
TEST(X11Handles, ABurstOfOpensAllSucceed) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
  int failures = 0;
  for (int i = 0; i < 150; ++i) {
    bool lost = false;
    if (!open_display(&lost)) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velmar::platform::x11
