/*
 * Serves the rendezvous service inside this process. The listener is bound first, because the
 * service's configuration and the READY line both need the port it received; READY comes last
 * before serving, as the parent passes that address on to the other roles.
 */
#include "bin/pellock/server_role.hpp"

#include <chrono>
#include <string>

#include "rendezvous_server/config.hpp"
#include "rendezvous_server/local_server.hpp"
#include "rendezvous_server/server.hpp"

namespace velmar::pellock {

namespace rs = rendezvous_server;

support::Awaitable<CheckerResult<>> run_checker_server() {
  using namespace std::chrono_literals;
  // Port 0 lets the system choose a free port; local_endpoint below tells which one it was.
  auto acceptor = rs::bind_loopback_listener(co_await support::asio::this_coro::executor, 0);
  if (!acceptor) co_return std::unexpected(CheckerError::io(acceptor.error()));
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec)
    co_return std::unexpected(
        CheckerError::io(support::IoError{std::error_code(ec.value(), std::generic_category()), "读取监听地址"}));
  const std::string address = local.address().to_string() + ":" + std::to_string(local.port());
  auto config = rs::RendezvousServerConfig::make("ws://" + address + "/v1/signaling/ws", {}, 120s, 12s);
  if (!config) co_return std::unexpected(CheckerError::typed(config.error()));
  // The socket is already bound here. If the line cannot be printed, the role ends instead of
  // serving unannounced.
  if (auto printed = print_line("READY http://" + address); !printed) co_return std::unexpected(printed.error());
  // Each connection on one thread from accept to close: a shared scheduler's hand-offs between
  // threads, not the requests' work, bound the rate otherwise.
  support::IoWorkers workers;
  auto served =
      co_await rendezvous_server::serve_rendezvous(std::move(*acceptor), std::move(*config), workers.executors());
  if (!served) co_return std::unexpected(CheckerError::typed(served.error()));
  co_return CheckerResult<>{};
}

}  // namespace velmar::pellock
