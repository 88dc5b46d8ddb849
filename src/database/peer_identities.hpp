#pragma once
// peer_identities: the device id seen behind each device code, per role of the peer. A
// controller remembers the host it reached under a code (trust on first use) and refuses a
// later host that names another id; a host remembers the controllers that reached it, so the
// person approving a request is told about a first contact or a changed identity.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"

namespace velmar::database {

enum class PeerRole : std::uint8_t { Host, Controller };

// The id remembered under the code, or nothing.
std::expected<std::optional<std::string>, AppError> remembered_peer_id(Database& db, PeerRole role,
                                                                       std::string_view device_code);
// Remembers `device_id` under the code (replacing another), with the time of this contact.
std::expected<void, AppError> remember_peer_id(Database& db, PeerRole role, std::string_view device_code,
                                               std::string_view device_id, std::uint64_t now_ms);
// Forgets the code's id; answers whether one was remembered.
std::expected<bool, AppError> forget_peer_id(Database& db, PeerRole role, std::string_view device_code);

}  // namespace velmar::database
