/*
 * Converts between RtpPacket and its wire form, with multi-byte fields in network byte order.
 * Parsing moves one offset past the CSRC list and the extension, checking it against the size
 * before reading on, and then cuts padding from the end. Serializing writes neither CSRCs nor
 * padding, so a packet that arrived with them comes back out shorter.
 */
#include "remote_control/transport/media_track.hpp"

namespace velmar::remote_control {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Does no bounds check; the caller must have made sure that at + 1 lies inside the span.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each shifted byte is widened to unsigned first: promoted to int, a byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

std::vector<std::uint8_t> serialize_rtp(const RtpPacket& p) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + (p.extension.empty() ? 0 : 4 + p.extension.size()) + p.payload.size());
  const bool has_extension = !p.extension.empty();
  // 0x80 is version 2 in the top two bits; with the extension flag the byte becomes 0x90.
  out.push_back(static_cast<std::uint8_t>(0x80 | (has_extension ? 0x10 : 0)));
  out.push_back(static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | (p.payload_type & 0x7F)));
  put16(out, p.sequence_number);
  put32(out, p.timestamp);
  put32(out, p.ssrc);
  if (has_extension) {
    put16(out, p.extension_profile);
    // The length counts 32-bit words, rounded up: 5 bytes give 2 words and 3 zero bytes of fill.
    // The outer % 4 below keeps 8 bytes from gaining 4 more.
    put16(out, static_cast<std::uint16_t>((p.extension.size() + 3) / 4));
    out.insert(out.end(), p.extension.begin(), p.extension.end());
    out.resize(out.size() + (4 - p.extension.size() % 4) % 4, 0);
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

std::expected<RtpPacket, std::string> parse_rtp(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return std::unexpected(std::string("RTP 包过短"));
  if ((b[0] >> 6) != 2) return std::unexpected(std::string("RTP 版本无效"));
  RtpPacket p;
  const bool padding = (b[0] & 0x20) != 0;
  const bool extension = (b[0] & 0x10) != 0;
  const std::size_t csrc_count = b[0] & 0x0F;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.sequence_number = get16(b, 2);
  p.timestamp = get32(b, 4);
  p.ssrc = get32(b, 8);
  // Two CSRCs, for example, move the offset from 12 to 20.
  std::size_t at = 12 + 4 * csrc_count;
  if (at > b.size()) return std::unexpected(std::string("RTP CSRC 列表越界"));
  if (extension) {
    if (at + 4 > b.size()) return std::unexpected(std::string("RTP 扩展头越界"));
    p.extension_profile = get16(b, at);
    const std::size_t words = get16(b, at + 2);
    at += 4;
    if (at + 4 * words > b.size()) return std::unexpected(std::string("RTP 扩展头越界"));
    // A header of zero words leaves this empty, so serializing the packet again writes no
    // extension.
    p.extension.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 4 * words));
    at += 4 * words;
  }
  std::size_t end = b.size();
  if (padding) {
    // The last byte counts the padding including itself, so zero is invalid. With 20 bytes and the
    // offset at 12, a count of 8 leaves an empty payload and 9 is refused, which keeps the end
    // from falling before the start.
    const std::size_t pad = b[b.size() - 1];
    if (pad == 0 || at + pad > end) return std::unexpected(std::string("RTP 填充长度无效"));
    end -= pad;
  }
  p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
  return p;
}

// The default matches never_waits() returning false; a writer that returns true there must
// override this as well, or its sends are refused.
std::expected<void, std::string> RtpPacketWriter::try_write_rtp(std::vector<std::uint8_t>) {
  return std::unexpected(std::string("RTP 包写入可能需要等待，不能立即发送"));
}

}  // namespace velmar::remote_control
