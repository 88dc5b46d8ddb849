/*
 * Turns hand-built database records into JSON with the page converters and compares the dumped
 * text with literal strings. Since text is compared, not parsed values, key order and spacing
 * count as much as names and values: moving a key inside a converter fails here. No database is
 * opened; the records are plain values filled in place.
 */
#include "commands/page_json.hpp"

#include <gtest/gtest.h>

#include "database/remote_service_config.hpp"

namespace velmar::commands {
namespace {

using domain::RemoteCapability;

// Each record as the page reads it: exact keys, nulls for what is absent, derived fields.
TEST(PageJson, EachRecordIsWrittenWithThePagesKeys) {
  // The envelope's bytes 1, 2, 3 never show up in the JSON; its presence alone turns
  // hasSavedPassword true.
  database::FavoriteDeviceRow favourite{"123456789",   "书房",       "未知平台",
                                        1'700'000'000, std::nullopt, domain::ProtectedEnvelope{1, 2, 3}};
  // An absent password must still be written, as null, so the key is there for the page either
  // way.
  database::FavoriteDeviceConnection connection{"111111111", "old", std::nullopt};
  database::EffectiveEndpoints endpoints{"http://localhost:9/v1/rendezvous/resolve", "https://h.example/v1", true};
  // The issues come from the shared constants while the wanted text spells them out, so rewording
  // either constant fails this case.
  database::RemoteServiceStatus status{
      true,
      true,
      false,
      false,
      {std::string(database::kControllerEndpointIssue), std::string(database::kHostEndpointIssue)}};
  // device_code, ended_at_ms and duration_ms stay unset here, which is what yields the three nulls
  // of the running session.
  database::RemoteSessionRecord record{};
  record.id = 7;
  record.session_id = "a";
  record.role = "controller";
  record.mode = "view";
  record.phase = "connected";
  record.result = "started";
  record.device_name = "书房电脑";
  record.platform = "linux";
  record.started_at_ms = 5;
  // Copied once the common fields are filled, so the two sessions differ just in the three
  // optional ones; the duration is set by hand to 9 - 5 = 4.
  database::RemoteSessionRecord ended = record;
  ended.device_code = "123456789";
  ended.ended_at_ms = 9;
  ended.duration_ms = 4;
  // The first 12 characters of this id are "ed25519-sha2", which follow "设备 " in displayName,
  // while deviceId keeps the whole id. The record holds no platform, yet the JSON has the
  // unknown-platform text.
  database::TrustedDevice trusted{"ed25519-sha256:AAAAAAAAAAAA",
                                  {RemoteCapability::ViewScreen, RemoteCapability::KeyboardMouse},
                                  10,
                                  std::nullopt,
                                  std::nullopt,
                                  1};
  // Five characters, fewer than the cut of 12, so the name takes the id whole, without padding.
  database::TrustedDevice short_id{"short", {RemoteCapability::ViewScreen}, 20, 30, std::nullopt, 2};

  struct Case {
    const char* what;
    support::Json json;
    std::string want;
  };
  // The converters run while this table is built, so one that throws ends the test before any
  // comparison. Empty lists must give [], not null.
  const std::vector<Case> cases = {
      {"settings", app_config_list_json({{"k", "v"}}), R"([{"key":"k","value":"v"}])"},
      {"no settings", app_config_list_json({}), "[]"},
      {"favourite with a saved code", favorite_summary_json(favourite),
       R"({"deviceCode":"123456789","displayName":"书房","platform":"未知平台","createdAt":1700000000,)"
       R"("lastUsedAt":null,"hasSavedPassword":true})"},
      {"favourites", favorite_summaries_json({}), "[]"},
      {"connection without a code", favorite_connection_json(connection),
       R"({"deviceCode":"111111111","displayName":"old","accessPassword":null})"},
      {"endpoints", remote_service_config_view_json(endpoints),
       R"({"controllerEndpoint":"http://localhost:9/v1/rendezvous/resolve","hostEndpoint":"https://h.example/v1",)"
       R"("persisted":true})"},
      {"status", remote_service_status_json(status),
       R"({"controllerEndpointConfigured":true,"hostEndpointConfigured":true,"controllerReady":false,"hostReady":false,)"
       R"("issues":["Controller rendezvous 地址格式无效；非本机地址必须使用 HTTPS","Host rendezvous 地址格式无效；非本机地址必须使用 HTTPS"]})"},
      {"running session", session_record_json(record),
       R"({"id":7,"sessionId":"a","role":"controller","mode":"view","phase":"connected","result":"started",)"
       R"("deviceCode":null,"deviceName":"书房电脑","platform":"linux","startedAtMs":5,"endedAtMs":null,)"
       R"("durationMs":null})"},
      {"ended session in a list", session_records_json({ended})[0],
       R"({"id":7,"sessionId":"a","role":"controller","mode":"view","phase":"connected","result":"started",)"
       R"("deviceCode":"123456789","deviceName":"书房电脑","platform":"linux","startedAtMs":5,"endedAtMs":9,)"
       R"("durationMs":4})"},
      {"trusted device: its name cut to 12 characters of its id", trusted_device_summary_json(trusted),
       R"({"deviceId":"ed25519-sha256:AAAAAAAAAAAA","displayName":"设备 ed25519-sha2","platform":"未知平台",)"
       R"("capabilities":["view_screen","keyboard_mouse"],"createdAt":10,"lastUsedAt":null,)"
       R"("authorizationVersion":1})"},
      {"trusted device with a short id, in a list", trusted_device_summaries_json({short_id}),
       R"([{"deviceId":"short","displayName":"设备 short","platform":"未知平台","capabilities":["view_screen"],)"
       R"("createdAt":20,"lastUsedAt":30,"authorizationVersion":2}])"},
  };
  // EXPECT lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.want) << c.what;
}

}  // namespace
}  // namespace velmar::commands
