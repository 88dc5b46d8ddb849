#include "support/async.hpp"

namespace velmar::support {

Runtime::Runtime(std::size_t workers, std::size_t blocking_workers)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!work_) return;
  work_.reset();
  io_.stop();
  workers_.clear();  // joins
  blocking_.stop();
  blocking_.join();
}

Awaitable<bool> sleep_for(SteadyClock::duration d) {
  Timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace velmar::support
