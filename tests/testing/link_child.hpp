#pragma once
// Tests across a delayed, lossy link (DelayedLink) run again in a child process, which makes
// its namespaces before it starts threads of its own work (as unshare and setns need).

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/lossy_network.hpp"

namespace velmar::testing {

inline constexpr const char* kLinkChildVariable = "VELMAR_TEST_LINK_CHILD";

inline bool in_link_child() { return std::getenv(kLinkChildVariable) != nullptr; }

// Runs the current test again in a child process: the test's outcome is the child's, or a skip
// where namespaces cannot be made. Called outside that child.
inline void run_in_link_child() {
  if (!run_quietly("unshare -n true")) GTEST_SKIP() << "network namespaces cannot be made here";
  for (const char* tool : {"nft", "vde_switch", "wirefilter"})
    ASSERT_TRUE(run_quietly(std::string("command -v ") + tool))
        << tool << " (Debian's nftables and vde2) is needed for this test";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = std::string(kLinkChildVariable) + "=1 /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=" + info->test_suite_name() + "." + info->name();
  EXPECT_EQ(std::system(command.c_str()), 0) << "the run across the link failed (its output is above)";
}

}  // namespace velmar::testing
