#include "services/remote_session_error.hpp"

#include "support/diagnostic.hpp"

namespace velmar::services {

std::string display_message(const RemoteSessionError& e) { return "启动远程会话失败: " + e.text(); }

std::string diagnostic_form(const RemoteSessionError& e) {
  return support::diag_tuple("StartFailed", support::diag_text(e.text()));
}

std::expected<std::uint64_t, RemoteSessionError> unix_seconds_now(const support::WallClock& clock) {
  const auto since = clock.now().time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(RemoteSessionError::start_failed(std::string(kInvalidSystemTimeText)));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace velmar::services
