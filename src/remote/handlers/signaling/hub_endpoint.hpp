#pragma once
// Plugs the signaling hub into the rendezvous server's signaling route.

#include <memory>

#include "rendezvous_server/router.hpp"
#include "remote/handlers/signaling/signaling_ws.hpp"
#include "remote/signaling/hub.hpp"

namespace velmar::remote::handlers::signaling {

// The hub's side of the route: every admitted request goes to the one hub of the server.
std::shared_ptr<rendezvous_server::SignalingEndpoint> make_hub_signaling_endpoint(remote::signaling::SignalingHub hub,
                                                                                SignalingConnectionLimits limits = {});

}  // namespace velmar::remote::handlers::signaling
