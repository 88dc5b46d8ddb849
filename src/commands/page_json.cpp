/*
 * Turns rows and results of the database layer into the JSON objects and arrays that commands
 * answer with. Each list form runs the matching single-row function over its rows through one
 * array helper, so a key added to the single form shows up in the list as well. The functions only
 * read their argument and keep no state.
 */
#include "commands/page_json.hpp"

#include <string>

#include "domain/access_mode.hpp"

namespace velmar::commands {
namespace {

// Counted in characters of the device id, without the prefix put before it in the display name.
constexpr std::size_t kDisplayIdChars = 12;

// An absent value becomes an explicit null, so the key is present in every object and the page
// need not tell a missing key from an empty one.
support::Json optional_json(const auto& value) { return value ? support::Json(*value) : support::Json(nullptr); }

// Keeps the order of the items, and an empty vector gives [] because the result starts as an
// array.
template <typename T, typename F>
support::Json array_of(const std::vector<T>& items, F one) {
  support::Json out = support::Json::array();
  for (const auto& item : items) out.push_back(one(item));
  return out;
}

}  // namespace

support::Json app_config_list_json(const std::vector<database::AppConfig>& list) {
  return array_of(list, [](const database::AppConfig& item) {
    support::Json obj = support::Json::object();
    obj["key"] = item.key;
    obj["value"] = item.value;
    return obj;
  });
}

support::Json favorite_summary_json(const database::FavoriteDeviceRow& row) {
  support::Json v = support::Json::object();
  v["deviceCode"] = row.device_code;
  v["displayName"] = row.display_name;
  v["platform"] = row.platform;
  v["createdAt"] = row.created_at;
  v["lastUsedAt"] = optional_json(row.last_used_at);
  // Only whether a password is stored goes out; the protected bytes themselves stay out of the
  // list.
  v["hasSavedPassword"] = row.protected_password.has_value();
  return v;
}

support::Json favorite_summaries_json(const std::vector<database::FavoriteDeviceRow>& rows) {
  return array_of(rows, favorite_summary_json);
}

support::Json favorite_connection_json(const database::FavoriteDeviceConnection& c) {
  support::Json v = support::Json::object();
  v["deviceCode"] = c.device_code;
  v["displayName"] = c.display_name;
  // The clear text is copied out of its buffer into an ordinary JSON string, so whoever holds this
  // value from here on holds the password. Null means none came with the favourite.
  v["accessPassword"] =
      c.access_password ? support::Json(std::string(c.access_password->view())) : support::Json(nullptr);
  return v;
}

support::Json remote_service_config_view_json(const database::EffectiveEndpoints& endpoints) {
  support::Json out = support::Json::object();
  out["controllerEndpoint"] = endpoints.controller_endpoint;
  out["hostEndpoint"] = endpoints.host_endpoint;
  out["persisted"] = endpoints.persisted;
  return out;
}

support::Json remote_service_status_json(const database::RemoteServiceStatus& status) {
  support::Json out = support::Json::object();
  out["controllerEndpointConfigured"] = status.controller_endpoint_configured;
  out["hostEndpointConfigured"] = status.host_endpoint_configured;
  out["controllerReady"] = status.controller_ready;
  out["hostReady"] = status.host_ready;
  out["issues"] = status.issues;
  return out;
}

// A session without an end has null for endedAtMs and durationMs. The duration is taken from the
// record, not computed here from the two times.
support::Json session_record_json(const database::RemoteSessionRecord& r) {
  support::Json v = support::Json::object();
  v["id"] = r.id;
  v["sessionId"] = r.session_id;
  v["role"] = r.role;
  v["mode"] = r.mode;
  v["phase"] = r.phase;
  v["result"] = r.result;
  v["deviceCode"] = optional_json(r.device_code);
  v["deviceName"] = r.device_name;
  v["platform"] = r.platform;
  v["startedAtMs"] = r.started_at_ms;
  v["endedAtMs"] = optional_json(r.ended_at_ms);
  v["durationMs"] = optional_json(r.duration_ms);
  return v;
}

support::Json session_records_json(const std::vector<database::RemoteSessionRecord>& records) {
  return array_of(records, session_record_json);
}

support::Json trusted_device_summary_json(const database::TrustedDevice& d) {
  support::Json v = support::Json::object();
  v["deviceId"] = d.device_id;
  // The name is built from the id on each call: "abcdef0123456789" gives "设备 abcdef012345".
  v["displayName"] = "设备 " + database::take_chars(d.device_id, kDisplayIdChars);
  v["platform"] = std::string(database::kUnknownPlatform);
  v["capabilities"] = domain::serialize_capability(d.capabilities);
  v["createdAt"] = d.created_at;
  v["lastUsedAt"] = optional_json(d.last_used_at);
  v["authorizationVersion"] = d.authorization_version;
  return v;
}

support::Json trusted_device_summaries_json(const std::vector<database::TrustedDevice>& devices) {
  return array_of(devices, trusted_device_summary_json);
}

}  // namespace velmar::commands
