/*
 * Decides which rendezvous endpoints the controller and the host use, and stores and checks the
 * user's choice. A stored row wins over the environment variables, and those win over the built-in
 * defaults. Whatever the source, an endpoint on the legacy host is replaced by the current default
 * before it is used or saved. Saving refuses an endpoint that does not parse, whereas validation
 * reports problems as a list of issues and never fails.
 */
#include "database/remote_service_config.hpp"

#include <array>

#include "domain/rendezvous_endpoint.hpp"
#include "support/utf8.hpp"

// Set by the build (CMakeLists.txt); these stand in for a compile without it.
#ifndef VELMAR_DEFAULT_RENDEZVOUS_HOST
#define VELMAR_DEFAULT_RENDEZVOUS_HOST "rendezvous.corvane.example"
#endif
#ifndef VELMAR_LEGACY_RENDEZVOUS_HOST
#define VELMAR_LEGACY_RENDEZVOUS_HOST "rv.corvane.example"
#endif

namespace velmar::database {
namespace {

constexpr std::uint8_t kProtectionVersion = 1;
// Shaped like a protected envelope but holding no secret: the table demands the column.
constexpr std::array<std::uint8_t, 2> kEmptyHostToken{0x01, 0x00};

// Host and path are joined as they are, so the path has to bring its own leading slash.
std::string https_endpoint(std::string_view path) {
  return "https://" + std::string(default_rendezvous_host()) + std::string(path);
}

// A value with white space around it is ignored, not trimmed, and the caller falls back to the
// default without an error. UTF-8 is checked before the text is handed to the trimming.
bool usable_override(const std::string& value) {
  return !value.empty() && support::is_valid_utf8(value) && support::trim_unicode_white_space(value) == value;
}

}  // namespace

std::string_view default_rendezvous_host() { return VELMAR_DEFAULT_RENDEZVOUS_HOST; }
std::string_view legacy_rendezvous_host() { return VELMAR_LEGACY_RENDEZVOUS_HOST; }

std::string default_controller_endpoint() { return https_endpoint("/v1/rendezvous/resolve"); }
std::string default_host_endpoint() { return https_endpoint("/v1/rendezvous/host/listen"); }

// On a match the whole URL gives way to default_url, including any path or port of its own. Text
// that does not parse and hosts that are not domain names come back unchanged, so a later endpoint
// check still sees what was entered.
std::string migrate_legacy_endpoint(std::string_view url, std::string_view default_url) {
  auto parsed = support::parse_url(url);
  if (!parsed || parsed->host_kind != support::UrlHostKind::Domain) return std::string(url);
  std::string legacy(legacy_rendezvous_host());
  // The comparison below is exact and the legacy name comes from the build, so capitals in it are
  // lowered first.
  for (char& c : legacy) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return parsed->host == legacy ? std::string(default_url) : std::string(url);
}

std::string endpoint_from_env(const support::Environment& env, std::string_view name, std::string_view default_url) {
  auto value = env.get(name);
  if (!value || !usable_override(*value)) return migrate_legacy_endpoint(default_url, default_url);
  return migrate_legacy_endpoint(*value, default_url);
}

// An empty optional means that nothing was ever saved, which lets the caller turn to the
// environment; a failed read stays an error and does not fall back.
std::expected<std::optional<StoredEndpoints>, AppError> load_remote_service_config(Database& db) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare("SELECT controller_endpoint, host_endpoint FROM remote_service_config WHERE id = 1");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(AppError::database(row.error()));
  if (!*row) return std::optional<StoredEndpoints>{};
  auto controller = stmt->column_text(0);
  auto host = stmt->column_text(1);
  if (!controller || !host)
    return std::unexpected(AppError::database({20 /* SQLITE_MISMATCH */, "remote_service_config 行包含 NULL 值"}));
  return std::optional<StoredEndpoints>{StoredEndpoints{std::move(*controller), std::move(*host)}};
}

