/*
 * Checks a list of displays against fixed rules and renders both the list and its errors as text.
 * Building a topology runs the validator first and takes over the list only if it passes, while
 * callers that hold a list of their own can run the validator alone. Validation stops at the first
 * broken rule, and the error carries up to three numbers, whose meaning depends on the kind; the
 * validator and both error renderers must agree on their order.
 */
#include "domain/display_topology.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::domain {

// Swapping the numbers where an error is built would still compile but give a wrong message.
// InvalidSize built with 2, 0, 1080 reads as display 2 with size 0x1080.
std::string display_message(const DisplayInfoError& e) {
  using K = DisplayInfoError::Kind;
  switch (e.kind()) {
    case K::SessionIdEmpty:
      return "显示器信息帧的会话标识不能为空";
    case K::SessionIdTooLong:
      return fmt::format("显示器信息帧的会话标识超过 {} 字节", e.first());
    case K::GrantVersionZero:
      return "显示器信息帧的授权版本必须大于零";
    case K::RevisionZero:
      return "显示器信息帧的修订号必须大于零";
    case K::NoDisplays:
      return "Host 没有可用显示器";
    case K::TooManyDisplays:
      return fmt::format("Host 显示器数量超过 {}", e.first());
    case K::DuplicateId:
      return fmt::format("Host 显示器 ID 重复: {}", e.first());
    case K::NameEmpty:
      return fmt::format("Host 显示器 {} 的名称不能为空", e.first());
    case K::NameTooLong:
      return fmt::format("Host 显示器 {} 的名称超过 {} 字节", e.first(), e.second());
    case K::InvalidSize:
      return fmt::format("Host 显示器 {} 的尺寸无效: {}x{}", e.first(), e.second(), e.third());
    case K::InvalidPrimaryCount:
      return fmt::format("Host 主显示器数量无效: {}", e.first());
    case K::CurrentDisplayMissing:
      return fmt::format("Host 当前显示器不存在: {}", e.first());
    case K::SessionMismatch:
      return "显示器信息帧绑定了其他会话";
    case K::GrantVersionMismatch:
      return fmt::format("显示器信息帧授权版本不匹配，期望 {}，实际 {}", e.first(), e.second());
    case K::RevisionNotIncreasing:
      return fmt::format("显示器信息帧修订号不是递增值，上次 {}，收到 {}", e.first(), e.second());
  }
  return {};
}

// Labels the same positional numbers that display_message prints, so a change in their order has
// to be made in both functions.
std::string diagnostic_form(const DisplayInfoError& e) {
  using K = DisplayInfoError::Kind;
  using support::diag_int;
  using support::diag_record;
  using support::diag_tuple;
  switch (e.kind()) {
    case K::SessionIdEmpty:
      return "SessionIdEmpty";
    case K::SessionIdTooLong:
      return diag_record("SessionIdTooLong", {{"max", diag_int(e.first())}});
    case K::GrantVersionZero:
      return "GrantVersionZero";
    case K::RevisionZero:
      return "RevisionZero";
    case K::NoDisplays:
      return "NoDisplays";
    case K::TooManyDisplays:
      return diag_record("TooManyDisplays", {{"max", diag_int(e.first())}});
    case K::DuplicateId:
      return diag_tuple("DuplicateId", diag_int(e.first()));
    case K::NameEmpty:
      return diag_tuple("NameEmpty", diag_int(e.first()));
    case K::NameTooLong:
      return diag_record("NameTooLong", {{"id", diag_int(e.first())}, {"max", diag_int(e.second())}});
    case K::InvalidSize:
      return diag_record(
          "InvalidSize",
          {{"id", diag_int(e.first())}, {"width", diag_int(e.second())}, {"height", diag_int(e.third())}});
    case K::InvalidPrimaryCount:
      return diag_tuple("InvalidPrimaryCount", diag_int(e.first()));
    case K::CurrentDisplayMissing:
      return diag_tuple("CurrentDisplayMissing", diag_int(e.first()));
    case K::SessionMismatch:
      return "SessionMismatch";
    case K::GrantVersionMismatch:
      return diag_record("GrantVersionMismatch", {{"expected", diag_int(e.first())}, {"actual", diag_int(e.second())}});
    case K::RevisionNotIncreasing:
      return diag_record("RevisionNotIncreasing", {{"last", diag_int(e.first())}, {"received", diag_int(e.second())}});
  }
  return {};
}

