/*
 * Reads JSON text into a document tree, writes trees back as text, and gives typed access to the
 * members of an object. Reading is a single forward pass by recursive descent, in which the first
 * failure fixes the error and its place and each caller just passes false upward. Writing has two
 * paths with the same output format, one through the library and one that appends directly to a
 * wiped buffer. The typed readers work on a finished tree through a pointer, so that tree has to
 * outlive them, and their errors carry no line or column.
 */
#include "support/json.hpp"

#include <charconv>
#include <vector>

#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::support {
namespace {

// Characters of a string being read: every buffer it grows out of is wiped, so a secret inside
// a document leaves no copy behind in freed memory.
using WipedChars = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Objects up to this size look for a repeated key by a plain scan; larger ones by hash.
constexpr std::size_t kLinearKeyScan = 16;

// Recursive descent over one text. Each parsing method starts at pos_, moves it past what it
// consumed and returns true, or records an error through fail and returns false. After a failure
// the reader is not resumed, so half-built values and leftover stack entries need no cleanup on
// those paths.
class StrictReader {
 public:
  StrictReader(std::string_view text, JsonLimits limits) : text_(text), limits_(limits) {}

  std::expected<Json, JsonError> read() {
    Json root;
    skip_space();
    if (!value(root, 0)) return std::unexpected(std::move(error_));
    skip_space();
    // A complete value must use up the whole text. This also catches tokens that run on: "truex"
    // is read as true and then stops here at the x.
    if (pos_ != text_.size()) {
      fail("syntax error: trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  using Member = std::pair<std::string, Json>;

  // The keys of one large object by hash: indices into the member stack, 0 for a free slot.
  class KeyTable {
   public:
    // Adds member `index`; false when an earlier member of the object has the same key.
    bool add(const std::vector<Member>& stack, std::size_t first, std::size_t index) {
      // At most half of the slots are ever used, which guarantees that the probing in place meets
      // a free slot and ends. With 64 slots, the 33rd key makes (32 + 1) * 2 = 66 exceed 64, and
      // the table grows to 128 first. An empty table grows on its first add.
      if ((count_ + 1) * 2 > slots_.size()) grow(stack, first, index);
      if (!place(stack, first, index)) return false;
      ++count_;
      return true;
    }

   private:
    static std::size_t hash(const std::vector<Member>& stack, std::size_t index) {
      return std::hash<std::string_view>{}(stack[index].first);
    }
    bool place(const std::vector<Member>& stack, std::size_t first, std::size_t index) {
      // The slot count starts at 64 and only doubles, so it stays a power of two and the mask can
      // replace a modulo.
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t at = hash(stack, index) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = slots_[at];
        if (slot == 0) {
          // Stored relative to the object's first member and shifted by one, since 0 marks a free
          // slot: the object's first member is stored as 1. Indices rather than pointers stay
          // valid when the member stack reallocates.
          slots_[at] = static_cast<std::uint32_t>(index - first + 1);
          return true;
        }
        // An occupied slot alone proves nothing, because different keys can land on the same
        // position. Only equal key text counts as a repeat; otherwise the probe moves on.
        if (stack[first + slot - 1].first == stack[index].first) return false;
      }
    }
    // Rebuilds the table, twice as large, from the members before `index`.
    void grow(const std::vector<Member>& stack, std::size_t first, std::size_t index) {
      slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
      // The earlier members are already known to have distinct keys, so the result of place can be
      // ignored. On the first growth this also brings in the members that were checked by scan
      // only.
      for (std::size_t i = first; i < index; ++i) (void)place(stack, first, i);
      count_ = index - first;
    }
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
  };

  bool fail(std::string message) {
    // The first error wins, so an outer method cannot replace it. The place is worked out from
    // pos_ only now, which keeps line counting off the normal path; callers that want another
    // place reported must set pos_ before calling. Columns count bytes, not characters.
    if (error_.message.empty()) {
      std::size_t line = 1, line_start = 0;
      const std::size_t at = std::min(pos_, text_.size());
      for (std::size_t i = 0; i < at; ++i) {
        if (text_[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      }
      error_ = JsonError{std::move(message), line, at - line_start + 1};
    }
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word, Json v, Json& out) {
    // substr shortens itself at the end of the text, so a cut-off word such as "tru" compares
    // unequal instead of reading past the end.
    if (text_.substr(pos_, word.size()) != word) return fail("syntax error: expected a value");
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    if (at_end()) return fail("syntax error: unexpected end of input");
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        if (!string()) return false;
        // Straight into the document's own string: a short-string temporary would leave the
        // characters behind on the stack.
        out = Json(Json::value_t::string);
        // chars_ is scratch space that the next string token overwrites, so the characters must be
        // copied out before anything else is parsed.
        out.get_ref<std::string&>().assign(chars_.data(), chars_.size());
        return true;
      }
      case 't':
        return literal("true", Json(true), out);
      case 'f':
        return literal("false", Json(false), out);
      case 'n':
        return literal("null", Json(nullptr), out);
      default:
        return number(out);
    }
  }

  bool enter(std::size_t depth) {
    // The root has depth 0, so a limit of 32 admits 32 containers inside one another and refuses
    // the 33rd. Scalars are not checked. The limit also bounds the recursion between value, array
    // and object, and so the call stack used.
    if (depth >= limits_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    skip_space();
    return true;
  }

  bool array(Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json item;
      // After a comma a value is required, so "[1,]" fails here: the closing bracket reaches
      // number, which reports that a value was expected.
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (at_end()) return fail("syntax error: unexpected end of input");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("syntax error: expected `,` or `]`");
      ++pos_;
      skip_space();
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    // Members wait on the reader's stack and move into the document once the object ends:
    // the document's own member list copies its keys (and values) whenever it grows, and
    // its insert looks for the key by a scan.
    if (stack_.capacity() == 0) stack_.reserve(text_.size() / 8 + 1);
    // Objects still open further out keep their members below this index. A nested object works
    // only above its own start and shrinks the stack back to it, so one vector serves the whole
    // nesting.
    const std::size_t first = stack_.size();
    KeyTable keys;
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        if (at_end()) return fail("syntax error: unexpected end of input");
        if (peek() != '"') return fail("syntax error: expected a string key");
        // Remembered so that a repeated key is reported at its opening quote, not after it: in
        // {"a":1,"a":2} the error is at column 8.
        const std::size_t key_at = pos_;
        if (!string()) return false;
        // The key goes onto the stack with a null placeholder before its value is read, because
        // reading the value reuses chars_ and may push members of nested objects on top.
        stack_.emplace_back(std::string(chars_.data(), chars_.size()), Json());
        if (!unique_key(keys, first)) {
          pos_ = key_at;
          return fail("duplicate field `" + stack_.back().first + "`");
        }
        skip_space();
        if (at_end()) return fail("syntax error: unexpected end of input");
        if (peek() != ':') return fail("syntax error: expected `:`");
        ++pos_;
        skip_space();
        Json item;
        if (!value(item, depth + 1)) return false;
        // Any nested object has removed its own members by now, so the last entry is again the one
        // whose key was read above.
        stack_[stack_.size() - 1].second = std::move(item);  // the stack may have grown meanwhile
        skip_space();
        if (at_end()) return fail("syntax error: unexpected end of input");
        if (peek() == '}') {
          ++pos_;
          break;
        }
        if (peek() != ',') return fail("syntax error: expected `,` or `}`");
        ++pos_;
        skip_space();
      }
    }
    out = Json::object();
    // The cast reaches the vector beneath the ordered map, so members are appended without the
    // map's own key search. That is correct only because unique_key has already checked every key
    // of this object.
    auto& target = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    target.reserve(stack_.size() - first);
    for (std::size_t i = first; i < stack_.size(); ++i)
      target.emplace_back(std::move(stack_[i].first), std::move(stack_[i].second));
    // Drops the moved-from entries, leaving the enclosing object's current member on top, where
    // its value is about to be stored.
    stack_.resize(first);
    return true;
  }

  // Whether the newest member's key is new in its object (members from `first` on).
  bool unique_key(KeyTable& keys, std::size_t first) {
    const std::size_t last = stack_.size() - 1;
    // last - first is the number of earlier members, so the first 16 members are checked by scan.
    // The 17th is the first to reach the table, whose initial growth then loads the 16 before it.
    if (last - first < kLinearKeyScan) {
      for (std::size_t i = first; i < last; ++i)
        if (stack_[i].first == stack_[last].first) return false;
      return true;
    }
    return keys.add(stack_, first, last);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    // pos_ never exceeds the text size, so the subtraction cannot wrap. Too few characters moves
    // the reported place to the end of the text.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail("syntax error: unexpected end of input");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(text_[pos_]);
      // pos_ still points at the offending character here, so the error names that digit and not
      // the start of the escape.
      if (d < 0) return fail("syntax error: invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  // Appends one code point as UTF-8 in one to four bytes. U+20AC takes the three-byte branch and
  // becomes E2 82 AC. Surrogate values must not arrive here; escape either joins them into one
  // code point or refuses them.
  void put_scalar(std::uint32_t c) {
    if (c < 0x80) {
      chars_.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      chars_.push_back(static_cast<char>(0xC0 | (c >> 6)));
      chars_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      chars_.push_back(static_cast<char>(0xE0 | (c >> 12)));
      chars_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      chars_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      chars_.push_back(static_cast<char>(0xF0 | (c >> 18)));
      chars_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      chars_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      chars_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  bool escape() {
    if (at_end()) return fail("syntax error: unexpected end of input");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        chars_.push_back('"');
        return true;
      case '\\':
        chars_.push_back('\\');
        return true;
      case '/':
        chars_.push_back('/');
        return true;
      case 'b':
        chars_.push_back('\b');
        return true;
      case 'f':
        chars_.push_back('\f');
        return true;
      case 'n':
        chars_.push_back('\n');
        return true;
      case 'r':
        chars_.push_back('\r');
        return true;
      case 't':
        chars_.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        // Steps back onto the unknown letter, which was already consumed, so that the error points
        // at it.
        --pos_;
        return fail("syntax error: invalid escape");
    }
    std::uint32_t c = 0;
    if (!hex4(c)) return false;
    // Code points above U+FFFF are escaped as two units, the high one first. A low unit met here
    // has no high unit before it and stands for no character.
    if (c >= 0xDC00 && c <= 0xDFFF) return fail("syntax error: lone trailing surrogate");
    if (c >= 0xD800 && c <= 0xDBFF) {
      std::uint32_t low = 0;
      if (text_.substr(pos_, 2) != "\\u") return fail("syntax error: unpaired surrogate");
      pos_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("syntax error: unpaired surrogate");
      // Each unit contributes ten bits. For the units D83D and DE00 this gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    put_scalar(c);
    return true;
  }

  // Reads a string token into chars_, which the next string reuses.
  bool string() {
    // Callers have already seen the quote at pos_, so it is skipped without a check.
    ++pos_;  // the opening quote
    chars_.clear();
    const std::size_t start = pos_;
    for (;;) {
      if (at_end()) return fail("syntax error: unexpected end of input");
      // Made unsigned first: where char is signed, bytes of 0x80 and above would be negative and
      // would be taken for control characters below.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return fail("syntax error: control character in string");
      ++pos_;
      if (c == '\\') {
        if (!escape()) return false;
      } else {
        chars_.push_back(static_cast<char>(c));
      }
    }
    // Raw bytes are copied one at a time, so multi-byte sequences can only be judged once the
    // string is complete. The error is placed at the string's first character, since the check
    // does not say which byte failed.
    if (!is_valid_utf8(std::string_view(chars_.data(), chars_.size()))) {
      pos_ = start;
      return fail("syntax error: ill-formed UTF-8 in string");
    }
    ++pos_;  // the closing quote
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Receives every character that starts no other kind of value, hence the general "expected a
  // value" when no digit follows. The token is checked against the JSON grammar first and
  // converted afterwards, because from_chars alone would accept a different set of forms.
  bool number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !digit(peek())) return fail("syntax error: expected a value");
    // A leading zero ends the integer part. In "01" the 1 stays unread, and the caller rejects it
    // as trailing or unexpected text.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && digit(peek())) ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !digit(peek())) return fail("syntax error: invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) return fail("syntax error: invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      // Integers that fit keep their exact value; larger ones are read as numbers, as the
      // typed readers refuse them anyway.
      if (negative) {
        // Negative integers are kept signed and the others unsigned, so the whole range up to
        // 18446744073709551615 stays exact. One more than that overflows, falls through and is
        // read as a double, which json_integer then refuses by its type.
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc{} && r.ptr == last) {
          out = Json(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc{} && r.ptr == last) {
          out = Json(v);
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // Reached by values a double cannot hold, such as 1e999. The position goes back to the start
    // of the number for the report.
    if (r.ec != std::errc{} || r.ptr != last) {
      pos_ = start;
      return fail("syntax error: number out of range");
    }
    out = Json(d);
    return true;
  }

  // A view only: the caller's text must stay alive and unchanged while the reader runs.
  std::string_view text_;
  JsonLimits limits_;
  std::size_t pos_ = 0;
  WipedChars chars_;
  // Finished and half-read members of all objects currently open, outermost first.
  std::vector<Member> stack_;
  JsonError error_;
};

}  // namespace

std::expected<Json, JsonError> parse_json_strict(std::string_view text, JsonLimits limits) {
  try {
    return StrictReader(text, limits).read();
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

std::string describe(const JsonError& e) {
  if (e.line == 0) return e.message;
  return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

std::string diagnostic_form(const JsonError& e) {
  // Unlike describe, this form keeps line and column even when both are 0.
  return "Error(" + diag_text(e.message) + ", line: " + std::to_string(e.line) +
         ", column: " + std::to_string(e.column) + ")";
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    // Both integer storage kinds share one name, while 1.0 is a "number". An error for 1.0
    // therefore reads "invalid type: number, expected an integer".
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "discarded";
}

std::expected<std::string, JsonError> dump_json(const Json& value) {
  try {
    // With its default settings dump throws on a string that is not valid UTF-8.
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void put(SecretBuffer& out, std::string_view text) {
  out.append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Escapes as nlohmann's writer does (so both writers give the same text): the quote, the
// backslash and the C0 controls; everything else is copied.
bool put_string(SecretBuffer& out, std::string_view s) {
  // Checked before anything is appended, so no part of a bad string is written. What earlier
  // values added to the buffer remains, and the caller has to discard it.
  if (!is_valid_utf8(s)) return false;
  put(out, "\"");
  std::size_t run = 0;  // bytes copied as they are, written in one piece
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* short_form = nullptr;
    switch (c) {
      case '"':
        short_form = "\\\"";
        break;
      case '\\':
        short_form = "\\\\";
        break;
      case '\b':
        short_form = "\\b";
        break;
      case '\f':
        short_form = "\\f";
        break;
      case '\n':
        short_form = "\\n";
        break;
      case '\r':
        short_form = "\\r";
        break;
      case '\t':
        short_form = "\\t";
        break;
      default:
        break;
    }
    if (short_form == nullptr && c >= 0x20) {
      ++run;
      continue;
    }
    // Writes the pending plain bytes, which end just before i. For a"b the quote at i = 1 first
    // writes "a", then its escape, and the run starts again from 0; the "b" is written after the
    // loop.
    put(out, s.substr(i - run, run));
    run = 0;
    if (short_form != nullptr) {
      put(out, short_form);
    } else {
      // Only control characters below 0x20 get here, so the first two hex digits are always 0:
      // byte 0x1F ends in "1f". The array has no terminator, so its size is passed along.
      const char u[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      put(out, std::string_view(u, sizeof u));
    }
  }
  put(out, s.substr(s.size() - run, run));
  put(out, "\"");
  return true;
}

// Appends the value depth first and stops at the first part that cannot be written, returning
// false through all levels. The buffer then holds an incomplete text that must not be used.
bool put_value(SecretBuffer& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      put(out, "null");
      return true;
    case Json::value_t::boolean:
      put(out, v.get<bool>() ? "true" : "false");
      return true;
    case Json::value_t::number_integer:
      put(out, std::to_string(v.get<std::int64_t>()));
      return true;
    case Json::value_t::number_unsigned:
      put(out, std::to_string(v.get<std::uint64_t>()));
      return true;
    case Json::value_t::number_float:
      // Left to the library so that the digits match those of dump_json. It writes a value that is
      // not finite as null.
      put(out, v.dump());
      return true;  // never a secret
    case Json::value_t::string:
      return put_string(out, v.get_ref<const std::string&>());
    case Json::value_t::array: {
      put(out, "[");
      bool first = true;
      for (const auto& item : v) {
        if (!first) put(out, ",");
        first = false;
        if (!put_value(out, item)) return false;
      }
      put(out, "]");
      return true;
    }
    case Json::value_t::object: {
      put(out, "{");
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) put(out, ",");
        first = false;
        if (!put_string(out, it.key())) return false;
        put(out, ":");
        if (!put_value(out, it.value())) return false;
      }
      put(out, "}");
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return false;
}

}  // namespace

std::expected<SecretBuffer, JsonError> dump_json_wiped(const Json& value) {
  SecretBuffer out;
  // A failure discards the partial buffer. put_value gives only true or false, so one message
  // covers both possible reasons.
  if (!put_value(out, value)) return std::unexpected(JsonError{"invalid UTF-8 or a value JSON cannot hold"});
  return out;
}

std::expected<JsonObject, JsonError> JsonObject::from(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return std::unexpected(JsonError{"invalid type: " + std::string(json_type_name(value)) +
                                     ", expected an object for `" + std::string(what) + "`"});
  }
  // Keeps the address and copies nothing; the value must outlive this object and everything
  // obtained from it by pointer.
  return JsonObject(&value);
}

// The shared lookup behind the typed readers. It returns null for an absent key, whereas a member
// whose value is JSON null gives a valid pointer; member and optional_string depend on that
// difference.
const Json* JsonObject::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

bool JsonObject::has(std::string_view key) const { return find(key) != nullptr; }

// A member that is present but null passes here; the typed readers then refuse it as a wrong type,
// for example "invalid type: null, expected a string for `code`".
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
  // Points into the document instead of copying the array.
  return *m;
}

std::expected<JsonObject, JsonError> JsonObject::object(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // The key serves as the name in the error, so a wrong type is reported under the member's own
  // name.
  return from(**m, key);
}

std::expected<std::optional<std::string>, JsonError> JsonObject::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(*v, "a string", key));
  return std::optional<std::string>{v->get<std::string>()};
}

// Compares every key with the whole list by exact text and reports the first unknown one in
// document order. An empty list accepts only an empty object.
std::expected<void, JsonError> JsonObject::only_keys(std::initializer_list<std::string_view> allowed) const {
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || it.key() == a;
    if (!known) return std::unexpected(JsonError{"unknown field `" + it.key() + "`"});
  }
  return {};
}

// Walks arrays and objects recursively and wipes strings in place, leaving the structure, numbers
// and booleans as they were. Copies handed out earlier, such as those from JsonObject::string, are
// separate strings and are not reached.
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
