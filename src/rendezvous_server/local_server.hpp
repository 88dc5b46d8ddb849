#pragma once
// The whole local service: the rendezvous router of a configuration with a signaling hub of its
// own on its signaling route.

#include <expected>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rendezvous_server/config.hpp"
#include "rendezvous_server/server.hpp"
#include "support/async.hpp"

namespace velmar::rendezvous_server {

// Serves until cancelled, as serve_router does (connections on the workers, if any).
support::Awaitable<std::expected<void, rendezvous_server::RendezvousServerError>> serve_rendezvous(
    boost::asio::ip::tcp::acceptor acceptor, rendezvous_server::RendezvousServerConfig config,
    std::vector<support::Executor> workers = {});

}  // namespace velmar::rendezvous_server
