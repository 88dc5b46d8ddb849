/*
 * Reads, records and withdraws the acceptance of the user agreement, kept as a version row and a
 * time row. Accepting and revoking share an order: change the rows, read the status back, send it
 * to the windows, return it. The event and the answer therefore show what the database holds, not
 * what the command meant to write. By the time of the send the change is stored, so a failed send
 * is only logged.
 */
#include "commands/authorization.hpp"

#include "database/app_config.hpp"
#include "support/log.hpp"

namespace velmar::commands {

using database::AppError;

namespace {

constexpr std::string_view kLogTarget = "velmar_lib::commands::authorization";

CommandResult read_back(database::Database& db) {
  auto view = read_authorization_status(db);
  if (!view) return fail(view.error());
  return services::authorization_status_json(*view);
}

}  // namespace

std::expected<void, std::string> emit_authorization_changed(services::ShellOperations& shell,
                                                            const AuthorizationStatusView& view) {
  return shell.emit_all(kAuthorizationChangedEvent, services::authorization_status_json(view));
}

CommandResult get_authorization_status(database::Database& db) { return read_back(db); }

CommandResult accept_authorization(database::Database& db, services::ShellOperations& shell,
                                   const support::WallClock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  // A clock set before 1970 would give a negative acceptance time, so it is refused before
  // anything is written. The sign is turned for the text: 1.5 seconds before the epoch reads as
  // 1500ms.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    const auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(-since_epoch);
    return fail(AppError::custom("系统时钟无效: " + std::to_string(behind.count()) + "ms"));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto version = std::to_string(services::kRequiredAuthorizationVersion);
  if (auto r = database::upsert_app_config(db, services::kAuthorizationVersionKey, version); !r) {
    return fail(r.error());
  }
  if (auto r = database::upsert_app_config(db, services::kAuthorizationAcceptedAtKey, std::to_string(seconds)); !r) {
    return fail(r.error());
  }
  auto view = read_authorization_status(db);
  if (!view) return fail(view.error());
  if (auto sent = emit_authorization_changed(shell, *view); !sent) {
    support::logger(kLogTarget)->warn("授权状态已保存，但通知其他窗口失败: {}", sent.error());
  }
  return services::authorization_status_json(*view);
}

// `db` is a shared handle kept in the coroutine's frame across the await; `shell` and `sessions`
// are references that must stay valid until it ends.
support::Awaitable<CommandResult> revoke_authorization(database::SharedDatabase db, services::ShellOperations& shell,
                                                       services::ManagedState& sessions) {
  // Every session, the controller sessions included: the page promises that revoking ends
  // what runs now, not only the host's session.
  if (auto stopped = co_await sessions.stop_every_session(); !stopped) {
    // There is no return here: a session that cannot be stopped must not keep the agreement
    // accepted.
    support::logger(kLogTarget)->warn("撤销授权时停止远程会话失败，将继续锁定应用: {}", stopped.error());
  }
  for (auto key : {services::kAuthorizationVersionKey, services::kAuthorizationAcceptedAtKey}) {
    if (auto r = database::soft_delete_app_config(*db, key); !r) co_return fail(r.error());
  }
  auto view = read_authorization_status(*db);
  if (!view) co_return fail(view.error());
  if (auto sent = emit_authorization_changed(shell, *view); !sent) {
    support::logger(kLogTarget)->warn("授权已撤销，但通知其他窗口失败: {}", sent.error());
  }
  co_return services::authorization_status_json(*view);
}

}  // namespace velmar::commands
