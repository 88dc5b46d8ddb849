#pragma once
// The routes of the rendezvous service under "/v1" and the shared state they all use. The
// signaling WebSocket route passes the bearer-token admission and is then handed, with its
// connection, to the signaling endpoint that the hub plugs in.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>

#include "rendezvous_server/config.hpp"
#include "rendezvous_server/handler_context.hpp"
#include "rendezvous_server/request_body.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"

namespace velmar::rendezvous_server {

inline constexpr std::string_view kRendezvousPrefix = "/v1";

class SignalingAdmission;

// The hub's side of the signaling route: takes over an admitted upgrade request together with
// its connection and runs it to its end. The admission lives as long as the call.
class SignalingEndpoint {
 public:
  virtual ~SignalingEndpoint() = default;
  virtual support::Awaitable<void> serve(ServerStatePtr state, const SignalingAdmission& admission, HttpRequest request,
                                         boost::beast::tcp_stream stream) = 0;
};

enum class Route { SignalingWs, Ping, Resolve, HostListen, HostHeartbeat };

// The route of a method and path (query excluded), or 404 for an unknown path and 405 for a
// known path with another method.
std::expected<Route, http::status> match_route(http::verb method, std::string_view path);
// POST routes read their body as JSON; the others leave it unread.
bool reads_json_body(Route route);

struct RouterOptions {
  const support::WallClock* wall_clock = &support::system_wall_clock();
  support::RandomSource* random = &support::system_random();
  std::shared_ptr<SignalingEndpoint> signaling;  // none: admitted signaling requests get 404
};

class RendezvousRouter {
 public:
  RendezvousRouter(ServerStatePtr state, std::shared_ptr<SignalingEndpoint> signaling)
      : state_(std::move(state)), signaling_(std::move(signaling)) {}

  const ServerStatePtr& state() const { return state_; }
  SignalingEndpoint* signaling() const { return signaling_.get(); }

  // Runs the handler of a non-signaling route on a request whose body has been read; request
  // and ctx must outlive the call.
  support::Awaitable<HandlerResult> handle(Route route, const HttpRequest& request, const HandlerContext& ctx) const;

 private:
  ServerStatePtr state_;
  std::shared_ptr<SignalingEndpoint> signaling_;
};

using RouterPtr = std::shared_ptr<const RendezvousRouter>;

// Creates the one server state (empty registries, rate limiter swept now, listener ids from 1).
RouterPtr build_rendezvous_router(RendezvousServerConfig config, RouterOptions options = {});

}  // namespace velmar::rendezvous_server
