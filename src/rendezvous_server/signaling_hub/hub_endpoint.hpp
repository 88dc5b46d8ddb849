#pragma once
// Plugs the signaling hub into the rendezvous server's signaling route.

#include <memory>

#include "rendezvous_server/router.hpp"
#include "rendezvous_server/signaling_hub/hub.hpp"
#include "rendezvous_server/signaling_hub/signaling_ws.hpp"

namespace velmar::rendezvous_server {

// The hub's side of the route: every admitted request goes to the one hub of the server.
std::shared_ptr<rendezvous_server::SignalingEndpoint> make_hub_signaling_endpoint(
    rendezvous_server::SignalingHub hub, SignalingConnectionLimits limits = {});

}  // namespace velmar::rendezvous_server
