/*
 * Lower-cases UTF-8 through an ICU UnicodeString, under the root locale so that the result does
 * not vary with the machine's language settings.
 */
#include "support/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velmar::support {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace velmar::support
