#pragma once
// The local device identity (device id, platform, display name, sealed Ed25519 seed), its
// load-or-create step at start-up, and the 9-digit device code derived from a device id.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "domain/key_protection.hpp"
#include "domain/rendezvous_error.hpp"
#include "platform/secret_protector.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"
#include "support/random.hpp"

namespace velmar::remote_control {

inline constexpr std::string_view kDevicePlatform = "linux";
inline constexpr std::string_view kDefaultDisplayName = "此电脑";
inline constexpr std::string_view kDeviceIdConfigKey = "remote.device_id";

// Immutable after start-up; shared read-only. Holds no plaintext key material.
struct DeviceIdentity {
  std::string device_id;
  std::string platform;
  std::string display_name;
  domain::ProtectedEnvelope protected_private_key;
};
using SharedDeviceIdentity = std::shared_ptr<const DeviceIdentity>;

// What the identity step reads besides the database; the defaults are the process's own.
struct DeviceIdentitySources {
  const platform::SecretProtector* protector = nullptr;  // nullptr: the current user's
  const support::Environment* environment = nullptr;     // nullptr: the process environment
  const support::WallClock* clock = nullptr;             // nullptr: the system clock
  support::RandomSource* random = nullptr;               // nullptr: the system random source
  // The display name's second choice after COMPUTERNAME; nothing: the system host name.
  std::optional<std::string> host_name;
  bool use_system_host_name = true;
};

// COMPUTERNAME, else the host name, trimmed; "此电脑" when neither gives valid display text.
std::string default_display_name(const support::Environment& env, const std::optional<std::string>& host_name);
std::optional<std::string> system_host_name();

// Finds the identity named by the remote.device_id setting, or creates, seals and stores a
// new one on the first start (row and pointer in one transaction).
std::expected<DeviceIdentity, database::AppError> load_or_create_device_identity(
    database::Database& db, const DeviceIdentitySources& sources = {});

// The signing key of the identity.
std::expected<domain::DeviceSigningKey, domain::DeviceTrustError> load_device_signing_key(
    const platform::SecretProtector& protector, const DeviceIdentity& identity);

}  // namespace velmar::remote_control
