#pragma once
// The pieces that older builds sent messages in: their SCTP receiver handed a message above
// 65,536 bytes over in parts, and their sender could not send an empty one, so such a message
// travelled as a text header followed by binary pieces of at most 65,536 bytes (none for an
// empty one), which the receiving channel joins again. Our SCTP elements carry every message
// whole, so a message goes out as it is, except a text that begins like a header: that one
// still goes as header and pieces, so that it arrives as the text it is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::remote_control {

// The largest piece (RFC 8841's default message size).
inline constexpr std::size_t kDataChannelPieceBytes = 65536;
// A text header: this prefix, "text" or "binary", a space and the message's length in bytes.
// 0x1E cannot begin a JSON text, so no message of the system looks like one by chance.
inline constexpr std::string_view kFragmentHeaderPrefix =
    "\x1E"
    "FRAGMENTED ";

// Whether a message goes out as header and pieces: only a text that begins like a header.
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
