/*
 * Maps a method and path to a route and runs that route's handler. The connection calls
 * match_route first, reads the body if reads_json_body says so, and then calls handle, which
 * parses the body and awaits the handler. The builder creates the state that the handlers share.
 */
#include "rendezvous_server/router.hpp"

#include "rendezvous_server/host_listen.hpp"
#include "rendezvous_server/resolve.hpp"

namespace velmar::rendezvous_server {

std::expected<Route, http::status> match_route(http::verb method, std::string_view path) {
  // The remainder must equal a table entry exactly: "/v1/ping" leaves "/ping" and matches, while
  // "/v1/ping/" and "/v1ping" give 404.
  if (!path.starts_with(kRendezvousPrefix)) return std::unexpected(http::status::not_found);
  const auto rest = path.substr(kRendezvousPrefix.size());
  struct Entry {
    std::string_view path;
    http::verb method;
    Route route;
  };
  static constexpr Entry kRoutes[] = {
      {"/signaling/ws", http::verb::get, Route::SignalingWs},
      {"/ping", http::verb::get, Route::Ping},
      {"/rendezvous/resolve", http::verb::post, Route::Resolve},
      {"/rendezvous/host/listen", http::verb::post, Route::HostListen},
      {"/rendezvous/host/heartbeat", http::verb::post, Route::HostHeartbeat},
  };
  for (const auto& e : kRoutes) {
    if (e.path == rest) {
      // The first entry with the path decides, so a second entry for the same path with another
      // method would not be reached.
      if (e.method == method) return e.route;
      return std::unexpected(http::status::method_not_allowed);
    }
  }
  return std::unexpected(http::status::not_found);
}

// Has to agree with the cases in handle that parse a body. For a route missing here the connection
// skips the content type check and leaves the body unread.
bool reads_json_body(Route route) {
  return route == Route::Resolve || route == Route::HostListen || route == Route::HostHeartbeat;
}

support::Awaitable<HandlerResult> RendezvousRouter::handle(Route route, const HttpRequest& request,
                                                           const HandlerContext& ctx) const {
  switch (route) {
    case Route::Ping:
      co_return handle_ping();
    case Route::Resolve: {
      auto body = extract_resolve_request(request.body());
      if (!body) co_return body.error().response();
      // The handler takes the parsed body by reference; awaiting it here keeps that local alive
      // until the handler ends.
      co_return co_await handle_resolve(ctx, *body);
    }
    case Route::HostListen:
    case Route::HostHeartbeat: {
      auto body = extract_host_listen_request(request.body());
      if (!body) co_return body.error().response();
      if (route == Route::HostListen) co_return co_await handle_host_listen(ctx, *body);
      co_return co_await handle_host_heartbeat(ctx, *body);
    }
    case Route::SignalingWs:
      break;  // served by the connection itself
  }
  co_return empty_response(http::status::not_found);
}

RouterPtr build_rendezvous_router(RendezvousServerConfig config, RouterOptions options) {
  // Both pointers are dereferenced at once, so neither may be null; signaling may be.
  auto state = std::make_shared<RendezvousServerState>(std::move(config), *options.wall_clock, *options.random);
  return std::make_shared<const RendezvousRouter>(std::move(state), std::move(options.signaling));
}

}  // namespace velmar::rendezvous_server
