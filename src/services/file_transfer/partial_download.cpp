/*
 * Keeps a small JSON record beside a temporary transfer file and decides from it whether the bytes
 * already there may be continued. The upload worker reads the record, compares it with the origin
 * it wants, and either resumes or forgets the record, removes the temporary file and writes a new
 * record. For downloads, one function picks the offset to ask from and another turns the host's
 * answer into an origin that can be compared or recorded. Doubt about a record ends in an empty
 * optional or offset 0, so the transfer starts from nothing.
 */
#include "services/file_transfer/partial_download.hpp"

#include <cerrno>

#include "remote_control/files/file_channel.hpp"
#include "support/json.hpp"

namespace velmar::services::file_transfer {

std::string partial_origin_path(std::string_view temporary) {
  // "<target>.corvane.part" becomes "<target>.corvane.part.source".
  return std::string(temporary) +
         std::string(remote_control::kTemporaryOriginSuffix.substr(remote_control::kTemporaryFileSuffix.size()));
}

std::optional<PartialOrigin> read_partial_origin(std::string_view temporary) {
  auto text = platform::read_small_file(partial_origin_path(temporary), kMaxPartialOriginBytes);
  if (!text) return std::nullopt;
  auto parsed = support::parse_json_strict(*text);
  // Exactly four members are required, so a record with an extra or missing key counts as no
  // record.
  if (!parsed || !parsed->is_object() || parsed->size() != 4) return std::nullopt;
  const support::Json& o = *parsed;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
    return o[key].get<std::string>();
  };
  const auto number_of = [&](const char* key) -> std::optional<std::uint64_t> {
    if (!o.contains(key)) return std::nullopt;
    auto n = support::json_integer<std::uint64_t>(o[key], key);
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  };
  auto device = text_of("deviceId");
  auto path = text_of("path");
  auto size = number_of("size");
  // A null time is a valid "not given" and leaves the field empty. A missing key, or a value that
  // is neither null nor an unsigned integer, gives neither `untimed` nor `modified`, and the whole
  // record is refused.
  const bool untimed = o.contains("modifiedAtMs") && o["modifiedAtMs"].is_null();
  auto modified = number_of("modifiedAtMs");
  if (!device || device->empty() || !path || !size || (!modified && !untimed)) return std::nullopt;
  return PartialOrigin{std::move(*device), std::move(*path), *size, modified};
}

std::expected<void, support::IoError> write_partial_origin(std::string_view temporary, const PartialOrigin& origin) {
  const support::Json o = {
      {"deviceId", origin.host_device_id},
      {"path", origin.remote_path},
      {"size", origin.size},
      {"modifiedAtMs", origin.modified_at_ms ? support::Json(*origin.modified_at_ms) : support::Json(nullptr)}};
  auto text = support::dump_json(o);
  // Text that cannot be encoded is reported as an I/O error before the disk is touched, so an
  // earlier record stays as it was.
  if (!text) return std::unexpected(support::IoError::from_errno("写入临时文件来源", EINVAL));
  return platform::replace_file(partial_origin_path(temporary),
                                std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

std::expected<void, support::IoError> forget_partial_origin(std::string_view temporary) {
  auto removed = platform::remove_file(partial_origin_path(temporary));
  // A missing record counts as success, so callers can forget one without first looking whether it
  // exists.
  if (!removed && removed.error().code == std::errc::no_such_file_or_directory) return {};
  return removed;
}

std::uint64_t resume_offset(const std::optional<PartialOrigin>& kept,
                            const std::optional<platform::PathMetadata>& temporary, std::string_view host_device_id,
                            std::string_view remote_path) {
  if (!kept || !temporary || temporary->kind != platform::PathKind::Regular) return 0;
  if (host_device_id.empty() || kept->host_device_id != host_device_id || kept->remote_path != remote_path) return 0;
  // With a recorded size of 1000, a temporary file of 400 bytes gives 400 and a complete one gives
  // 1000, while 1200 bytes cannot be the head of that file and give 0.
  if (temporary->length > kept->size) return 0;
  return temporary->length;
}

std::optional<PartialOrigin> answered_origin(const remote_control::FileResponse& answer,
                                             std::string_view host_device_id, std::string_view remote_path) {
  if (!answer.data_size || !answer.entries || answer.entries->size() != 1) return std::nullopt;
  const remote_control::FileEntryView& file = answer.entries->front();
  // The entry must repeat the answer's size and carry a time, so an origin built here has one,
  // unlike a record read from disk.
  if (file.entry_type != remote_control::FileEntryType::File || file.size_bytes != answer.data_size ||
      !file.modified_at_ms || host_device_id.empty()) {
    return std::nullopt;
  }
  return PartialOrigin{std::string(host_device_id), std::string(remote_path), *answer.data_size, file.modified_at_ms};
}

}  // namespace velmar::services::file_transfer
