#pragma once
// The two rendezvous endpoints in force: a pair saved in remote_service_config, else the
// environment overrides, else the built-in defaults; URLs on the legacy default host are
// rewritten to the current default. Also the checks, status and save behind the page's
// service-configuration commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "domain/rendezvous_error.hpp"
#include "support/environment.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace velmar::database {

// Build settings (CMake's VELMAR_DEFAULT_RENDEZVOUS_HOST and VELMAR_LEGACY_RENDEZVOUS_HOST): the
// rendezvous host that the built-in endpoints name, and the host that older builds defaulted to.
std::string_view default_rendezvous_host();
std::string_view legacy_rendezvous_host();
// The host the built-in endpoints name when the build names no service (CMake's default of
// VELMAR_DEFAULT_RENDEZVOUS_HOST): a placeholder that no service answers at.
inline constexpr std::string_view kPlaceholderRendezvousHost = "rendezvous.corvane.example";
// True when the URL's host is that placeholder: the endpoint is not configured, and nothing
// needs to ask the network about it.
bool names_placeholder_host(std::string_view url);
inline constexpr std::string_view kControllerEndpointVariable = "REMOTE_RENDEZVOUS_ENDPOINT";
inline constexpr std::string_view kHostEndpointVariable = "REMOTE_HOST_RENDEZVOUS_ENDPOINT";

// "https://<default host>/v1/rendezvous/resolve" and ".../v1/rendezvous/host/listen".
std::string default_controller_endpoint();
std::string default_host_endpoint();

// The default of the same kind when the URL names the legacy host (case ignored); else the text.
std::string migrate_legacy_endpoint(std::string_view url, std::string_view default_url);
// The variable when it is set, valid UTF-8, not empty and without surrounding white space
// (never trimmed); else the default. Then the legacy rewrite.
std::string endpoint_from_env(const support::Environment& env, std::string_view name, std::string_view default_url);

struct StoredEndpoints {
  std::string controller_endpoint;
  std::string host_endpoint;
};
std::expected<std::optional<StoredEndpoints>, database::AppError> load_remote_service_config(Database& db);

struct EffectiveEndpoints {
  std::string controller_endpoint;
  std::string host_endpoint;
  bool persisted = false;  // the pair came from the table
};
// The environment is consulted only when nothing is stored.
std::expected<EffectiveEndpoints, database::AppError> effective_rendezvous_endpoints(
    Database& db, const support::Environment& env = support::process_environment());

struct RendezvousClientSettings {
  std::string endpoint;
  std::uint64_t timeout_seconds = 0;
  std::uint32_t timeout_nanos = 0;
};
std::expected<support::ParsedUrl, domain::RendezvousClientError> check_rendezvous_endpoint(
    const RendezvousClientSettings& settings);

struct RemoteServiceStatus {
  bool controller_endpoint_configured = true;  // names a service (not the placeholder host)
  bool host_endpoint_configured = true;
  bool controller_ready = false;
  bool host_ready = false;
  std::vector<std::string> issues;
};
inline constexpr std::string_view kControllerEndpointIssue =
    "Controller rendezvous 地址格式无效；非本机地址必须使用 HTTPS";
inline constexpr std::string_view kHostEndpointIssue = "Host rendezvous 地址格式无效；非本机地址必须使用 HTTPS";
inline constexpr std::string_view kControllerPlaceholderIssue =
    "Controller rendezvous 地址是内置的占位地址，未指向任何服务";
inline constexpr std::string_view kHostPlaceholderIssue = "Host rendezvous 地址是内置的占位地址，未指向任何服务";

// The controller URL checked with 10 s, the host URL with 25 s; an issue text per failing URL.
// A URL on the placeholder host passes the check but is neither configured nor ready.
RemoteServiceStatus validate_remote_service_config(std::string_view controller, std::string_view host);
// Rewrites legacy URLs, checks both (the first failure is InvalidInput with its text and
// stores nothing), upserts row 1 and answers the status of the saved pair.
std::expected<RemoteServiceStatus, database::AppError> save_remote_service_config(Database& db,
                                                                                  std::string_view controller,
                                                                                  std::string_view host);

}  // namespace velmar::database
