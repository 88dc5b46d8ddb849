#include "commands/authorization.hpp"

#include <charconv>

#include "database/app_config.hpp"
#include "support/log.hpp"

namespace velmar::commands {

using lib::CommandResult;
using lib::fail;
using state::AppError;

namespace {

constexpr std::string_view kLogTarget = "velmar_lib::commands::authorization";

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars takes no sign for unsigned types, so "+-1" and "++1" stay unread.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CommandResult read_back(database::Database& db) {
  auto view = read_authorization_status(db);
  if (!view) return fail(view.error());
  return authorization_status_to_json(*view);
}

}  // namespace

std::optional<std::uint32_t> parse_config_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_config_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::expected<AuthorizationStatusView, AppError> read_authorization_status(database::Database& db) {
  auto version = database::read_app_config_value(db, kAuthorizationVersionKey);
  if (!version) return std::unexpected(version.error());
  auto accepted = database::read_app_config_value(db, kAuthorizationAcceptedAtKey);
  if (!accepted) return std::unexpected(accepted.error());
  AuthorizationStatusView view;
  if (*accepted) view.accepted_at = parse_config_u64(**accepted);
  const bool current = *version && parse_config_u32(**version) == kAuthorizationVersion;
  view.authorized = current && view.accepted_at.has_value();
  return view;
}

support::Json authorization_status_to_json(const AuthorizationStatusView& view) {
  support::Json out = support::Json::object();
  out["authorized"] = view.authorized;
  out["version"] = view.version;
  out["acceptedAt"] = view.accepted_at ? support::Json(*view.accepted_at) : support::Json(nullptr);
  return out;
}

void emit_authorization_changed(lib::ShellOperations& shell, const AuthorizationStatusView& view) {
  shell.emit_all(kAuthorizationChangedEvent, authorization_status_to_json(view));
}

CommandResult get_authorization_status(database::Database& db) { return read_back(db); }

CommandResult accept_authorization(database::Database& db, lib::ShellOperations& shell,
                                   const support::WallClock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    const auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(-since_epoch);
    return fail(AppError::custom("系统时钟无效: " + std::to_string(behind.count()) + "ms"));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (auto r = database::upsert_app_config(db, kAuthorizationVersionKey, std::to_string(kAuthorizationVersion)); !r) {
    return fail(r.error());
  }
  if (auto r = database::upsert_app_config(db, kAuthorizationAcceptedAtKey, std::to_string(seconds)); !r) {
    return fail(r.error());
  }
  auto view = read_authorization_status(db);
  if (!view) return fail(view.error());
  emit_authorization_changed(shell, *view);
  return authorization_status_to_json(*view);
}

support::Awaitable<CommandResult> revoke_authorization(database::SharedDatabase db, lib::ShellOperations& shell,
                                                       lib::ManagedState& sessions) {
  // Every session, the controller sessions included: the page promises that revoking ends
  // what runs now, not only the host's session.
  if (auto stopped = co_await sessions.stop_every_session(); !stopped) {
    support::logger(kLogTarget)->warn("撤销授权时停止远程会话失败，将继续锁定应用: {}", stopped.error());
  }
  for (auto key : {kAuthorizationVersionKey, kAuthorizationAcceptedAtKey}) {
    if (auto r = database::soft_delete_app_config(*db, key); !r) co_return fail(r.error());
  }
  auto view = read_authorization_status(*db);
  if (!view) co_return fail(view.error());
  emit_authorization_changed(shell, *view);
  co_return authorization_status_to_json(*view);
}

}  // namespace velmar::commands
