#pragma once
// URL-safe Base64 without padding, the text form of keys, signatures and nonces on the wire;
// and standard padded Base64 for the page, which decodes it with atob.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::support {

enum class Base64Error {
  InvalidCharacter,  // outside A-Z a-z 0-9 - _, padding included
  InvalidLength,     // a length of 4n+1 characters encodes no byte sequence
  NonCanonical,      // trailing bits set: re-encoding would give another text
};
std::string_view display_message(Base64Error e);

std::string encode_base64url(std::span<const std::uint8_t> bytes);
// Accepts only the canonical text: decode(encode(x)) == x and encode(decode(t)) == t.
std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64url(std::string_view text);
// The same into a caller's buffer (for secrets); out must hold decoded_base64url_size(text) bytes.
std::expected<std::size_t, Base64Error> decode_base64url_into(std::string_view text, std::span<std::uint8_t> out);
std::size_t decoded_base64url_size(std::string_view text);

// RFC 4648 Base64 with "+", "/" and "=" padding, no line breaks.
std::string encode_base64_padded(std::span<const std::uint8_t> bytes);

}  // namespace velmar::support
