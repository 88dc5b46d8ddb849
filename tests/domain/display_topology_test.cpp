/*
 * Gives build_display_topology lists that break its rules and compares the message and the
 * diagnostic of each refusal, then builds one list that sits on the limits.
 */
#include "domain/display_topology.hpp"

#include <gtest/gtest.h>

namespace velmar::domain {
namespace {

// Each rule a display list must pass, in its order, with the text and diagnostic it is refused with.
TEST(DisplayTopology, DescriptorRules) {
  const RemoteDisplayDescriptor ok{0, "DP-1", 1920, 1080, true};
  // Changes a copy, so each row departs from the valid descriptor only in what it names. The
  // duplicate row also clears is_primary on the second display, which keeps the primary count at
  // one and leaves the repeated id as the only fault.
  auto with = [&](auto change) {
    auto d = ok;
    change(d);
    return d;
  };
  std::vector<RemoteDisplayDescriptor> seventeen;
  // The ids are distinct and only display 0 is primary, so the count of 17 is all that is wrong.
  for (std::uint32_t i = 0; i < 17; ++i) seventeen.push_back({i, "D", 10, 10, i == 0});
  struct Case {
    std::uint32_t current;
    std::vector<RemoteDisplayDescriptor> displays;
    const char* text;
    const char* diagnostic;
  } cases[] = {
      {0, {}, "Host 没有可用显示器", "NoDisplays"},
      {0, seventeen, "Host 显示器数量超过 16", "TooManyDisplays { max: 16 }"},
      {0, {ok, with([](auto& d) { d.is_primary = false; })}, "Host 显示器 ID 重复: 0", "DuplicateId(0)"},
      {0, {with([](auto& d) { d.name = "\u3000 "; })}, "Host 显示器 0 的名称不能为空", "NameEmpty(0)"},
      {0,
       {with([](auto& d) { d.name = std::string(129, 'n'); })},
       "Host 显示器 0 的名称超过 128 字节",
       "NameTooLong { id: 0, max: 128 }"},
      {0,
       {with([](auto& d) { d.width = 32769; })},
       "Host 显示器 0 的尺寸无效: 32769x1080",
       "InvalidSize { id: 0, width: 32769, height: 1080 }"},
      {0,
       {with([](auto& d) { d.height = 0; })},
       "Host 显示器 0 的尺寸无效: 1920x0",
       "InvalidSize { id: 0, width: 1920, height: 0 }"},
      {0, {with([](auto& d) { d.is_primary = false; })}, "Host 主显示器数量无效: 0", "InvalidPrimaryCount(0)"},
      {0, {ok, with([](auto& d) { d.id = 1; })}, "Host 主显示器数量无效: 2", "InvalidPrimaryCount(2)"},
      {7, {ok}, "Host 当前显示器不存在: 7", "CurrentDisplayMissing(7)"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the assertions below.
    SCOPED_TRACE(c.text);
    auto built = build_display_topology(c.current, c.displays);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(display_message(built.error()), c.text);
    EXPECT_EQ(diagnostic_form(built.error()), c.diagnostic);
  }

  // At the limits a list passes and keeps its order.
  std::vector<RemoteDisplayDescriptor> sixteen(seventeen.begin(), seventeen.end() - 1);
  // Replaces the last of the sixteen with a 128-byte name, the greatest width and the smallest
  // height. It is also the current display without being primary: the two need not be the same.
  sixteen.back() = {15, std::string(128, 'n'), 32768, 1, false};
  auto built = build_display_topology(15, sixteen);
  ASSERT_TRUE(built.has_value()) << display_message(built.error());
  EXPECT_EQ(*built, (DisplayTopology{15, sixteen}));
}

}  // namespace
}  // namespace velmar::domain
