#pragma once
// The joining of what the SCTP library hands over of the peer's messages, apart from the
// library (so that the receive path's fuzz harness runs the same code): a message longer than
// the library's partial-delivery point reaches us in parts, each with its stream's number, the
// TSN its message began with and, on the last, the end of the message. Parts of messages on
// several streams, and of an unordered message beside an ordered one on the same stream, may
// come interleaved. Nothing above `largest` bytes is joined or delivered: such a message is
// dropped whole.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace velmar::remote_control::sctp {

class MessageJoiner {
 public:
  explicit MessageJoiner(std::size_t largest) : largest_(largest) {}

  enum class Outcome {
    Alone,    // a whole message in one part: the caller delivers that part as it is
    Joined,   // the last part of a message: take_joined() holds the whole message
    Held,     // a part kept until its message ends
    Refused,  // the first part past `largest` of a message, which is dropped whole
    Dropped,  // a further part of a refused message
  };

  // One part of the message that began at `first_tsn` on `stream`; `last` when it ends it.
  Outcome push(std::uint16_t stream, std::uint32_t first_tsn, std::span<const std::uint8_t> part, bool last);
  // The message that the last Joined completed.
  std::vector<std::uint8_t> take_joined() { return std::exchange(joined_, {}); }
  // The library gave up on the message in parts on `stream`: what it had handed over goes.
  void abort(std::uint16_t stream);
  // Bytes held for messages not yet ended.
  std::size_t held_bytes() const;

 private:
  struct Partial {
    std::vector<std::uint8_t> bytes;
    bool refused = false;
  };
  std::size_t largest_;
  std::map<std::pair<std::uint16_t, std::uint32_t>, Partial> partial_;
  std::vector<std::uint8_t> joined_;
};

}  // namespace velmar::remote_control::sctp
