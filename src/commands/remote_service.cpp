/*
 * Answers the settings page about the rendezvous endpoints and the host listener. Both reads start
 * from the effective endpoints, which depend on the database and the environment; one answers
 * their validation, the other the values. A save reads its whole input before it touches the
 * database.
 */
#include "commands/remote_service.hpp"

#include "commands/command_args.hpp"
#include "commands/page_json.hpp"
#include "database/remote_service_config.hpp"

namespace velmar::commands {

CommandResult get_remote_service_status(database::Database& db, const support::Environment& env) {
  auto endpoints = database::effective_rendezvous_endpoints(db, env);
  if (!endpoints) return fail(endpoints.error());
  // The status is worked out afresh from the endpoints on each call, so it follows a change in
  // either source.
  return remote_service_status_json(
      database::validate_remote_service_config(endpoints->controller_endpoint, endpoints->host_endpoint));
}

CommandResult get_remote_service_config(database::Database& db, const support::Environment& env) {
  auto endpoints = database::effective_rendezvous_endpoints(db, env);
  if (!endpoints) return fail(endpoints.error());
  return remote_service_config_view_json(*endpoints);
}

CommandResult save_remote_service_config(database::Database& db, support::Json input) {
  constexpr std::string_view kCommand = "save_remote_service_config";
  const ArgReader reader(input, kFieldWording);
  if (!input.is_object()) return refuse_argument(kCommand, "input", reader.wrong_type(input, "an object", "input"));
  auto controller = reader.string("controllerEndpoint");
  if (!controller) return refuse_argument(kCommand, "input", controller.error());
  auto host = reader.string("hostEndpoint");
  if (!host) return refuse_argument(kCommand, "input", host.error());
  // Reached only with both strings read, so a bad hostEndpoint leaves the stored
  // controllerEndpoint untouched. The answer is the status the save itself returns.
  auto status = database::save_remote_service_config(db, *controller, *host);
  if (!status) return fail(status.error());
  return remote_service_status_json(*status);
}

CommandResult get_host_listener_status(const services::HostListenerStatusBoard* board) {
  return services::host_listener_status_json(board ? board->current() : services::HostListenerStatus{});
}

}  // namespace velmar::commands
