#pragma once
// Messages the WebRTC stack cannot carry as they are. Its SCTP receiver hands a message above
// 65,536 bytes to the data channel in pieces (partial delivery, without telling where the
// message ends), and its sender turns an empty message into a zero-length one that SCTP refuses
// (the channel then closes). Such a message travels as a text header followed by binary pieces
// of at most 65,536 bytes (none for an empty one), which the receiving channel joins again.
// Other messages go out unchanged. Both peers of a session run this transport.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::remote_control {

// What the stack always delivers as one message (RFC 8841's default size).
inline constexpr std::size_t kDataChannelPieceBytes = 65536;
// A text header: this prefix, "text" or "binary", a space and the message's length in bytes.
// 0x1E cannot begin a JSON text, so no message of the system looks like one by chance.
inline constexpr std::string_view kFragmentHeaderPrefix =
    "\x1E"
    "FRAGMENTED ";

// Whether a message goes out as header and pieces: empty, larger than one piece, or a text
// that begins like a header (sent in pieces, so that it arrives as the text it is).
bool needs_fragments(bool is_text, std::span<const std::uint8_t> bytes);
std::string fragment_header(bool is_text, std::size_t total);

// Joins the pieces of one channel's messages, in arrival order.
class FragmentAssembler {
 public:
  // Headers announcing more than `limit` bytes are refused.
  explicit FragmentAssembler(std::size_t limit) : limit_(limit) {}

  struct Whole {
    bool is_text = false;
    std::vector<std::uint8_t> payload;
  };
  // One received message: a whole message, nothing while pieces are still due, or the text of a
  // broken sequence (which is dropped).
  std::expected<std::optional<Whole>, std::string> push(bool is_text, std::vector<std::uint8_t> bytes);

 private:
  std::size_t limit_;
  bool assembling_ = false;
  bool assembling_text_ = false;
  std::size_t expected_ = 0;
  std::vector<std::uint8_t> parts_;
};

}  // namespace velmar::remote_control
