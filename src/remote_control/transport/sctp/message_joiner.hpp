#pragma once
// The joining of what the SCTP library hands over of the peer's messages, apart from the
// library (so that the receive path's fuzz harness runs the same code): a message longer than
// the library's partial-delivery point reaches us in parts, each with its stream's number, the
// TSN its message began with and, on the last, the end of the message. Parts of messages on
// several streams come interleaved; so do, on one stream, an unordered message's and an ordered
// one's, and also two ordered messages' (the library was seen to hand over the next one whole
// while one ahead of it was still in parts), whose first parts still come in their order: an
// ordered message that ends before one begun ahead of it on its stream waits for it. Nothing
// above `largest` bytes is joined or delivered: such a message is dropped whole.
//
// With the association's own settings (a partial-delivery point above `largest`) a message in
// parts is always refused at its first part, so that nothing ever waits here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace velmar::remote_control::sctp {

class MessageJoiner {
 public:
  explicit MessageJoiner(std::size_t largest) : largest_(largest) {}

  enum class Outcome {
    Alone,    // a whole message in one part with nothing ahead of it: the caller delivers that part
    Held,     // a part kept until its message, and those ahead of it, end
    Refused,  // the first part past `largest` of a message, which is dropped whole
    Dropped,  // a further part of a refused message
  };
  struct Whole {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> bytes;
  };

  // One part of the message that began at `first_tsn` on `stream`; `last` when it ends it.
  // Whatever outcome, messages may have become ready to go (take_ready).
  Outcome push(std::uint16_t stream, std::uint32_t first_tsn, bool ordered, std::uint32_t ppid,
               std::span<const std::uint8_t> part, bool last);
  // The messages that are whole and whose turn it is, in the order they go.
  std::vector<Whole> take_ready() { return std::exchange(ready_, {}); }
  // The library gave up on a message in parts on `stream`: what it had handed over of that
  // stream's unfinished messages goes, and what waited behind them is ready.
  void abort(std::uint16_t stream);
  // Bytes held for messages not yet gone.
  std::size_t held_bytes() const;

 private:
  struct Message {
    std::uint32_t tsn = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> bytes;
    bool complete = false;
  };
  using Key = std::pair<std::uint16_t, std::uint32_t>;
  void release(std::uint16_t stream);

  std::size_t largest_;
  std::map<std::uint16_t, std::deque<Message>> ordered_;  // per stream, in the order they began
  std::map<Key, Message> unordered_;
  std::set<Key> dropping_;  // refused, with parts still to come
  std::vector<Whole> ready_;
};

}  // namespace velmar::remote_control::sctp
