#pragma once
// Unicode case mapping (the one wrapper of ICU).

#include <string>
#include <string_view>

namespace velmar::support {

// The full lower-case mapping of valid UTF-8 text (a character may become several, a final
// capital sigma becomes a final sigma); invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace velmar::support
