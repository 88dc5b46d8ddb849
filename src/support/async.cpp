/*
 * Starts and joins the threads that drive the io_contexts: Runtime puts all its workers on one
 * context, IoWorkers gives each thread its own. A work guard keeps run() from returning while
 * nothing is queued.
 */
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
  // The guard doubles as the "still running" flag, so the destructor does nothing after an
  // explicit shutdown.
  if (!work_) return;
  work_.reset();
  // Without the stop, a pending timer would keep run() busy and the join below waiting.
  io_.stop();
  workers_.clear();  // joins
  blocking_.stop();
  blocking_.join();
}

IoWorkers::IoWorkers(std::size_t count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < count; ++i) {
    // One thread each: Asio then skips the locking a shared scheduler needs.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& io : contexts_) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
}

IoWorkers::~IoWorkers() { shutdown(); }

std::vector<Executor> IoWorkers::executors() {
  std::vector<Executor> out;
  for (auto& io : contexts_) out.emplace_back(io->get_executor());
  return out;
}

void IoWorkers::shutdown() {
  if (work_.empty()) return;
  work_.clear();
  for (auto& io : contexts_) io->stop();
  threads_.clear();  // joins
}

Awaitable<bool> sleep_for(SteadyClock::duration d) {
  Timer timer(co_await asio::this_coro::executor, d);
  // as_tuple delivers a cancellation as an error code instead of an exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace velmar::support
