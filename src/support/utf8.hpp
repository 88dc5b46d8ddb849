#pragma once
// UTF-8 text helpers with the Unicode rules the wire formats rely on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::support {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode scalar values of valid UTF-8 text; nothing for invalid UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::string_view text);
// The Unicode White_Space property (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);
// Removes White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);
// Removes ASCII white space (space, tab, LF, VT, FF, CR) from both ends.
std::string_view trim_ascii_white_space(std::string_view text);
// Control characters are the general category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control_char(char32_t c);
bool contains_control_char(std::string_view text);

// Decodes the scalar at the front of valid UTF-8 text and advances past it.
char32_t next_scalar(std::string_view& text);

}  // namespace velmar::support
