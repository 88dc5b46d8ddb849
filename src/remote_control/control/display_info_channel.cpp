#include "remote_control/control/display_info_channel.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "support/diagnostic.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {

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

std::expected<void, DisplayInfoError> validate_display_descriptors(
    std::uint32_t current_display_id, const std::vector<RemoteDisplayDescriptor>& displays) {
  using K = DisplayInfoError::Kind;
  if (displays.empty()) return std::unexpected(DisplayInfoError(K::NoDisplays));
  if (displays.size() > kMaxDisplays) return std::unexpected(DisplayInfoError(K::TooManyDisplays, kMaxDisplays));
  std::set<std::uint32_t> seen;
  for (const auto& d : displays) {
    if (!seen.insert(d.id).second) return std::unexpected(DisplayInfoError(K::DuplicateId, d.id));
    // The same white space as the switch result's message check: Unicode's, not ASCII's alone.
    const bool blank = support::trim_unicode_white_space(d.name).empty();
    if (blank) return std::unexpected(DisplayInfoError(K::NameEmpty, d.id));
    if (d.name.size() > kMaxMonitorNameBytes)
      return std::unexpected(DisplayInfoError(K::NameTooLong, d.id, kMaxMonitorNameBytes));
    if (d.width < 1 || d.width > kMaxDisplaySide || d.height < 1 || d.height > kMaxDisplaySide)
      return std::unexpected(DisplayInfoError(K::InvalidSize, d.id, d.width, d.height));
  }
  const auto primaries = static_cast<std::uint64_t>(
      std::count_if(displays.begin(), displays.end(), [](const auto& d) { return d.is_primary; }));
  if (primaries != 1) return std::unexpected(DisplayInfoError(K::InvalidPrimaryCount, primaries));
  if (!seen.contains(current_display_id))
    return std::unexpected(DisplayInfoError(K::CurrentDisplayMissing, current_display_id));
  return {};
}

std::expected<DisplayTopology, DisplayInfoError> build_display_topology(std::uint32_t current_display_id,
                                                                        std::vector<RemoteDisplayDescriptor> displays) {
  if (auto ok = validate_display_descriptors(current_display_id, displays); !ok) return std::unexpected(ok.error());
  return DisplayTopology{current_display_id, std::move(displays)};
}

support::Json descriptor_json(const RemoteDisplayDescriptor& d) {
  support::Json o = support::Json::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["width"] = d.width;
  o["height"] = d.height;
  o["isPrimary"] = d.is_primary;
  return o;
}

support::Json descriptors_json(const std::vector<RemoteDisplayDescriptor>& displays) {
  support::Json list = support::Json::array();
  for (const auto& d : displays) list.push_back(descriptor_json(d));
  return list;
}

std::expected<RemoteDisplayDescriptor, support::JsonError> read_display_descriptor(const support::Json& value) {
  auto o = support::JsonObject::from(value, "display");
  if (!o) return std::unexpected(o.error());
  auto id = o->integer<std::uint32_t>("id");
  if (!id) return std::unexpected(id.error());
  auto name = o->string("name");
  if (!name) return std::unexpected(name.error());
  auto width = o->integer<std::uint32_t>("width");
  if (!width) return std::unexpected(width.error());
  auto height = o->integer<std::uint32_t>("height");
  if (!height) return std::unexpected(height.error());
  auto primary = o->boolean("isPrimary");
  if (!primary) return std::unexpected(primary.error());
  return RemoteDisplayDescriptor{*id, std::move(*name), *width, *height, *primary};
}

std::expected<void, DisplayInfoError> validate_display_info_frame(const DisplayInfoFrame& frame) {
  using K = DisplayInfoError::Kind;
  if (frame.session_id.empty()) return std::unexpected(DisplayInfoError(K::SessionIdEmpty));
  if (frame.session_id.size() > kMaxDisplayFrameSessionIdBytes)
    return std::unexpected(DisplayInfoError(K::SessionIdTooLong, kMaxDisplayFrameSessionIdBytes));
  if (frame.grant_version == 0) return std::unexpected(DisplayInfoError(K::GrantVersionZero));
  if (frame.revision == 0) return std::unexpected(DisplayInfoError(K::RevisionZero));
  return validate_display_descriptors(frame.current_display_id, frame.displays);
}

