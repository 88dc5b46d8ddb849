#include "support/json.hpp"

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

TEST(StrictJson, RefusesWhatTheStrictFormForbids) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1} x)", "syntax error"},
      {R"({"a":1}{"b":2})", "syntax error"},
      {R"({"a":)", "syntax error"},
      {"", "syntax error"},
      {std::string(40, '[') + std::string(40, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().message;
  }
}

TEST(StrictJson, DuplicateKeysAreRefusedAtEveryDepthButNotAcrossObjects) {
  EXPECT_FALSE(parse_json_strict(R"({"o":{"k":1,"k":1}})").has_value());
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":1}])").has_value());
  EXPECT_TRUE(parse_json_strict(" {\"k\":1} \n").has_value());
}

TEST(StrictJson, IntegersAreReadOnlyFromExactIntegerTokens) {
  struct Case {
    const char* text;
    bool ok_u16;
    bool ok_u64;
    bool ok_i32;
  };
  const Case cases[] = {
      {"1", true, true, true},       {"1.0", false, false, false},
      {"1e3", false, false, false},  {"\"1\"", false, false, false},
      {"-1", false, false, true},    {"65535", true, true, true},
      {"65536", false, true, true},  {"18446744073709551615", false, true, false},
      {"18446744073709551616", false, false, false}, {"null", false, false, false},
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
  EXPECT_EQ(obj->string("n").error().message, "invalid type: null, expected a string for `n`");
  EXPECT_EQ(obj->optional_string("n").value(), std::nullopt);
  EXPECT_EQ(obj->only_keys({"code", "n"}).error().message, "unknown field `extra`");
  EXPECT_FALSE(JsonObject::from(Json::array()).has_value());
}

TEST(StrictJson, WritesMembersInInsertionOrderAndRefusesInvalidUtf8) {
  Json obj = Json::object();
  obj["zeta"] = 1;
  obj["alpha"] = "x";
  EXPECT_EQ(dump_json(obj).value(), R"({"zeta":1,"alpha":"x"})");
  EXPECT_FALSE(dump_json(Json(std::string("\xff"))).has_value());
}

}  // namespace
}  // namespace velmar::support
