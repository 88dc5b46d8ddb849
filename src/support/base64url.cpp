/*
 * Converts bytes to Base64 text and back. The URL-safe encoder and the decoder share one alphabet,
 * which the decoder reads through a reverse table built at compile time. Decoding into a caller's
 * span does all the checking, and the vector form only allocates the buffer and passes errors on.
 * The padded encoder has its own alphabet and no decoder here.
 */
#include "support/base64url.hpp"

#include <array>

namespace velmar::support {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// One entry for each byte value, so that a lookup needs no range check; -1 marks a byte outside
// the alphabet.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string_view display_message(Base64Error e) {
  switch (e) {
    case Base64Error::InvalidCharacter:
      return "Base64 文本包含无效字符";
    case Base64Error::InvalidLength:
      return "Base64 文本长度无效";
    case Base64Error::NonCanonical:
      return "Base64 文本不是规范形式";
  }
  // Reached only by a value that is none of the enumerators.
  return "Base64 文本无效";
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact length, 4n/3 rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two characters; the low four bits of the second stay zero, as the decoder
  // demands.
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

// Rounds down, dropping the leftover bits: 2, 3 and 4 characters give 1, 2 and 3 bytes.
std::size_t decoded_base64url_size(std::string_view text) { return text.size() * 3 / 4; }

std::expected<std::size_t, Base64Error> decode_base64url_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 4 == 1) return std::unexpected(Base64Error::InvalidLength);
  const std::size_t size = decoded_base64url_size(text);
  if (out.size() < size) return std::unexpected(Base64Error::InvalidLength);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (char c : text) {
    const int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return std::unexpected(Base64Error::InvalidCharacter);
    // Old bits are never cleared: they shift out at the top, and at most the low 12 matter. "_w"
    // gives 63 and 48, so acc is 4080: the byte is 255 and the four bits left are zero. "_x" would
    // leave a 1 and be refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Written before the rest of the text is checked, so after an error out may hold part of the
      // result.
      out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or another text would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(Base64Error::NonCanonical);
  return o;
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64url(std::string_view text) {
  std::vector<std::uint8_t> out(decoded_base64url_size(text));
  auto n = decode_base64url_into(text, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

std::string encode_base64_padded(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written in place into the final size: the texts are pictures of some hundred KiB.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const std::uint8_t* p = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    // Needs no mask, since n has only 24 bits.
    o[0] = kStandard[n >> 18];
    o[1] = kStandard[(n >> 12) & 63];
    o[2] = kStandard[(n >> 6) & 63];
    o[3] = kStandard[n & 63];
  }
  // Places not written here keep the '=' the string was filled with: the single byte 255 becomes
  // "/w==".
  if (const std::size_t rest = bytes.size() - whole; rest > 0) {
    std::uint32_t n = std::uint32_t{p[whole]} << 16;
    if (rest == 2) n |= std::uint32_t{p[whole + 1]} << 8;
    o[0] = kStandard[n >> 18];
    o[1] = kStandard[(n >> 12) & 63];
    if (rest == 2) o[2] = kStandard[(n >> 6) & 63];
  }
  return out;
}

}  // namespace velmar::support
