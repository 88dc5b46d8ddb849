#pragma once
// One reader of the page's command arguments: the members of a JSON object by key (or the items
// of an array, by position), checked for their type and refused with the texts the page has
// always been given. A member is handed out in place, so that a caller moves a typed password
// out of the call instead of copying it.

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "support/json.hpp"

namespace velmar::commands {

// The refusal of the argument `key` of `command`, as the page receives it.
std::unexpected<CommandFailure> refuse_argument(std::string_view command, std::string_view key, std::string_view why);

// How one place words its refusals; each keeps the words its callers have always seen.
struct ArgWording {
  bool missing_as_field;  // "missing field `key`"; otherwise "missing required key key"
  bool names_key;         // a wrong type ends in "for `key`"
  bool library_names;     // the JSON library's type names ("number" for any number); otherwise ours ("integer")
};
// The dispatcher's arguments.
inline constexpr ArgWording kArgumentWording{false, false, false};
// The fields of an input object: the favourites, the rendezvous endpoints.
inline constexpr ArgWording kFieldWording{true, true, false};
// The fields of start_remote_session's input.
inline constexpr ArgWording kSessionInputWording{true, false, true};

// What a member must be, and how a refusal names what was expected.
struct JsonKind {
  bool (*accepts)(const support::Json&);
  std::string_view expected;
};
inline constexpr JsonKind kString{[](const support::Json& v) { return v.is_string(); }, "a string"};
inline constexpr JsonKind kBoolean{[](const support::Json& v) { return v.is_boolean(); }, "a boolean"};
inline constexpr JsonKind kSequence{[](const support::Json& v) { return v.is_array(); }, "a sequence"};
// An object, or an array read by position.
inline constexpr JsonKind kStruct{[](const support::Json& v) { return v.is_object() || v.is_array(); }, "a struct"};

class ArgReader {
 public:
  // The members of `args` by key; a value that is not an object has none.
  ArgReader(support::Json& args, ArgWording wording) : args_(&args), wording_(wording) {}

  // An input given as an object (by key) or as an array (by position, in the order of
  // `names`: at most that many items, or exactly that many with `every_item`); any other value
  // is refused as not `what`. `names` outlives the reader.
  static std::expected<ArgReader, std::string> fields(support::Json& input, std::span<const std::string_view> names,
                                                      bool every_item, std::string_view what, ArgWording wording);

  // The member, or nullptr when it is absent.
  support::Json* find(std::string_view key) const;
  // `member` (the one of `key`, nullptr when absent) when it is of `kind`, else the refusal.
  std::expected<support::Json*, std::string> check(support::Json* member, std::string_view key,
                                                   const JsonKind& kind) const;
  std::expected<support::Json*, std::string> required(std::string_view key, const JsonKind& kind) const {
    return check(find(key), key, kind);
  }
  // Absent and null give nullptr.
  std::expected<support::Json*, std::string> optional(std::string_view key, const JsonKind& kind) const;

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  // An integer token that fits T (support::json_integer's texts, which always name the key).
  template <std::integral T>
  std::expected<T, std::string> integer(std::string_view key) const {
    const support::Json* member = find(key);
    if (member == nullptr) return std::unexpected(missing(key));
    auto n = support::json_integer<T>(*member, key);
    if (!n) return std::unexpected(n.error().message);
    return *n;
  }

  // The refusal texts themselves, for what a caller checks on its own.
  std::string missing(std::string_view key) const;
  // `key` empty: the value as a whole, which no wording names.
  std::string wrong_type(const support::Json& value, std::string_view expected, std::string_view key = {}) const;

 private:
  ArgReader(support::Json& input, std::span<const std::string_view> names, ArgWording wording)
      : args_(&input), names_(names), wording_(wording) {}

  support::Json* args_;
  std::span<const std::string_view> names_;  // the positions of an array's items
  ArgWording wording_;
};

}  // namespace velmar::commands
