#include "support/diagnostic.hpp"

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

using namespace std::chrono_literals;

TEST(Diagnostic, TextsAreQuotedWithEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"缺少 --mode", R"("缺少 --mode")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
      {std::string("\0", 1), R"("\0")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"a\u00a0b\u3000c\u2028", R"("a\u{a0}b\u{3000}c\u{2028}")"},
      {"e\u0301\u200b\ufeff", R"("e\u{301}\u{200b}\u{feff}")"},
      {"（全角）", R"("（全角）")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(diag_text(in), out);
}

// The classes come from Unicode's character data, not from a list of ranges: a sample of each,
// including code points that only that data knows.
TEST(Diagnostic, EscapedCharacterClassesFollowUnicodeData) {
  const std::pair<char32_t, bool> cases[] = {
      {U'\u0007', false},      // control
      {U'\u0085', false},      // control (next line)
      {U'\u00ad', false},      // format: soft hyphen
      {U'\u08e2', false},      // format: Arabic disputed end of ayah
      {U'\U000110BD', false},  // format: Kaithi number sign
      {U'\U000E0001', false},  // format: language tag
      {U'\ue000', false},      // private use
      {U'\U0010FFFD', false},  // private use, plane 16
      {U'\u0378', false},      // unassigned
      {U'\ufffe', false},      // noncharacter
      {U'\U0001FFFF', false},  // unassigned noncharacter
      {U'\u1680', false},      // space separator other than the blank
      {U'\u202f', false},      // narrow no-break space
      {U'\u2029', false},      // paragraph separator
      {U'\u0301', false},      // combining acute accent
      {U'\u0f71', false},      // Tibetan vowel sign aa, a combining mark
      {U'\u20e3', false},      // combining enclosing keycap
      {U' ', true},           {U'A', true},          {U'\u00e9', true}, {U'\u4e2d', true}, {U'\uff0c', true},
      {U'\u3002', true},      {U'\U0001F600', true}, {U'\u0903', true},  // Devanagari visarga: a spacing mark, not
                                                                         // Grapheme_Extend
  };
  for (const auto& [c, printable] : cases)
    EXPECT_EQ(is_diag_printable(c), printable) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Diagnostic, DurationsUseTheLargestWholeUnit) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {5s, "5s"},          {1500ms, "1.5s"}, {100ms, "100ms"},          {250us, "250µs"}, {0ns, "0ns"},
      {1001ns, "1.001µs"}, {61s, "61s"},     {1ms + 5ns, "1.000005ms"}, {7ns, "7ns"},
  };
  for (const auto& [d, out] : cases) EXPECT_EQ(diag_duration(d), out);
}

TEST(Diagnostic, ComposesVariantsRecordsListsAndOptions) {
  EXPECT_EQ(diag_tuple("Bridge", diag_tuple("Transport", diag_tuple("WebRtc", diag_text("x")))),
            R"(Bridge(Transport(WebRtc("x"))))");
  EXPECT_EQ(diag_record("PayloadTooLarge", {{"actual", diag_int(9000)}, {"max", diag_int(8192)}}),
            "PayloadTooLarge { actual: 9000, max: 8192 }");
  EXPECT_EQ(diag_list({}), "[]");
  EXPECT_EQ(diag_list({diag_text("a"), diag_text("b")}), R"(["a", "b"])");
  EXPECT_EQ(diag_optional(std::optional<int>{}, [](int v) { return diag_int(v); }), "None");
  EXPECT_EQ(diag_optional(std::optional<int>{3}, [](int v) { return diag_int(v); }), "Some(3)");
}

}  // namespace
}  // namespace velmar::support
