#pragma once
// trusted_devices: controller devices recorded as trusted with their granted capabilities. This
// program only reads the table; the list shows the active rows, each checked for consistency.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "domain/access_mode.hpp"
#include "support/json.hpp"

namespace velmar::database {

struct TrustedDevice {
  std::string device_id;
  std::vector<domain::RemoteCapability> capabilities;  // each once, first occurrence kept
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_used_at;
  std::optional<std::uint64_t> revoked_at;
  std::uint64_t authorization_version = 0;
};

// Active rows, most recently used first; the first bad row fails the whole list.
std::expected<std::vector<TrustedDevice>, database::AppError> list_trusted_devices(Database& db);

}  // namespace velmar::database
