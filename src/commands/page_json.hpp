#pragma once
// The page's JSON of what storage returns: settings, favourites, the service configuration,
// session records and trusted devices, with the camelCase keys the page reads.

#include <vector>

#include "database/app_config.hpp"
#include "database/favorite_devices.hpp"
#include "database/remote_service_config.hpp"
#include "database/session_records.hpp"
#include "database/trusted_devices.hpp"
#include "support/json.hpp"

namespace velmar::commands {

// [{"key","value"}, ...].
support::Json app_config_list_json(const std::vector<database::AppConfig>& list);

// {"deviceCode","displayName","platform","createdAt","lastUsedAt","hasSavedPassword"}.
support::Json favorite_summary_json(const database::FavoriteDeviceRow& row);
support::Json favorite_summaries_json(const std::vector<database::FavoriteDeviceRow>& rows);
// {"deviceCode","displayName","accessPassword"}: the clear code, for the connect form only.
support::Json favorite_connection_json(const database::FavoriteDeviceConnection& connection);

// {"controllerEndpoint","hostEndpoint","persisted"}.
support::Json remote_service_config_view_json(const database::EffectiveEndpoints& endpoints);
// {"controllerEndpointConfigured","hostEndpointConfigured","controllerReady","hostReady","issues"}.
support::Json remote_service_status_json(const database::RemoteServiceStatus& status);

// {"id","sessionId","role","mode","phase","result","deviceCode","deviceName","platform",
//  "startedAtMs","endedAtMs","durationMs"}.
support::Json session_record_json(const database::RemoteSessionRecord& record);
support::Json session_records_json(const std::vector<database::RemoteSessionRecord>& records);

// {"deviceId","displayName","platform","capabilities","createdAt","lastUsedAt","authorizationVersion"}:
// the name is "设备 " and the id's first 12 characters, the platform unknown.
support::Json trusted_device_summary_json(const database::TrustedDevice& device);
support::Json trusted_device_summaries_json(const std::vector<database::TrustedDevice>& devices);

}  // namespace velmar::commands
