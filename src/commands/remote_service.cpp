#include "commands/remote_service.hpp"

#include "commands/page_json.hpp"
#include "database/remote_service_config.hpp"

namespace velmar::commands {

CommandResult get_remote_service_status(database::Database& db, const support::Environment& env) {
  auto endpoints = database::effective_rendezvous_endpoints(db, env);
  if (!endpoints) return fail(endpoints.error());
  return remote_service_status_json(
      database::validate_remote_service_config(endpoints->controller_endpoint, endpoints->host_endpoint));
}

CommandResult get_remote_service_config(database::Database& db, const support::Environment& env) {
  auto endpoints = database::effective_rendezvous_endpoints(db, env);
  if (!endpoints) return fail(endpoints.error());
  return remote_service_config_view_json(*endpoints);
}

CommandResult save_remote_service_config(database::Database& db, const support::Json& input) {
  auto read = [&]() -> std::expected<std::pair<std::string, std::string>, support::JsonError> {
    auto obj = support::JsonObject::from(input, "input");
    if (!obj) return std::unexpected(obj.error());
    auto controller = obj->string("controllerEndpoint");
    if (!controller) return std::unexpected(controller.error());
    auto host = obj->string("hostEndpoint");
    if (!host) return std::unexpected(host.error());
    return std::pair{std::move(*controller), std::move(*host)};
  }();
  if (!read) {
    return refuse(invalid_args_text("save_remote_service_config", "input", read.error().message));
  }
  auto status = database::save_remote_service_config(db, read->first, read->second);
  if (!status) return fail(status.error());
  return remote_service_status_json(*status);
}

}  // namespace velmar::commands
