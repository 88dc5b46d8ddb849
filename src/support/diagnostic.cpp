/*
 * Builds single-line text for values by appending to strings. Only diag_text quotes and escapes;
 * the tuple, record and list forms join parts that are already rendered, so a raw text passed to
 * them would appear unescaped.
 */
#include "support/diagnostic.hpp"

#include <cstdio>

#include <unicode/uchar.h>

#include "support/utf8.hpp"

namespace velmar::support {

bool is_diag_printable(char32_t c) {
  // From the Unicode data of ICU: control, format, private-use and unassigned code points,
  // separators other than the blank, and combining marks (Grapheme_Extend) are written escaped.
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      break;
  }
  return !u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
}

std::string diag_text(std::string_view text) {
  std::string out = "\"";
  if (!is_valid_utf8(text)) {
    // Never expected (texts are checked UTF-8); show the bytes rather than fail.
    for (unsigned char b : text) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
    return out + "\"";
  }
  while (!text.empty()) {
    // next_scalar shortens text from the front, so the view kept here still starts at the
    // character just read. The difference of the two sizes is its length in bytes, 2 for "é", and
    // those bytes are copied unchanged.
    std::string_view before = text;
    const char32_t c = next_scalar(text);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_diag_printable(c)) {
      out.append(before.substr(0, before.size() - text.size()));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

// Picks the largest unit that fits at least once and writes the remainder as a decimal fraction.
// 1,500,000,000 ns gives 1 and a rest of 500,000,000, so "1.5s". A negative duration is shown as
// "0ns".
std::string diag_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    std::int64_t size;
    int digits;
    const char* name;
  };
  Unit unit{1, 0, "ns"};
  if (ns >= 1'000'000'000)
    unit = {1'000'000'000, 9, "s"};
  else if (ns >= 1'000'000)
    unit = {1'000'000, 6, "ms"};
  else if (ns >= 1'000)
    unit = {1'000, 3, "µs"};
  std::string out = std::to_string(ns / unit.size);
  if (std::int64_t rest = ns % unit.size; rest != 0) {
    std::string frac = std::to_string(rest);
    // The leading zeros must be restored before the trailing ones go: 1,050,000 ns leaves a rest
    // of 50000, padded to "050000" and cut to "05", so "1.05ms" and not "1.5ms". The rest is below
    // the unit size, so it has no more than unit.digits digits and the subtraction cannot wrap.
    frac.insert(0, static_cast<std::size_t>(unit.digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit.name;
}

std::string diag_tuple(std::string_view name, std::string_view inner_form) {
  return std::string(name) + "(" + std::string(inner_form) + ")";
}

// Without fields the result is "Name { }".
std::string diag_record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out = std::string(name) + " {";
  bool first = true;
  for (const auto& [field, form] : fields) {
    out += first ? " " : ", ";
    first = false;
    out += std::string(field) + ": " + form;
  }
  return out + " }";
}

std::string diag_record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  return diag_record(name, std::vector<std::pair<std::string_view, std::string>>(fields));
}

std::string diag_list(const std::vector<std::string>& forms) {
  std::string out = "[";
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (i > 0) out += ", ";
    out += forms[i];
  }
  return out + "]";
}

}  // namespace velmar::support
