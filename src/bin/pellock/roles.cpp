/*
 * Turns a configured fault into a failure of one role, so that the parent's handling of failing
 * children can be exercised. A fault that does not match the role or mode lets the role go on.
 */
#include "bin/pellock/roles.hpp"

#include "support/async.hpp"

namespace velmar::pellock {

support::Awaitable<CheckerResult<>> checker_role_fault(std::string_view role, CheckerAuthMode mode) {
  using namespace std::chrono_literals;
  const auto fault = checker_fault();
  if (!fault) co_return CheckerResult<>{};
  if (role == "host" && *fault == "host-exit-early")
    co_return std::unexpected(CheckerError::message("故障注入: host-exit-early"));
  // The 15 s outlast the parent's 10 s limit.
  if (role == "host" && *fault == "host-no-marker") {
    (void)co_await support::sleep_for(15s);
    co_return std::unexpected(CheckerError::message("故障注入: host-no-marker"));
  }
  if (role == "controller" && *fault == "controller-fail-permanent" && mode == CheckerAuthMode::Permanent)
    co_return std::unexpected(CheckerError::message("故障注入: controller-fail-permanent"));
  co_return CheckerResult<>{};
}

}  // namespace velmar::pellock
