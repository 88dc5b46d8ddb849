/*
 * Adapts the signaling hub to the server's endpoint interface: an incoming request and its stream
 * are moved into the WebSocket handler, which works on the hub handle kept by this endpoint.
 */
#include "remote/handlers/signaling/hub_endpoint.hpp"

#include "remote/handlers/signaling/signaling_ws.hpp"

namespace velmar::remote::handlers::signaling {
namespace {

class HubSignalingEndpoint final : public rendezvous_server::SignalingEndpoint {
 public:
  explicit HubSignalingEndpoint(remote::signaling::SignalingHub hub) : hub_(std::move(hub)) {}
  support::Awaitable<void> serve(rendezvous_server::ServerStatePtr, rendezvous_server::HttpRequest request,
                                 boost::beast::tcp_stream stream) override {
    co_await handle_signaling_ws(std::move(stream), std::move(request), hub_);
  }

 private:
  // A handle, not the hub itself: copies of it share one set of sessions.
  remote::signaling::SignalingHub hub_;
};

}  // namespace

std::shared_ptr<rendezvous_server::SignalingEndpoint> make_hub_signaling_endpoint(remote::signaling::SignalingHub hub) {
  return std::make_shared<HubSignalingEndpoint>(std::move(hub));
}

}  // namespace velmar::remote::handlers::signaling
