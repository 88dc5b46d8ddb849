/*
 * Turns raw request bodies into checked JSON values, with a ready status and message for each way
 * this can fail. The usual path is parse_json_body, then record_fields to pick out the members,
 * then string_field or unit_variant_field on each of them. Text that is not JSON gives status 400,
 * while JSON of the wrong shape gives 422.
 */
#include "rendezvous_server/request_body.hpp"

#include <algorithm>
#include <cctype>

namespace velmar::rendezvous_server {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char may hold, hence the detour
  // through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Parameters, case and outer blanks do not matter: Application/JSON; charset=utf-8 becomes
  // application/json. Without a semicolon find gives npos and substr keeps the whole value.
  auto essence = lower(trim_blank(value.substr(0, value.find(';'))));
  const auto slash = essence.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type(essence.data(), slash);
  const std::string_view subtype = std::string_view(essence).substr(slash + 1);
  // The size test refuses a bare +json with nothing before it; application/problem+json passes.
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

BodyRejection unsupported_media_type() {
  return {http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"};
}
BodyRejection body_too_large() {
  return {http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"};
}
BodyRejection body_unreadable(std::string_view detail) {
  return {http::status::bad_request, "Failed to buffer the request body: " + std::string(detail)};
}
BodyRejection shape_error(std::string_view detail) {
  return {http::status::unprocessable_entity,
          "Failed to deserialize the JSON body into the target type: " + std::string(detail)};
}

std::expected<support::Json, BodyRejection> parse_json_body(std::string_view body) {
  auto parsed = support::parse_json_strict(body);
  if (parsed) return std::move(*parsed);
  const auto message = support::describe(parsed.error());
  // A repeated key counts as a shape error, not a syntax error. It is recognised by the start of
  // the message, so this text must stay in step with what describe writes.
  if (message.starts_with("duplicate field")) return std::unexpected(shape_error(message));
  return std::unexpected(
      BodyRejection{http::status::bad_request, "Failed to parse the request body as JSON: " + message});
}

// Accepts an object or an array holding the values in the order of names; either way the result
// follows that order. The pointers lead into value, which must outlive them unchanged.
std::expected<std::vector<const support::Json*>, BodyRejection> record_fields(const support::Json& value,
                                                                              std::span<const std::string_view> names) {
  std::vector<const support::Json*> out;
  if (value.is_array()) {
    // An array has no names to check, so its length must match exactly: two values for three names
    // are refused.
    if (value.size() != names.size())
      return std::unexpected(shape_error("invalid length " + std::to_string(value.size()) + ", expected an array of " +
                                         std::to_string(names.size()) + " values"));
    for (const auto& v : value) out.push_back(&v);
    return out;
  }
  if (!value.is_object())
    return std::unexpected(shape_error("invalid type: " + std::string(support::json_type_name(value)) +
                                       ", expected an object with " + quoted_list(names)));
  // The first absent name is the one reported, and members not listed in names are ignored.
  for (auto name : names) {
    auto it = value.find(std::string(name));
    if (it == value.end()) return std::unexpected(shape_error("missing field `" + std::string(name) + "`"));
    out.push_back(&*it);
  }
  return out;
}

std::expected<std::string, BodyRejection> string_field(const support::Json& value, std::string_view name) {
  // Nothing is converted: a number or null is refused, though an empty string passes.
  if (!value.is_string())
    return std::unexpected(shape_error("invalid type: " + std::string(support::json_type_name(value)) +
                                       ", expected a string for `" + std::string(name) + "`"));
  return value.get<std::string>();
}

// Reads a variant without data in either of two spellings: the string "Name", or an object with
// that single key and a null value. Whether the name is a known one is left to the caller.
std::expected<std::string, BodyRejection> unit_variant_field(const support::Json& value, std::string_view name) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    text = value.begin().key();
  } else {
    return std::unexpected(shape_error("invalid type: " + std::string(support::json_type_name(value)) +
                                       ", expected a variant name for `" + std::string(name) + "`"));
  }
  return text;
}

}  // namespace velmar::rendezvous_server
