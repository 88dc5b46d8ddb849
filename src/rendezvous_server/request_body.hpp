#pragma once
// Reading a POST body as JSON before a handler runs, with the plain-text refusals that a
// body which cannot be read gets (415, 400, 422; 413 comes from the body limit while reading).

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "rendezvous_server/responses.hpp"
#include "support/json.hpp"

namespace velmar::rendezvous_server {

using HttpRequest = http::request<http::string_body>;

inline constexpr std::size_t kRequestBodyLimit = 16384;

struct BodyRejection {
  http::status status;
  std::string text;
  HttpResponse response() const { return text_response(status, text); }
};

// application/json, or any application/...+json, parameters allowed.
bool is_json_content_type(std::string_view value);
BodyRejection unsupported_media_type();
BodyRejection body_too_large();
BodyRejection body_unreadable(std::string_view detail);

// JSON syntax (400) or, for a repeated key, shape (422).
std::expected<support::Json, BodyRejection> parse_json_body(std::string_view body);
BodyRejection shape_error(std::string_view detail);

// The members of a record given as an object (keys in any order, unknown keys skipped, every
// name required) or as an array of exactly names.size() values in that order.
std::expected<std::vector<const support::Json*>, BodyRejection> record_fields(const support::Json& value,
                                                                              std::span<const std::string_view> names);
std::expected<std::string, BodyRejection> string_field(const support::Json& value, std::string_view name);
template <typename T>
std::expected<T, BodyRejection> integer_field(const support::Json& value, std::string_view name) {
  auto r = support::json_integer<T>(value, name);
  if (!r) return std::unexpected(shape_error(r.error().message));
  return *r;
}
// The name of a unit enum value: a string, or an object whose only key is the name, with null.
std::expected<std::string, BodyRejection> unit_variant_field(const support::Json& value, std::string_view name);

}  // namespace velmar::rendezvous_server
