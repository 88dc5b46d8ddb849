#pragma once
// The host's approval queue: a controller asking for manual approval waits here (at most 8 at
// once, 60 s each) while the approval window, an event and a notification ask the person at
// the host; the page answers by command. A waiting operation that is dropped (the handshake's
// time limit, a cancelled host start) takes its own entry out again.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/schema/migrations.hpp"
#include "domain/access_mode.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "services/shell_operations.hpp"
#include "support/async.hpp"
#include "support/json.hpp"

namespace velmar::services {

inline constexpr std::size_t kMaxPendingApprovals = 8;
inline constexpr std::chrono::seconds kApprovalDeadline{60};
inline constexpr std::string_view kApprovalWindowLabel = "connection-approval";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kConnectionRequestEvent = "remote-session://connection-request";
inline constexpr std::string_view kApprovalNotificationTitle = "Corvane 远程连接请求";

enum class ConnectionApprovalError {
  TooManyPending,
  StateUnavailable,
  PublishFailed,
  TimedOut,
  Rejected,
  ResponseDropped,
  RequestNotFound,
  InvalidControllerIdentity,
};

struct ConnectionApprovalFailure {
  ConnectionApprovalError kind;
  std::string detail;  // PublishFailed: the bridge's failure text
};
std::string display_message(const ConnectionApprovalFailure& f);

struct ConnectionApprovalRequest {
  std::string session_id;
  std::string controller_device_id;
  std::string controller_device_code;
  domain::RemoteMode mode = domain::RemoteMode::View;
  std::vector<domain::RemoteCapability> requested_capabilities;
  std::uint64_t expires_in_seconds = 60;
  // No controller reached this host under the code before; or one with another device id did
  // (the code may have been ground out of a key made for it).
  bool first_contact = false;
  bool identity_changed = false;
};
// {"sessionId","controllerDeviceId","controllerDeviceCode","mode","requestedCapabilities","expiresInSeconds",
//  "firstContact","identityChanged"}.
support::Json connection_approval_request_json(const ConnectionApprovalRequest& request);
// The notification's body for the request, with the card's mark of a first contact or of a
// changed identity.
std::string approval_notification_body(const ConnectionApprovalRequest& request);

class ConnectionApprovalService final : public remote_control::ConnectionApprovalCallback,
                                        public std::enable_shared_from_this<ConnectionApprovalService> {
 public:
  // The shell (and the pool, which reads the history) outlives the service.
  explicit ConnectionApprovalService(ShellOperations& shell, support::asio::thread_pool* blocking_pool = nullptr)
      : shell_(&shell), blocking_pool_(blocking_pool) {}

  // Completes when the page answered, the deadline passed or the request could not be shown.
  support::Awaitable<std::expected<void, ConnectionApprovalFailure>> request_connection_approval(
      std::string session_id, std::string controller_device_id, domain::RemoteMode mode,
      std::vector<domain::RemoteCapability> capabilities);

  // The handshake's callback: approved true, any failure false; the outcome tells a request
  // left unanswered apart.
  support::Awaitable<bool> request_approval(std::string session_id, std::string controller_device_id,
                                            domain::RemoteMode mode,
                                            std::vector<domain::RemoteCapability> capabilities) override;
  support::Awaitable<remote_control::ApprovalAnswer> request_approval_outcome(
      std::string session_id, std::string controller_device_id, domain::RemoteMode mode,
      std::vector<domain::RemoteCapability> capabilities) override;

  std::expected<std::optional<ConnectionApprovalRequest>, ConnectionApprovalFailure> pending_request() const;
  std::expected<std::vector<ConnectionApprovalRequest>, ConnectionApprovalFailure> pending_requests() const;
  std::expected<void, ConnectionApprovalFailure> respond(std::string_view session_id, bool approved);

  // Where the controllers that reached this host are remembered (read on the blocking pool);
  // without it, or when it cannot be read, a request carries neither mark.
  void set_identity_history(database::SharedDatabase db) { history_ = std::move(db); }

  // For tests of the poisoned path.
  void poison_for_test();

 private:
  struct Reply;
  struct Pending {
    ConnectionApprovalRequest request;
    std::shared_ptr<Reply> reply;
  };
  // Takes out this request's own entry. One that ended unanswered (its deadline passed, or its
  // controller went away) is remembered for a while in the same step, so that an answer the page
  // sends at any moment after finds it either waiting or ended, and learns why it came too late.
  void remove(const std::shared_ptr<Reply>& reply, const std::string& session_id,
              std::optional<ConnectionApprovalError> unanswered);
  void hide_when_idle();
  // The history's word on the controller: first contact, changed identity; neither when unknown.
  support::Awaitable<std::pair<bool, bool>> history_marks(std::string code, std::string device_id);

  ShellOperations* shell_;
  support::asio::thread_pool* blocking_pool_;
  database::SharedDatabase history_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::deque<Pending> pending_;
  std::deque<std::pair<std::string, ConnectionApprovalError>> ended_;  // newest at the back
};

}  // namespace velmar::services
