#pragma once
// Awaiting a coroutine that runs on an executor of its own, with the caller's cancellation
// forwarded to it there.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"

namespace velmar::support {

// Awaits op run on ex (a strand of its own, as a socket's reader and writer need), as
// co_await co_spawn(ex, op, use_awaitable) would: the caller's cancellation reaches op on ex, op's
// value or exception comes back, and the caller resumes only once op has ended. That co_spawn
// posts the cancellation to ex with a pointer into the caller's cancellation slot; when op ends
// meanwhile (the other branch of a group won as op finished), the caller clears the slot before
// the post runs and the cancellation writes to freed memory. Here the cancellation and op's end
// meet in state they share, and a cancellation that reaches ex after op's end goes nowhere.
template <typename T>
Awaitable<T> await_on(Executor ex, Awaitable<T> op) {
  struct State {
    explicit State(const Executor& home) : ended(home, 1) {}
    // Both touched on ex only: op's end is handed over there and the cancellation posted there.
    asio::cancellation_signal cancel;
    bool running = true;
    // Closed, never sent to, when op ends (see Wakers).
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, auto... value) {
                   state->running = false;
                   state->failure = e;
                   if constexpr (!std::is_void_v<T>) {
                     if (!e) state->value.emplace(std::move(value)...);
                   }
                   state->ended.close();
                 }));
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) {
    slot.assign([state, ex](asio::cancellation_type type) {
      asio::post(ex, [state, type] {
        if (state->running) state->cancel.emit(type);
      });
    });
  }
  // Once cancelled, this coroutine still waits for op's end, as co_spawn's caller does.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await state->ended.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  if (slot.is_connected()) slot.clear();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

}  // namespace velmar::support
