#pragma once
// The single-line structural rendering of errors and records ("diagnostic form"):
// `Timeout`, `Transport(WebRtc("..."))`, `PayloadTooLarge { actual: 9000, max: 8192 }`.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmar::support {

// A text between double quotes with \" \\ \t \r \n \0 and \u{hex} for characters that are
// not printable (control, format, private-use and unassigned code points, separators other than
// the blank, combining marks).
std::string diag_text(std::string_view text);
// 5s, 1.5s, 100ms, 250µs, 0ns.
std::string diag_duration(std::chrono::nanoseconds d);
// For values whose form is already rendered: Name(inner).
std::string diag_tuple(std::string_view name, std::string_view inner_form);
// Name { a: 1, b: "x" } from already rendered field forms.
std::string diag_record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields);
std::string diag_record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields);
std::string diag_list(const std::vector<std::string>& forms);
inline std::string diag_none() { return "None"; }
inline std::string diag_some(std::string_view inner_form) { return "Some(" + std::string(inner_form) + ")"; }
template <typename T, typename F>
std::string diag_optional(const std::optional<T>& v, F render) {
  return v ? diag_some(render(*v)) : diag_none();
}
template <typename T>
requires std::is_integral_v<T> std::string diag_int(T v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "true" : "false";
  else
    return std::to_string(v);
}
inline std::string diag_bool(bool v) { return v ? "true" : "false"; }

// Whether the character is written as is in a diagnostic text.
bool is_diag_printable(char32_t c);

}  // namespace velmar::support
