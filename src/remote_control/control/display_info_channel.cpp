/*
 * Converts a display list frame to JSON text and back, and words the channel's errors for people
 * and for diagnostics. Writing nests one object per display and measures the finished text;
 * reading asks for the same member names in the same order and stops at the first failure. Neither
 * direction applies the frame rules, so the host loop runs the validator before it writes, and a
 * parsed frame is still unchecked. The functions share no state.
 */
#include "remote_control/control/display_info_channel.hpp"

#include <fmt/format.h>

#include "support/diagnostic.hpp"
#include "support/json.hpp"

namespace velmar::remote_control {

// read_display_descriptor asks for these exact member names, so a rename has to be made in both.
support::Json descriptor_json(const RemoteDisplayDescriptor& d) {
  support::Json o = support::Json::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["width"] = d.width;
  o["height"] = d.height;
  o["isPrimary"] = d.is_primary;
  return o;
}

// An empty list still yields an array, which the parser needs because it asks for "displays" as
// one.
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
  // Values go in by position; width and height share a type, so swapping them would still compile.
  return RemoteDisplayDescriptor{*id, std::move(*name), *width, *height, *primary};
}

std::expected<void, DisplayInfoError> validate_display_info_frame(const DisplayInfoFrame& frame) {
  using K = DisplayInfoError::Kind;
  if (frame.session_id.empty()) return std::unexpected(DisplayInfoError(K::SessionIdEmpty));
  // The limit counts bytes, not characters: 128 pass, while 43 characters of three bytes each make
  // 129 and are refused.
  if (frame.session_id.size() > kMaxDisplayFrameSessionIdBytes)
    return std::unexpected(DisplayInfoError(K::SessionIdTooLong, kMaxDisplayFrameSessionIdBytes));
  if (frame.grant_version == 0) return std::unexpected(DisplayInfoError(K::GrantVersionZero));
  // The host loop numbers frames from 1, so 0 is what a frame holds when its revision was never
  // set.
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
      // Only this kind sets the payload's check; in the others it keeps its NoDisplays default and
      // means nothing.
      return "显示器信息帧校验失败: " + display_message(e.check());
    case K::SendFailed:
      return "显示器信息 DataChannel 发送失败: " + e.text();
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

std::string diagnostic_form(const DisplayInfoChannelError& e) {
  using K = DisplayInfoChannelError::Kind;
  switch (e.kind()) {
    case K::Empty:
      return "Empty";
    case K::TooLarge:
      // For a 9000-byte message the record holds limit 8192 and actual 9000.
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
  // The cause of a failed dump is dropped here; the caller learns only the kind.
  if (!text) return std::unexpected(DisplayInfoChannelError::Kind::SerializeFailed);
  if (text->empty()) return std::unexpected(DisplayInfoChannelError::Kind::Empty);
  // Measured on the finished text, so member names and punctuation count too: 8192 bytes pass,
  // 8193 do not.
  if (text->size() > kMaxDisplayMessageBytes)
    return std::unexpected(DisplayInfoChannelError::too_large(kMaxDisplayMessageBytes, text->size()));
  return std::move(*text);
}

std::expected<DisplayInfoFrame, support::JsonError> parse_display_info_message(std::string_view text) {
  // A valid message nests three levels (message, list, descriptor); the rest is room for skipped
  // members.
  auto doc = support::parse_json_strict(text, {.max_depth = 127});
  if (!doc) return std::unexpected(doc.error());
  auto o = support::JsonObject::from(*doc, "message");
  if (!o) return std::unexpected(o.error());
  auto type = o->string("type");
  if (!type) return std::unexpected(type.error());
  // Tested before the other fields, so a frame of another type is refused by its tag and not for a
  // missing member.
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
  // One unreadable descriptor discards the whole frame; an empty list passes and is left to the
  // validator.
  for (const auto& item : **list) {
    auto d = read_display_descriptor(item);
    if (!d) return std::unexpected(d.error());
    frame.displays.push_back(std::move(*d));
  }
  return frame;
}

}  // namespace velmar::remote_control
