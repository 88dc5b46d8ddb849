#pragma once
// The two sources of a control loop in one place: the control channel's events as they arrive,
// and at most one command taken off the loop's bounded queue (so the queue keeps its bound).
// Waiting for either takes nothing, so a wait that is given up (a timer won) loses no item.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "remote_control/transport/data_channel.hpp"
#include "support/async.hpp"
#include "support/channel.hpp"

namespace velmar::remote_control {

template <typename Command>
class ControlInbox {
 public:
  struct ChannelItem {
    std::optional<DataChannelEvent> event;  // nothing: the channel's events have ended
  };
  struct CommandItem {
    std::optional<Command> command;  // nothing: every sender of the queue has gone
  };
  using Item = std::variant<ChannelItem, CommandItem>;

  void push_channel(std::optional<DataChannelEvent> event) {
    {
      std::lock_guard lock(mutex_);
      if (event)
        channel_.push_back(std::move(*event));
      else
        channel_ended_ = true;
    }
    changes_.set(0);
  }
  void put_command(std::optional<Command> command) {
    {
      std::lock_guard lock(mutex_);
      if (command)
        command_ = std::move(command);
      else
        commands_ended_ = true;
    }
    changes_.set(0);
  }
  support::Awaitable<void> readable() {
    for (;;) {
      const auto seen = changes_.version();
      {
        std::lock_guard lock(mutex_);
        if (channel_ready() || command_ready()) co_return;
      }
      (void)co_await changes_.changed(seen);
    }
  }
  support::Awaitable<void> command_slot_free() {
    for (;;) {
      const auto seen = changes_.version();
      {
        std::lock_guard lock(mutex_);
        if (!command_ready()) co_return;
      }
      (void)co_await changes_.changed(seen);
    }
  }
  // When both sources have something, `channel_first` decides which one is taken.
  std::optional<Item> take(bool channel_first) {
    std::optional<Item> out;
    {
      std::lock_guard lock(mutex_);
      const bool channel = channel_ready(), command = command_ready();
      if (channel && (channel_first || !command)) {
        ChannelItem item;
        if (!channel_.empty()) {
          item.event = std::move(channel_.front());
          channel_.pop_front();
        }
        out = Item(std::move(item));
      } else if (command) {
        CommandItem item{std::move(command_)};
        command_.reset();
        out = Item(std::move(item));
      }
    }
    changes_.set(0);  // the command slot may be free again
    return out;
  }

 private:
  bool channel_ready() const { return !channel_.empty() || channel_ended_; }
  bool command_ready() const { return command_.has_value() || commands_ended_; }

  std::mutex mutex_;
  std::deque<DataChannelEvent> channel_;
  bool channel_ended_ = false;
  std::optional<Command> command_;
  bool commands_ended_ = false;
  support::Watch<int> changes_{0};
};

template <typename Command>
support::Awaitable<void> pump_channel_events(DataChannelPtr channel, std::shared_ptr<ControlInbox<Command>> inbox) {
  for (;;) {
    auto event = co_await channel->next_event();
    const bool ended = !event;
    inbox->push_channel(std::move(event));
    if (ended) co_return;
  }
}

template <typename Command>
support::Awaitable<void> pump_commands(support::BoundedReceiver<Command> commands,
                                       std::shared_ptr<ControlInbox<Command>> inbox) {
  for (;;) {
    co_await inbox->command_slot_free();
    auto command = co_await commands.receive();
    const bool ended = !command;
    inbox->put_command(std::move(command));
    if (ended) co_return;
  }
}

}  // namespace velmar::remote_control
