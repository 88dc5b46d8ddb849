/*
 * Puts the approval service's queue and the answers to it into the page's JSON. Each command calls
 * one service method and converts its value or its failure. All of them accept a null service: the
 * two reads then answer as for an empty queue, and a response fails as for an unknown request.
 */
#include "commands/approval.hpp"

#include "database/app_error.hpp"

namespace velmar::commands {

namespace {

CommandResult approval_failure(const services::ConnectionApprovalFailure& f) {
  return fail(database::AppError::custom(display_message(f)));
}

}  // namespace

CommandResult get_connection_approval_request(services::ConnectionApprovalService* service) {
  if (service == nullptr) return support::Json(nullptr);
  auto r = service->pending_request();
  if (!r) return approval_failure(r.error());
  // An empty optional means that nothing waits, which is a success with null, not a failure.
  return *r ? services::connection_approval_request_json(**r) : support::Json(nullptr);
}

CommandResult get_connection_approval_requests(services::ConnectionApprovalService* service) {
  support::Json out = support::Json::array();
  if (service == nullptr) return out;
  auto r = service->pending_requests();
  if (!r) return approval_failure(r.error());
  for (const auto& request : *r) out.push_back(services::connection_approval_request_json(request));
  return out;
}

CommandResult respond_connection_approval(services::ConnectionApprovalService* service, std::string_view session_id,
                                          bool approved) {
  if (service == nullptr) return approval_failure({services::ConnectionApprovalError::RequestNotFound, {}});
  auto r = service->respond(session_id, approved);
  if (!r) return approval_failure(r.error());
  return support::Json(nullptr);
}

}  // namespace velmar::commands
