#include "support/json.hpp"

#include <vector>

#include "support/secret_buffer.hpp"

namespace velmar::support {
namespace {

// Builds the value like nlohmann's own DOM parser, refusing what the strict form forbids.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictSax(JsonLimits limits) : limits_(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    Json& obj = *stack_.back();
    if (obj.contains(k)) return fail("duplicate field `" + k + "`");
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      std::string what = ex.what();
      // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 5: ".
      if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
      error_ = what.empty() ? "syntax error at byte " + std::to_string(position) + " near '" + token + "'" : what;
    }
    return false;
  }

  std::expected<Json, JsonError> result() && {
    if (!error_.empty()) return std::unexpected(JsonError{error_});
    return std::move(root_);
  }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(value));
    return &it.value();
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= limits_.max_depth) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  JsonLimits limits_;
  Json root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

std::expected<Json, JsonError> parse_json_strict(std::string_view text, JsonLimits limits) {
  StrictSax sax(limits);
  try {
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
  return std::move(sax).result();
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: break;
  }
  return "discarded";
}

std::expected<std::string, JsonError> dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

std::expected<JsonObject, JsonError> JsonObject::from(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return std::unexpected(JsonError{"invalid type: " + std::string(json_type_name(value)) + ", expected an object for `" +
                                     std::string(what) + "`"});
  }
  return JsonObject(&value);
}

const Json* JsonObject::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

bool JsonObject::has(std::string_view key) const { return find(key) != nullptr; }

std::expected<const Json*, JsonError> JsonObject::member(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
  return v;
}

namespace {
JsonError wrong_type(const Json& v, std::string_view expected, std::string_view key) {
  return JsonError{"invalid type: " + std::string(json_type_name(v)) + ", expected " + std::string(expected) +
                   " for `" + std::string(key) + "`"};
}
}  // namespace

std::expected<std::string, JsonError> JsonObject::string(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return std::unexpected(wrong_type(**m, "a string", key));
  return (*m)->get<std::string>();
}

std::expected<bool, JsonError> JsonObject::boolean(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_boolean()) return std::unexpected(wrong_type(**m, "a boolean", key));
  return (*m)->get<bool>();
}

std::expected<const Json*, JsonError> JsonObject::array(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_array()) return std::unexpected(wrong_type(**m, "an array", key));
  return *m;
}

std::expected<JsonObject, JsonError> JsonObject::object(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  return from(**m, key);
}

std::expected<std::optional<std::string>, JsonError> JsonObject::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(*v, "a string", key));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<void, JsonError> JsonObject::only_keys(std::initializer_list<std::string_view> allowed) const {
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || it.key() == a;
    if (!known) return std::unexpected(JsonError{"unknown field `" + it.key() + "`"});
  }
  return {};
}

void wipe_json_strings(Json& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) wipe_json_strings(item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      wipe_json_strings(it.value());
      // Keys are const inside the object; their bytes are the key names of the format, never secrets.
    }
  }
}

}  // namespace velmar::support
