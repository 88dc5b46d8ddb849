/*
 * Assembles the rendezvous router with a signaling endpoint over a fresh hub and runs it on the
 * given acceptor until serve_router ends, handing its result back unchanged.
 */
#include "rendezvous_server/local_server.hpp"

#include "rendezvous_server/router.hpp"
#include "rendezvous_server/signaling_hub/hub.hpp"
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"

namespace velmar::rendezvous_server {

support::Awaitable<std::expected<void, rendezvous_server::RendezvousServerError>> serve_rendezvous(
    boost::asio::ip::tcp::acceptor acceptor, rendezvous_server::RendezvousServerConfig config,
    std::vector<support::Executor> workers) {
  rendezvous_server::RouterOptions options;
  // The hub is built on the executor this coroutine runs on, whatever the workers list holds.
  options.signaling = make_hub_signaling_endpoint(SignalingHub(co_await boost::asio::this_coro::executor));
  auto served = co_await rendezvous_server::serve_router(
      std::move(acceptor), rendezvous_server::build_rendezvous_router(std::move(config), std::move(options)), {},
      std::move(workers));
  co_return served;
}

}  // namespace velmar::rendezvous_server
