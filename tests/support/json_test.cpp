/*
 * Pins down the strict JSON layer: which texts the parser refuses and with what message, how
 * strings and integers are read, how the object reader names a faulty field, and what the two
 * writers produce. Parse errors carry a message with a line and column, and two functions render
 * them for different uses. Most tests parse a short text first and then check the value or the
 * error that comes back.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

TEST(StrictJson, RefusesWhatTheStrictFormForbids) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The messages show where parsing stops. In `01` the zero is already a complete number, so the 1
  // counts as trailing characters. Surrogates are refused both ways round: a high one with no low
  // one after it, and a low one on its own. The forty nested arrays are well formed and fail on
  // depth alone.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1} x)", "syntax error"},
      {R"({"a":1}{"b":2})", "syntax error"},
      {R"({"a":)", "syntax error"},
      {"", "syntax error"},
      {std::string(40, '[') + std::string(40, ']'), "recursion limit exceeded"},
      {"\"a\x01\"", "control character"},
      {"\"\xff\"", "UTF-8"},
      {R"("\ud800")", "surrogate"},
      {R"("\udc00")", "surrogate"},
      {R"("\x")", "invalid escape"},
      {"01", "trailing characters"},
      {"-", "expected a value"},
      {"1.", "invalid number"},
      {"tru", "expected a value"},
      {R"({1:2})", "expected a string key"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().message;
  }
}

TEST(StrictJson, DuplicateKeysAreRefusedAtEveryDepthButNotAcrossObjects) {
  EXPECT_FALSE(parse_json_strict(R"({"o":{"k":1,"k":1}})").has_value());
  // Keys are compared within one object only, so sibling objects may use the same key.
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":1}])").has_value());
  EXPECT_TRUE(parse_json_strict(" {\"k\":1} \n").has_value());
}

// Small objects are checked by a scan, large ones by hash: a repeat is found on both sides of
// that boundary, in nested objects too, and members keep their order.
TEST(StrictJson, RepeatedKeysOfLargeObjectsAreFoundAndOrderIsKept) {
  // A negative repeat_of adds no repeat. For example, object_of(2, 0) gives
  // {"k0":0,"k1":1,"k0":0}.
  auto object_of = [](int members, int repeat_of) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    if (repeat_of >= 0) text += ",\"k" + std::to_string(repeat_of) + "\":0";
    return text + "}";
  };
  // The repeat is an extra member at the end, so 15 distinct keys make an object of 16 entries
  // when one is repeated.
  for (int members : {2, 15, 16, 17, 40, 5000}) {
    auto whole = parse_json_strict(object_of(members, -1));
    ASSERT_TRUE(whole.has_value()) << members;
    ASSERT_EQ(whole->size(), static_cast<std::size_t>(members));
    EXPECT_EQ(whole->begin().key(), "k0");
    EXPECT_EQ((*whole)["k" + std::to_string(members - 1)], members - 1);
    // Repeats the first, a middle and the last key, so the earlier occurrence lies at different
    // distances from the repeat.
    for (int repeat : {0, members / 2, members - 1}) {
      auto twice = parse_json_strict(object_of(members, repeat));
      ASSERT_FALSE(twice.has_value()) << members << " " << repeat;
      EXPECT_EQ(twice.error().message, "duplicate field `k" + std::to_string(repeat) + "`");
    }
    auto nested = parse_json_strict("{\"outer\":1,\"inner\":" + object_of(members, members - 1) + "}");
    EXPECT_FALSE(nested.has_value()) << members;
  }
}

TEST(StrictJson, ErrorsKnowWhereTheyAreAndHaveTheirDiagnosticForm) {
  auto r = parse_json_strict("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(r.has_value());
  // Lines and columns count from 1, and the position is that of the repeated key's opening quote:
  // third line, after two spaces.
  EXPECT_EQ(r.error(), (JsonError{"duplicate field `a`", 3, 3}));
  EXPECT_EQ(describe(r.error()), "duplicate field `a` at line 3 column 3");
  EXPECT_EQ(diagnostic_form(r.error()), "Error(\"duplicate field `a`\", line: 3, column: 3)");
  // An error made without a position has line and column 0. The diagnostic form prints the zeros,
  // while describe leaves the position out.
  EXPECT_EQ(diagnostic_form(JsonError{"missing field `code`"}), "Error(\"missing field `code`\", line: 0, column: 0)");
  EXPECT_EQ(describe(JsonError{"missing field `code`"}), "missing field `code`");
}

TEST(StrictJson, StringsAreReadWithTheirEscapes) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},          {R"("\b\f\n\r\t")", "\b\f\n\r\t"},     {R"("\u00e9\u4f60")", "é你"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"}, {R"("\u0000")", std::string(1, '\0')}, {"\"你好\"", "你好"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse_json_strict(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message;
    EXPECT_EQ(v->get<std::string>(), want) << text;
  }
}

TEST(StrictJson, IntegersAreReadOnlyFromExactIntegerTokens) {
  struct Case {
    const char* text;
    bool ok_u16;
    bool ok_u64;
    bool ok_i32;
  };
  // The form of the token decides, not its value: 1.0 and 1e3 are whole numbers but are refused.
  // The limits are tested on both sides: 65535 is the largest 16-bit value, and
  // 18446744073709551615 is 2^64 - 1. One more than that still parses as JSON, but no integer type
  // here accepts it.
  const Case cases[] = {
      {"1", true, true, true},
      {"1.0", false, false, false},
      {"1e3", false, false, false},
      {"\"1\"", false, false, false},
      {"-1", false, false, true},
      {"65535", true, true, true},
      {"65536", false, true, true},
      {"18446744073709551615", false, true, false},
      {"18446744073709551616", false, false, false},
      {"null", false, false, false},
      {"true", false, false, false},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json_integer<std::uint16_t>(*v, "n").has_value(), c.ok_u16) << c.text;
    EXPECT_EQ(json_integer<std::uint64_t>(*v, "n").has_value(), c.ok_u64) << c.text;
    EXPECT_EQ(json_integer<std::int32_t>(*v, "n").has_value(), c.ok_i32) << c.text;
  }
}

TEST(StrictJson, ObjectReaderNamesTheFaultyField) {
  auto v = parse_json_strict(R"({"code":"X","n":null,"extra":true})");
  ASSERT_TRUE(v.has_value());
  auto obj = JsonObject::from(*v);
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->string("code").value(), "X");
  EXPECT_EQ(obj->string("message").error().message, "missing field `message`");
  // A field that is null is present, so a required string reports a wrong type and not a missing
  // field, while the optional reader below turns the same null into an empty optional.
  EXPECT_EQ(obj->string("n").error().message, "invalid type: null, expected a string for `n`");
  EXPECT_EQ(obj->optional_string("n").value(), std::nullopt);
  EXPECT_EQ(obj->only_keys({"code", "n"}).error().message, "unknown field `extra`");
  EXPECT_FALSE(JsonObject::from(Json::array()).has_value());
}

TEST(StrictJson, WritesMembersInInsertionOrderAndRefusesInvalidUtf8) {
  Json obj = Json::object();
  // Added in reverse alphabetical order, so a writer that sorted its keys would fail the
  // comparison.
  obj["zeta"] = 1;
  obj["alpha"] = "x";
  EXPECT_EQ(dump_json(obj).value(), R"({"zeta":1,"alpha":"x"})");
  // The byte 0xff never occurs in valid UTF-8; both writers return an error for it.
  EXPECT_FALSE(dump_json(Json(std::string("\xff"))).has_value());
  EXPECT_FALSE(dump_json_wiped(Json(std::string("\xff"))).has_value());
}

// The writer into a wiped buffer gives the same text as the ordinary one.
TEST(StrictJson, BothWritersWriteTheSameText) {
  // Covers the places where two writers could differ: control characters, the largest unsigned
  // 64-bit integer, a large exponent, empty containers and nesting.
  auto doc = parse_json_strict(
      R"({"s":"q\"b\\ \u0001\u001f\u007f é\n","n":-12,"u":18446744073709551615,"f":1.5,"e":1e300,"t":true,)"
      R"("z":null,"a":[[],{},[1,"x"]],"o":{"k":{"k":false}}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  auto wiped = dump_json_wiped(*doc);
  ASSERT_TRUE(wiped.has_value());
  EXPECT_EQ(wiped->view(), dump_json(*doc).value());
}

}  // namespace
}  // namespace velmar::support
