#pragma once
// What a transfer's temporary file is part of, kept in a small file beside it: for a download
// the host's device id, the remote path, and the size and modification time the host gave in
// its first answer; for an upload (on the host) the controller's device id from the handshake,
// the target path, and the size and modification time the request gave (a peer that sends no
// time leaves it out). A temporary file is resumed only when all four are the same again; one
// without such a record (or with one that cannot be read) is begun again from nothing, so
// bytes of one file never end up at the head of another.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"
#include "remote_control/files/file_message.hpp"
#include "support/io_error.hpp"

namespace velmar::services::file_transfer {

struct PartialOrigin {
  std::string host_device_id;  // the other end's device id: the host's, or on the host the controller's
  std::string remote_path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_at_ms;
  friend bool operator==(const PartialOrigin&, const PartialOrigin&) = default;
};

inline constexpr std::size_t kMaxPartialOriginBytes = 64 * 1024;

std::string partial_origin_path(std::string_view temporary);

// {"deviceId","path","size","modifiedAtMs" (or null)}; nothing when the file is missing, not a
// regular file, too large or not exactly that.
std::optional<PartialOrigin> read_partial_origin(std::string_view temporary);
// Replaces the record in one step (a temporary name renamed over it).
std::expected<void, support::IoError> write_partial_origin(std::string_view temporary, const PartialOrigin& origin);
// Removes the record; none there is fine.
std::expected<void, support::IoError> forget_partial_origin(std::string_view temporary);

// The offset a download asks from, before the host has answered: the temporary file's length
// when it is a regular file no longer than the recorded size and the record names this host
// and this path; else 0.
std::uint64_t resume_offset(const std::optional<PartialOrigin>& kept,
                            const std::optional<platform::PathMetadata>& temporary, std::string_view host_device_id,
                            std::string_view remote_path);

// What the host's download answer says of the file: its size and modification time, when it
// gave both (the time in the one entry it lists with the answer).
std::optional<PartialOrigin> answered_origin(const remote_control::FileResponse& answer,
                                             std::string_view host_device_id, std::string_view remote_path);

}  // namespace velmar::services::file_transfer
