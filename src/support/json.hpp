#pragma once
// Strict JSON: duplicate keys, deep nesting, trailing text and inexact numbers are errors.
// Objects keep their insertion order so that written JSON has the documented field order.
// The reader is our own: its cost stays linear in the size of the text whatever the number of
// members, and every buffer it reads a string into is wiped, since documents carry secrets.

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/secret_buffer.hpp"

namespace velmar::support {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;  // names what was wrong, e.g. "missing field `code`"
  // Where the reader stopped in the text, counted from 1; 0 and 0 for errors that come from
  // no text (the writer's, and the typed reading of a value already read).
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};
// The message, then " at line L column C" when the error has a place in a text.
std::string describe(const JsonError& e);
// Error("duplicate field `a`", line: 1, column: 12)
std::string diagnostic_form(const JsonError& e);

struct JsonLimits {
  std::size_t max_depth = 32;
};

// Parses one JSON text. Refuses duplicate object keys, nesting deeper than the limit and
// anything but white space after the value.
std::expected<Json, JsonError> parse_json_strict(std::string_view text, JsonLimits limits = {});

// The JSON type name used in error texts: "null", "boolean", "integer", "number", "string", ...
std::string_view json_type_name(const Json& value);

// Serializes compactly; invalid UTF-8 in strings is an error instead of an exception.
std::expected<std::string, JsonError> dump_json(const Json& value);
// The same text, written straight into a wiped buffer: for documents that carry a secret, so
// that no growing string leaves copies of it behind.
std::expected<SecretBuffer, JsonError> dump_json_wiped(const Json& value);

// Reads an integer only from an integer token that fits T: 1.0, 1e3, "1" and out-of-range
// values are errors.
template <std::integral T>
std::expected<T, JsonError> json_integer(const Json& value, std::string_view what) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    } else {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
  } else {
    return std::unexpected(JsonError{"invalid type: " + std::string(json_type_name(value)) +
                                     ", expected an integer for `" + std::string(what) + "`"});
  }
  return std::unexpected(JsonError{"integer out of range for `" + std::string(what) + "`"});
}

// Wipes every string value inside the value, for documents that carried secrets.
void wipe_json_strings(Json& value) noexcept;

// Typed reading of the members of one JSON object.
class JsonObject {
 public:
  // Fails unless value is an object; `what` names it in errors.
  static std::expected<JsonObject, JsonError> from(const Json& value, std::string_view what = "value");

  bool has(std::string_view key) const;
  // The member itself; missing is an error.
  std::expected<const Json*, JsonError> member(std::string_view key) const;

  std::expected<std::string, JsonError> string(std::string_view key) const;
  std::expected<bool, JsonError> boolean(std::string_view key) const;
  std::expected<const Json*, JsonError> array(std::string_view key) const;
  std::expected<JsonObject, JsonError> object(std::string_view key) const;
  template <std::integral T>
  std::expected<T, JsonError> integer(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    return json_integer<T>(**m, key);
  }

  // Absent or null gives nothing; any other type than the expected one is an error.
  std::expected<std::optional<std::string>, JsonError> optional_string(std::string_view key) const;
  template <std::integral T>
  std::expected<std::optional<T>, JsonError> optional_integer(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = json_integer<T>(*v, key);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>{*r};
  }

  // Fails on the first member whose key is not in `allowed`.
  std::expected<void, JsonError> only_keys(std::initializer_list<std::string_view> allowed) const;

  const Json& json() const { return *value_; }

 private:
  explicit JsonObject(const Json* value) : value_(value) {}
  const Json* find(std::string_view key) const;
  const Json* value_;
};

}  // namespace velmar::support
