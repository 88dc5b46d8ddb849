#include "support/diagnostic.hpp"

#include <cstdio>

#include "support/utf8.hpp"

namespace velmar::support {
namespace {

struct Range {
  char32_t first, last;
};

// Format characters (Cf), separators other than U+0020 (Zs, Zl, Zp), combining marks with
// Grapheme_Extend, private use and noncharacters: the ranges that occur in practice.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
    {0x0600, 0x0605}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20FF}, {0x3000, 0x3000},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1D167, 0x1D169},
    {0x1D173, 0x1D182}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool is_diag_printable(char32_t c) {
  if (is_control_char(c)) return false;
  for (const auto& r : kNotPrintable) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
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
    std::string_view before = text;
    const char32_t c = next_scalar(text);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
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

std::string diag_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    std::int64_t size;
    int digits;
    const char* name;
  };
  Unit unit{1, 0, "ns"};
  if (ns >= 1'000'000'000) unit = {1'000'000'000, 9, "s"};
  else if (ns >= 1'000'000) unit = {1'000'000, 6, "ms"};
  else if (ns >= 1'000) unit = {1'000, 3, "µs"};
  std::string out = std::to_string(ns / unit.size);
  if (std::int64_t rest = ns % unit.size; rest != 0) {
    std::string frac = std::to_string(rest);
    frac.insert(0, static_cast<std::size_t>(unit.digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit.name;
}

std::string diag_tuple(std::string_view name, std::string_view inner_form) {
  return std::string(name) + "(" + std::string(inner_form) + ")";
}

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