std::string display_message(const DisplayInfoChannelError& e) {
  using K = DisplayInfoChannelError::Kind;
  switch (e.kind()) {
    case K::Empty:
      return "显示器信息消息不能为空";
    case K::TooLarge:
      return fmt::format("显示器信息消息超过 {} 字节: {}", e.limit(), e.actual());
    case K::SerializeFailed:
      return "显示器信息帧序列化失败";
    case K::InvalidFrame:
      return "显示器信息消息不是有效信息帧";
    case K::FrameCheck:
      return "显示器信息帧校验失败: " + display_message(e.check());
    case K::SendFailed:
      return "显示器信息 DataChannel 发送失败: " + e.text();
  }
  return {};
}

std::string diagnostic_form(const DisplayInfoChannelError& e) {
  using K = DisplayInfoChannelError::Kind;
  switch (e.kind()) {
    case K::Empty:
      return "Empty";
    case K::TooLarge:
      return support::diag_record("TooLarge",
                                  {{"limit", support::diag_int(e.limit())}, {"actual", support::diag_int(e.actual())}});
    case K::SerializeFailed:
      return "SerializeFailed";
    case K::InvalidFrame:
      return "InvalidFrame";
    case K::FrameCheck:
      return support::diag_tuple("FrameCheck", diagnostic_form(e.check()));
    case K::SendFailed:
      return support::diag_tuple("SendFailed", support::diag_text(e.text()));
  }
  return {};
}

std::expected<std::string, DisplayInfoChannelError> write_display_info_message(const DisplayInfoFrame& frame) {
  support::Json m = support::Json::object();
  m["type"] = "DISPLAY_INFO";
  m["sessionId"] = frame.session_id;
  m["grantVersion"] = frame.grant_version;
  m["revision"] = frame.revision;
  m["currentDisplayId"] = frame.current_display_id;
  m["displays"] = descriptors_json(frame.displays);
  auto text = support::dump_json(m);
  if (!text) return std::unexpected(DisplayInfoChannelError::Kind::SerializeFailed);
  if (text->empty()) return std::unexpected(DisplayInfoChannelError::Kind::Empty);
  if (text->size() > kMaxDisplayMessageBytes)
    return std::unexpected(DisplayInfoChannelError::too_large(kMaxDisplayMessageBytes, text->size()));
  return std::move(*text);
}

std::expected<DisplayInfoFrame, support::JsonError> parse_display_info_message(std::string_view text) {
  auto doc = support::parse_json_strict(text, {.max_depth = 127});
  if (!doc) return std::unexpected(doc.error());
  auto o = support::JsonObject::from(*doc, "message");
  if (!o) return std::unexpected(o.error());
  auto type = o->string("type");
  if (!type) return std::unexpected(type.error());
  if (*type != "DISPLAY_INFO") return std::unexpected(support::JsonError{"unknown variant `" + *type + "` for `type`"});
  auto session = o->string("sessionId");
  if (!session) return std::unexpected(session.error());
  auto version = o->integer<std::uint64_t>("grantVersion");
  if (!version) return std::unexpected(version.error());
  auto revision = o->integer<std::uint64_t>("revision");
  if (!revision) return std::unexpected(revision.error());
  auto current = o->integer<std::uint32_t>("currentDisplayId");
  if (!current) return std::unexpected(current.error());
  auto list = o->array("displays");
  if (!list) return std::unexpected(list.error());
  DisplayInfoFrame frame{std::move(*session), *version, *revision, *current, {}};
  for (const auto& item : **list) {
    auto d = read_display_descriptor(item);
    if (!d) return std::unexpected(d.error());
    frame.displays.push_back(std::move(*d));
  }
  return frame;
}

}  // namespace velmar::remote_control
