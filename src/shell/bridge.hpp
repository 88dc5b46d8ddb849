#pragma once
// The page side of the bridge and the rules the core applies to every message: the script put
// into each window's top frame (with the window's own random token and label, frozen as
// window.__app), the message form, the reply form, event delivery and the per-window queue of
// events that wait until the page says it is ready. A window gets only the events its page
// listens to, each handed to one fixed page function with the payload as its argument.

#include <cstddef>
#include <deque>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velmar::shell {

// Events kept for a page that has not said it is ready; past that the oldest is dropped (a
// page that never gets ready must not grow the core without bound).
inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::size_t kMaxBridgeMessageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxEventNameBytes = 256;

// 32 hex digits from the system random source.
std::string new_bridge_token();

std::string bridge_script(std::string_view token, std::string_view label);

struct BridgeMessage {
  enum class Kind { Invoke, Ready, Listen };
  Kind kind = Kind::Invoke;
  std::string command;  // for Listen, the event's name
  bool listening = false;
  support::Json args = support::Json::object();
};

enum class BridgeRefusal { Malformed, WrongToken };
std::string_view describe(BridgeRefusal refusal);

// {"t": token, "cmd": name, "args": {...}}, {"t": token, "ready": true} or
// {"t": token, "listen": event, "on": bool}.
std::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view raw, std::string_view token);

// {"ok":true,"data":...} / {"ok":false,"error":...}.
std::string bridge_reply(bool ok, const support::Json& value);

// One event for a page: its name and its payload as JSON text.
struct PageEvent {
  std::string name;
  std::string payload;
  friend bool operator==(const PageEvent&, const PageEvent&) = default;
};
PageEvent page_event(std::string_view event, const support::Json& payload);
// The body of the page function every event is handed to, with the arguments `event` (the
// name) and `payload` (the JSON text).
std::string_view event_call_body();

// One window's events: those its page listens to, held back until the page is ready.
class PendingEvents {
 public:
  bool ready() const { return ready_; }
  // The page's first listener of an event came (on) or its last one went.
  void listen(const std::string& event, bool on);
  bool listens(std::string_view event) const;
  // Queues the event unless the page is ready; true when it should be delivered at once (the
  // page is ready and listens to it).
  bool offer(PageEvent event);
  // Marks the page ready and hands out what waited and it listens to, in order.
  std::deque<PageEvent> mark_ready();
  // A new document: its listeners do not exist yet, so events wait again (those already
  // waiting stay for it).
  void reset();
  std::size_t queued() const { return queue_.size(); }

 private:
  bool ready_ = false;
  std::set<std::string, std::less<>> listened_;
  std::deque<PageEvent> queue_;
};

}  // namespace velmar::shell