// Each display is rendered to a string first, in list order, and the strings are then joined into
// the outer record. The field names are literals, so renaming a struct member doesn't change the
// logged text.
std::string log_form(const DisplayTopology& t) {
  std::vector<std::string> displays;
  for (const auto& d : t.displays) {
    displays.push_back(
        support::diag_record("RemoteDisplayDescriptor", {{"id", support::diag_int(d.id)},
                                                         {"name", support::diag_text(d.name)},
                                                         {"width", support::diag_int(d.width)},
                                                         {"height", support::diag_int(d.height)},
                                                         {"is_primary", support::diag_bool(d.is_primary)}}));
  }
  return support::diag_record("DisplayTopology", {{"current_display_id", support::diag_int(t.current_display_id)},
                                                  {"displays", support::diag_list(displays)}});
}

// The order of the checks decides which error is reported when several rules are broken. Two
// displays that share id 3 give DuplicateId 3 even if the second one also has a blank name,
// because the id is tested first.
std::expected<void, DisplayInfoError> validate_display_descriptors(
    std::uint32_t current_display_id, const std::vector<RemoteDisplayDescriptor>& displays) {
  using K = DisplayInfoError::Kind;
  if (displays.empty()) return std::unexpected(DisplayInfoError(K::NoDisplays));
  // Testing the count before the loop keeps the work below to at most 16 entries, however long the
  // incoming list is.
  if (displays.size() > kMaxDisplays) return std::unexpected(DisplayInfoError(K::TooManyDisplays, kMaxDisplays));
  std::set<std::uint32_t> seen;
  for (const auto& d : displays) {
    // insert reports false in second when the id is already there, so one call both records the id
    // and finds a duplicate. Id 0 is accepted like any other.
    if (!seen.insert(d.id).second) return std::unexpected(DisplayInfoError(K::DuplicateId, d.id));
    // The same white space as the switch result's message check: Unicode's, not ASCII's alone.
    const bool blank = support::trim_unicode_white_space(d.name).empty();
    if (blank) return std::unexpected(DisplayInfoError(K::NameEmpty, d.id));
    // The limit counts bytes, not characters. In UTF-8, 42 Chinese characters of three bytes each
    // make 126 bytes and pass, while 43 make 129 and fail.
    if (d.name.size() > kMaxMonitorNameBytes)
      return std::unexpected(DisplayInfoError(K::NameTooLong, d.id, kMaxMonitorNameBytes));
    // Both bounds are inclusive: 1 and 32768 pass, 0 and 32769 fail. The error carries both sides
    // even if just one is out of range.
    if (d.width < 1 || d.width > kMaxDisplaySide || d.height < 1 || d.height > kMaxDisplaySide)
      return std::unexpected(DisplayInfoError(K::InvalidSize, d.id, d.width, d.height));
  }
  const auto primaries = static_cast<std::uint64_t>(
      std::count_if(displays.begin(), displays.end(), [](const auto& d) { return d.is_primary; }));
  // No primary display is as invalid as several; the error carries the number found, so two
  // flagged displays give 2.
  if (primaries != 1) return std::unexpected(DisplayInfoError(K::InvalidPrimaryCount, primaries));
  // This has to follow the loop, because only then does the set hold the ids of the whole list.
  // The current display needn't be the primary one.
  if (!seen.contains(current_display_id))
    return std::unexpected(DisplayInfoError(K::CurrentDisplayMissing, current_display_id));
  return {};
}

std::expected<DisplayTopology, DisplayInfoError> build_display_topology(std::uint32_t current_display_id,
                                                                        std::vector<RemoteDisplayDescriptor> displays) {
  // The check must come before the move below, which would leave it an emptied list. On failure
  // the caller gets just the error, since the list was passed by value.
  if (auto ok = validate_display_descriptors(current_display_id, displays); !ok) return std::unexpected(ok.error());
  return DisplayTopology{current_display_id, std::move(displays)};
}

}  // namespace velmar::domain
