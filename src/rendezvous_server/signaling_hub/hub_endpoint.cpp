/*
 * Adapts the signaling hub to the router's endpoint interface: the factory wraps a hub handle and
 * the connection limits in one object, and each serve call turns an admission into the plain
 * values that handle_signaling_ws needs and runs the connection to its end.
 */
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"

#include "rendezvous_server/signaling_admission.hpp"
#include "rendezvous_server/signaling_hub/signaling_ws.hpp"

namespace velmar::rendezvous_server {
namespace {

class HubSignalingEndpoint final : public rendezvous_server::SignalingEndpoint {
 public:
  HubSignalingEndpoint(rendezvous_server::SignalingHub hub, SignalingConnectionLimits limits)
      : hub_(std::move(hub)), limits_(limits) {}
  // The admission is only a reference, so the caller must keep it alive and unreleased until this
  // task completes.
  support::Awaitable<void> serve(rendezvous_server::ServerStatePtr state,
                                 const rendezvous_server::SignalingAdmission& admission,
                                 rendezvous_server::HttpRequest request, boost::beast::tcp_stream stream) override {
    // The state, held by this frame, keeps the clock alive for the connection's life.
    AdmittedSignaling admitted{admission.session_id(), admission.role(), admission.expires_at(), &state->wall_clock()};
    // hub_ is copied, not moved: the copy shares the same sessions, and the endpoint keeps its
    // handle for the next request.
    co_await handle_signaling_ws(std::move(stream), std::move(request), hub_, std::move(admitted), limits_);
  }

 private:
  rendezvous_server::SignalingHub hub_;
  SignalingConnectionLimits limits_;
};

}  // namespace

std::shared_ptr<rendezvous_server::SignalingEndpoint> make_hub_signaling_endpoint(rendezvous_server::SignalingHub hub,
                                                                                  SignalingConnectionLimits limits) {
  return std::make_shared<HubSignalingEndpoint>(std::move(hub), limits);
}

}  // namespace velmar::rendezvous_server
