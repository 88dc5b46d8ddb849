#pragma once
// What a route handler gets besides its body: the shared state, the client's address and a
// way to notice that the client went away during a long wait.

#include <optional>

#include <boost/asio/ip/address.hpp>

#include "rendezvous_server/registries.hpp"
#include "rendezvous_server/responses.hpp"
#include "support/async.hpp"

namespace velmar::rendezvous_server {

class ConnectionWatch {
 public:
  // Completes when the client has closed or reset its connection; never for a client that is
  // still there (it is cancelled then).
  virtual support::Awaitable<void> closed() = 0;

 protected:
  ~ConnectionWatch() = default;
};

struct HandlerContext {
  ServerStatePtr state;
  boost::asio::ip::address client;
  ConnectionWatch* watch;  // the connection's; outlives the handler
};

// Nothing: the client is gone and no answer is written.
using HandlerResult = std::optional<HttpResponse>;

}  // namespace velmar::rendezvous_server
