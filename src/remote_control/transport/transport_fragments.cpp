/*
 * Writes and reads the header of a fragmented message and joins the binary pieces that follow it.
 * A sender asks needs_fragments first and then announces the total with fragment_header. A
 * receiver hands each message of one channel to push in arrival order, since the assembler's state
 * decides whether the next message is read as a header, a piece or an ordinary message.
 */
#include "remote_control/transport/transport_fragments.hpp"

#include <charconv>

namespace velmar::remote_control {
namespace {

constexpr std::string_view kTextKind = "text";
constexpr std::string_view kBinaryKind = "binary";

bool starts_with_prefix(std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return view.starts_with(kFragmentHeaderPrefix);
}

struct Header {
  bool is_text = false;
  std::size_t total = 0;
};

// Nothing unless the text is exactly a header: prefix, kind, one space, decimal digits.
std::optional<Header> parse_header(std::string_view text) {
  if (!text.starts_with(kFragmentHeaderPrefix)) return std::nullopt;
  text.remove_prefix(kFragmentHeaderPrefix.size());
  Header h;
  if (text.starts_with(kTextKind)) {
    h.is_text = true;
    text.remove_prefix(kTextKind.size());
  } else if (text.starts_with(kBinaryKind)) {
    text.remove_prefix(kBinaryKind.size());
  } else {
    return std::nullopt;
  }
  if (!text.starts_with(' ')) return std::nullopt;
  text.remove_prefix(1);
  // Nineteen digits stay below 2^64, so the value fits a 64-bit size_t. "0" is valid but "007" is
  // not, which leaves one spelling for each length.
  if (text.empty() || text.size() > 19 || (text.front() == '0' && text.size() > 1)) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), h.total);
  // from_chars stops at the first character that is no digit, so "12a" parses as 12 and is refused
  // because the end was not reached.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return h;
}

}  // namespace

bool needs_fragments(bool is_text, std::span<const std::uint8_t> bytes) { return is_text && starts_with_prefix(bytes); }

std::string fragment_header(bool is_text, std::size_t total) {
  return std::string(kFragmentHeaderPrefix) + std::string(is_text ? kTextKind : kBinaryKind) + " " +
         std::to_string(total);
}

std::expected<std::optional<FragmentAssembler::Whole>, std::string> FragmentAssembler::push(
    bool is_text, std::vector<std::uint8_t> bytes) {
  if (!assembling_) {
    if (is_text) {
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (auto h = parse_header(text)) {
        // Tested before the reserve below, so a header cannot request more memory than the limit.
        if (h->total > limit_)
          return std::unexpected("分片消息长度 " + std::to_string(h->total) + " 超过上限 " + std::to_string(limit_));
        // No piece follows an empty message, so it is complete now; waiting would stall, as empty
        // pieces are refused.
        if (h->total == 0) return std::optional<Whole>{Whole{h->is_text, {}}};
        assembling_ = true;
        assembling_text_ = h->is_text;
        expected_ = h->total;
        parts_.clear();
        parts_.reserve(h->total);
        return std::optional<Whole>{};
      }
    }
    return std::optional<Whole>{Whole{is_text, std::move(bytes)}};
  }
  // Cannot wrap: while assembling, parts_ is shorter than expected_. With a total of 70000, a
  // first piece of 65536 leaves 4464 for the next.
  const std::size_t left = expected_ - parts_.size();
  if (is_text || bytes.empty() || bytes.size() > kDataChannelPieceBytes || bytes.size() > left) {
    assembling_ = false;
    parts_ = {};
    return std::unexpected(std::string("分片消息的片段无效"));
  }
  parts_.insert(parts_.end(), bytes.begin(), bytes.end());
  if (parts_.size() < expected_) return std::optional<Whole>{};
  assembling_ = false;
  Whole whole{assembling_text_, std::move(parts_)};
  // The vector was moved from; this puts it back into a known empty state.
  parts_ = {};
  return std::optional<Whole>{std::move(whole)};
}

}  // namespace velmar::remote_control