std::expected<EffectiveEndpoints, AppError> effective_rendezvous_endpoints(Database& db,
                                                                           const support::Environment& env) {
  auto stored = load_remote_service_config(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto controller_default = default_controller_endpoint();
  const auto host_default = default_host_endpoint();
  // The row counts as a pair: once it exists, neither environment variable is looked at. A legacy
  // host is replaced only in the result, and the row keeps its old text until the next save. The
  // last field tells whether the endpoints came from the row.
  if (*stored) {
    return EffectiveEndpoints{migrate_legacy_endpoint((*stored)->controller_endpoint, controller_default),
                              migrate_legacy_endpoint((*stored)->host_endpoint, host_default), true};
  }
  return EffectiveEndpoints{endpoint_from_env(env, kControllerEndpointVariable, controller_default),
                            endpoint_from_env(env, kHostEndpointVariable, host_default), false};
}

std::expected<support::ParsedUrl, domain::RendezvousClientError> check_rendezvous_endpoint(
    const RendezvousClientSettings& settings) {
  return domain::parse_rendezvous_endpoint(settings.endpoint, settings.timeout_seconds, settings.timeout_nanos);
}

// False for text that does not parse. Such an endpoint therefore counts as configured, and
// validation reports it as invalid, not as a placeholder.
bool names_placeholder_host(std::string_view url) {
  auto parsed = support::parse_url(url);
  return parsed && parsed->host_kind == support::UrlHostKind::Domain && parsed->host == kPlaceholderRendezvousHost;
}

// Each side adds at most one issue, and an endpoint that does not parse takes precedence over a
// placeholder. The controller is checked with a timeout of 10 seconds and the host with 25, the
// same values as when saving.
RemoteServiceStatus validate_remote_service_config(std::string_view controller, std::string_view host) {
  RemoteServiceStatus status;
  status.controller_endpoint_configured = !names_placeholder_host(controller);
  status.host_endpoint_configured = !names_placeholder_host(host);
  status.controller_ready = check_rendezvous_endpoint({std::string(controller), 10, 0}).has_value();
  status.host_ready = check_rendezvous_endpoint({std::string(host), 25, 0}).has_value();
  if (!status.controller_ready)
    status.issues.emplace_back(kControllerEndpointIssue);
  else if (!status.controller_endpoint_configured)
    status.issues.emplace_back(kControllerPlaceholderIssue);
  if (!status.host_ready)
    status.issues.emplace_back(kHostEndpointIssue);
  else if (!status.host_endpoint_configured)
    status.issues.emplace_back(kHostPlaceholderIssue);
  // Up to here ready meant only that the endpoint parses, which the choice of issue above relies
  // on. Narrowing it earlier would report a placeholder as an invalid endpoint.
  status.controller_ready = status.controller_ready && status.controller_endpoint_configured;
  status.host_ready = status.host_ready && status.host_endpoint_configured;
  return status;
}

// Both endpoints are checked before the database is touched, so one bad endpoint keeps the other
// from being saved too. A placeholder host that parses is stored all the same, and the returned
// status names it as an issue.
std::expected<RemoteServiceStatus, AppError> save_remote_service_config(Database& db, std::string_view controller_in,
                                                                        std::string_view host_in) {
  const auto controller = migrate_legacy_endpoint(controller_in, default_controller_endpoint());
  const auto host = migrate_legacy_endpoint(host_in, default_host_endpoint());
  if (auto c = check_rendezvous_endpoint({controller, 10, 0}); !c)
    return std::unexpected(AppError::invalid_input(domain::display_message(c.error())));
  if (auto h = check_rendezvous_endpoint({host, 25, 0}); !h)
    return std::unexpected(AppError::invalid_input(domain::display_message(h.error())));
  {
    // The block ends the statement first and then the connection's lock, before the validation
    // below, which needs no database.
    auto conn = db.lock();
    if (!conn) return std::unexpected(AppError::poisoned());
    auto stmt = (*conn)->prepare(
        "INSERT INTO remote_service_config (id, controller_endpoint, host_endpoint, protection_version, "
        "protected_host_token, updated_at) VALUES (1, ?1, ?2, ?3, ?4, datetime('now', 'localtime')) "
        "ON CONFLICT(id) DO UPDATE SET controller_endpoint = excluded.controller_endpoint, "
        "host_endpoint = excluded.host_endpoint, protection_version = excluded.protection_version, "
        "protected_host_token = excluded.protected_host_token, updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(AppError::database(stmt.error()));
    if (auto b = stmt->bind_text(1, controller); !b) return std::unexpected(AppError::database(b.error()));
    if (auto b = stmt->bind_text(2, host); !b) return std::unexpected(AppError::database(b.error()));
    if (auto b = stmt->bind_int64(3, kProtectionVersion); !b) return std::unexpected(AppError::database(b.error()));
    if (auto b = stmt->bind_blob(4, kEmptyHostToken); !b) return std::unexpected(AppError::database(b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  }
  return validate_remote_service_config(controller, host);
}

}  // namespace velmar::database
