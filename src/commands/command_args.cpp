/*
 * Finds and checks command arguments inside a JSON value that the caller owns. Every typed read
 * goes through find, which looks up objects by key and arrays by position, and ends in a value or
 * a refusal text in the reader's wording. Arrays work only through `fields`, which supplies the
 * names that positions depend on. The reader and the members it hands out point into the input, so
 * that must outlive them.
 */
#include "commands/command_args.hpp"

#include <algorithm>

namespace velmar::commands {

std::unexpected<CommandFailure> refuse_argument(std::string_view command, std::string_view key, std::string_view why) {
  return refuse(invalid_args_text(command, key, why));
}

std::expected<ArgReader, std::string> ArgReader::fields(support::Json& input, std::span<const std::string_view> names,
                                                        bool every_item, std::string_view what, ArgWording wording) {
  // Built before the checks because wrong_type needs its wording.
  ArgReader reader(input, names, wording);
  if (input.is_object()) return reader;
  if (!input.is_array()) return std::unexpected(reader.wrong_type(input, what));
  // With five names, three items pass unless `every_item` is set, and the last two names then
  // count as absent. Six items are refused either way, in the looser mode as "invalid length 6,
  // expected at most 5 elements".
  const bool fits = every_item ? input.size() == names.size() : input.size() <= names.size();
  if (!fits) {
    return std::unexpected("invalid length " + std::to_string(input.size()) + ", expected " +
                           (every_item ? "" : "at most ") + std::to_string(names.size()) + " elements");
  }
  return reader;
}

support::Json* ArgReader::find(std::string_view key) const {
  if (args_->is_object()) {
    auto it = args_->find(key);
    return it == args_->end() ? nullptr : &*it;
  }
  if (!args_->is_array()) return nullptr;
  // A reader made with the public constructor has no names, so it finds nothing in an array.
  const auto at = std::ranges::find(names_, key);
  if (at == names_.end()) return nullptr;
  const auto position = static_cast<std::size_t>(at - names_.begin());
  return position < args_->size() ? &(*args_)[position] : nullptr;
}

std::expected<support::Json*, std::string> ArgReader::check(support::Json* member, std::string_view key,
                                                            const JsonKind& kind) const {
  if (member == nullptr) return std::unexpected(missing(key));
  if (!kind.accepts(*member)) return std::unexpected(wrong_type(*member, kind.expected, key));
  return member;
}

std::expected<support::Json*, std::string> ArgReader::optional(std::string_view key, const JsonKind& kind) const {
  support::Json* member = find(key);
  // Null is sorted out before the check, which would refuse it as a wrong type. The nullptr
  // returned is a success, distinct from a refusal.
  if (member == nullptr || member->is_null()) return nullptr;
  return check(member, key, kind);
}

std::expected<std::string, std::string> ArgReader::string(std::string_view key) const {
  auto member = required(key, kString);
  if (!member) return std::unexpected(member.error());
  // Copied, not moved: the input keeps its own string, so a caller reading a password still has to
  // wipe the input.
  return std::expected<std::string, std::string>(std::in_place, (*member)->get_ref<const std::string&>());
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_string(std::string_view key) const {
  auto member = optional(key, kString);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(std::in_place, (*member)->get_ref<const std::string&>());
}

std::expected<bool, std::string> ArgReader::boolean(std::string_view key) const {
  auto member = required(key, kBoolean);
  if (!member) return std::unexpected(member.error());
  return (*member)->get<bool>();
}

std::string ArgReader::missing(std::string_view key) const {
  if (wording_.missing_as_field) return "missing field `" + std::string(key) + "`";
  return "missing required key " + std::string(key);
}

// For the number 5 under `displayName`, the field wording gives "invalid type: integer, expected a
// string for `displayName`"; the session wording gives "invalid type: number, expected a string".
std::string ArgReader::wrong_type(const support::Json& value, std::string_view expected, std::string_view key) const {
  const std::string_view type = wording_.library_names ? value.type_name() : support::json_type_name(value);
  std::string text = "invalid type: " + std::string(type) + ", expected " + std::string(expected);
  if (wording_.names_key && !key.empty()) text += " for `" + std::string(key) + "`";
  return text;
}

}  // namespace velmar::commands
