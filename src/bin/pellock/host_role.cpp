#include "bin/pellock/roles.hpp"

namespace velmar::pellock {

support::Awaitable<CheckerResult<>> run_checker_host(support::Runtime&, std::string, CheckerAuthMode mode) {
  const auto fault = co_await checker_role_fault("host", mode);
  if (!fault) co_return fault;
  co_return std::unexpected(CheckerError::message("pellock 角色尚未实现: host"));
}

}  // namespace velmar::pellock
