#pragma once
// The page side of the bridge and the rules the core applies to every message: the script put
// into each window's top frame (with the window's own random token and label, frozen as
// window.__app), the message form, the reply form, event delivery and the per-window queue of
// events that wait until the page says it is ready.

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velmar::shell {

// Events kept for a page that has not said it is ready; past that the oldest is dropped (a
// page that never gets ready must not grow the core without bound).
inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::size_t kMaxBridgeMessageBytes = 4 * 1024 * 1024;

// 32 hex digits from the system random source.
std::string new_bridge_token();

std::string bridge_script(std::string_view token, std::string_view label);

struct BridgeMessage {
  enum class Kind { Invoke, Ready };
  Kind kind = Kind::Invoke;
  std::string command;
  support::Json args = support::Json::object();
};

enum class BridgeRefusal { Malformed, WrongToken };
std::string_view describe(BridgeRefusal refusal);

// {"t": token, "cmd": name, "args": {...}} or {"t": token, "ready": true}.
std::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view raw, std::string_view token);

// {"ok":true,"data":...} / {"ok":false,"error":...}.
std::string bridge_reply(bool ok, const support::Json& value);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const support::Json& payload);

class PendingEvents {
 public:
  // Scripts to run now (the page is ready) or nothing (queued).
  bool ready() const { return ready_; }
  // Queues the script unless the page is ready; true when it should run at once.
  bool offer(std::string script);
  // Marks the page ready and hands out what waited, in order.
  std::deque<std::string> mark_ready();
  // A new document: its listeners do not exist yet, so events wait again (those already
  // waiting stay for it).
  void reset();
  std::size_t queued() const { return queue_.size(); }

 private:
  bool ready_ = false;
  std::deque<std::string> queue_;
};

}  // namespace velmar::shell
