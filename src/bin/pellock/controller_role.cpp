#include "bin/pellock/roles.hpp"

namespace velmar::pellock {

support::Awaitable<CheckerResult<>> run_checker_controller(support::Runtime&, std::string, std::string,
                                                           CheckerAuthMode mode) {
  const auto fault = co_await checker_role_fault("controller", mode);
  if (!fault) co_return fault;
  co_return std::unexpected(CheckerError::message("pellock 角色尚未实现: controller"));
}

}  // namespace velmar::pellock
