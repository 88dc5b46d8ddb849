/*
 * Reads UTF-8 in two ways. sequence_length checks a sequence fully and does not read past the end;
 * validation, counting and the lossy copy are built on it. next_scalar decodes without checking,
 * and the Unicode trimming and the control character scan rest on it, so they need text that has
 * already been validated.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velmar::support {
namespace {

// Length of the sequence starting at text[i], or 0 when it is not well-formed UTF-8.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // ASCII runs (Base64 pictures, most names) are passed eight bytes at a time; the scan stops
  // before the first word with a high bit, which is a character boundary.
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the word without needing alignment, and the mask is the same in each byte, so
    // byte order does not matter.
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  return utf8_scalar_count(bytes.substr(i)).has_value();
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a sequence cut short gives one mark per byte: E4 BD at the
      // end becomes two U+FFFD.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::size_t> utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return std::nullopt;
    i += n;
    ++count;
  }
  return count;
}

// The text must not be empty. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro
// sign. A sequence cut short is decoded from what is left, and the text shrinks on each call, so
// loops over it end.
char32_t next_scalar(std::string_view& text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  char32_t c;
  std::size_t n;
  if (b0 < 0x80) {
    c = b0;
    n = 1;
  } else if (b0 < 0xE0) {
    c = b0 & 0x1F;
    n = 2;
  } else if (b0 < 0xF0) {
    c = b0 & 0x0F;
    n = 3;
  } else {
    c = b0 & 0x07;
    n = 4;
  }
  for (std::size_t k = 1; k < n && k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
  text.remove_prefix(n < text.size() ? n : text.size());
  return c;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_ascii_white_space(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    std::string_view rest = text;
    if (!is_unicode_white_space(next_scalar(rest))) break;
    text = rest;
  }
  // Trailing: step back to the start of the last scalar.
  while (!text.empty()) {
    // Walks back over continuation bytes: U+3000 is E3 80 80, so start moves two bytes back from
    // the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    if (!is_unicode_white_space(next_scalar(last))) break;
    text = text.substr(0, start);
  }
  return text;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decodes scalars instead of testing bytes, because continuation bytes also fall in 0x80-0x9F: the
// euro sign holds 0x82.
bool contains_control_char(std::string_view text) {
  while (!text.empty()) {
    if (is_control_char(next_scalar(text))) return true;
  }
  return false;
}

}  // namespace velmar::support
