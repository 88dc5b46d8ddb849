#pragma once
// The approval queue's commands: the request shown now, every request waiting, and the person's
// answer to one. Without an approval service nothing waits, and an answer finds no request.

#include <string_view>

#include "commands/command_error.hpp"
#include "services/connection_approval.hpp"

namespace velmar::commands {

// The request in front of the queue, or null.
CommandResult get_connection_approval_request(services::ConnectionApprovalService* service);
// Every waiting request in the queue's order; an empty array without a service.
CommandResult get_connection_approval_requests(services::ConnectionApprovalService* service);
// The person's answer to the request of `session_id`; null.
CommandResult respond_connection_approval(services::ConnectionApprovalService* service, std::string_view session_id,
                                          bool approved);

}  // namespace velmar::commands
