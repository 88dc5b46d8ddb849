/*
 * Checks how list_trusted_devices turns stored rows into devices: which rows appear, in what
 * order, and what happens when one cannot be read. Rows are inserted with plain SQL, so a test can
 * store data the reader must reject.
 */
#include "database/trusted_devices.hpp"

#include <gtest/gtest.h>

#include "testing/app_db.hpp"

namespace velmar::database {
namespace {

class TrustedDevicesTest : public ::testing::Test {
 protected:
  // Numbers are passed as SQL text so that a caller can write NULL. The id and capabilities go
  // inside single quotes and must not contain one.
  void row(const std::string& id, const std::string& caps, const std::string& created, const std::string& last,
           const std::string& revoked = "NULL", const std::string& version = "1") {
    app_.exec(
        "INSERT INTO trusted_devices (peer_device_id, capabilities_json, created_at, last_used_at, revoked_at, "
        "authorization_version) VALUES ('" +
        id + "', '" + caps + "', " + created + ", " + last + ", " + revoked + ", " + version + ")");
  }
  testing::AppDb app_;
};

TEST_F(TrustedDevicesTest, ListsActiveRowsMostRecentlyUsedFirst) {
  EXPECT_TRUE(list_trusted_devices(*app_.db).value().empty());
  // The repeated view_screen comes back once.
  row("ed25519-sha256:AAAAAAAAAAAA", R"(["view_screen","view_screen","keyboard_mouse"])", "10", "NULL");
  row("short", R"(["view_screen"])", "20", "NULL");
  row("used", R"(["view_screen"])", "5", "30");
  // Has the latest use of all, 50, yet is absent from the list because it is revoked.
  row("gone", "[]", "40", "50", "60");
  auto list = list_trusted_devices(*app_.db).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].device_id, "used");
  EXPECT_EQ(list[1].device_id, "short");
  const TrustedDevice& first = list[2];
  EXPECT_EQ(first.device_id, "ed25519-sha256:AAAAAAAAAAAA");
  EXPECT_EQ(first.capabilities, (std::vector<domain::RemoteCapability>{domain::RemoteCapability::ViewScreen,
                                                                       domain::RemoteCapability::KeyboardMouse}));
  EXPECT_EQ(first.created_at, 10u);
  EXPECT_EQ(first.last_used_at, std::nullopt);
  EXPECT_EQ(first.authorization_version, 1u);
}

TEST_F(TrustedDevicesTest, OneBadRowFailsTheWholeList) {
  struct Case {
    std::string caps, version, code, message;
  };
  // An empty message means only the error code is compared, as for the JSON errors.
  for (const auto& c : std::vector<Case>{
           {"[]", "1", "INVALID_INPUT", "参数无效: 可信设备记录无效: 授权能力必须包含 view_screen"},
           {R"(["keyboard_mouse"])", "1", "INVALID_INPUT", "参数无效: 可信设备记录无效: 授权能力必须包含 view_screen"},
           {R"(["view_screen"])", "0", "INVALID_INPUT", "参数无效: 可信设备记录无效: 授权版本必须大于零"},
           {R"(["view_screen","teleport"])", "1", "JSON_ERROR", ""},
           {R"({"a":1})", "1", "JSON_ERROR", ""},
           {R"(["view_screen"] x)", "1", "JSON_ERROR", ""},
       }) {
    app_.exec("DELETE FROM trusted_devices");
    // Valid by itself and inserted with the table's checks on, so a failure comes from the bad row
    // and shows that good rows are not returned in part.
    row("good", R"(["view_screen"])", "1", "NULL");
    app_.exec("PRAGMA ignore_check_constraints = ON");
    row("bad", c.caps, "2", "NULL", "NULL", c.version);
    auto list = list_trusted_devices(*app_.db);
    ASSERT_FALSE(list) << c.caps;
    EXPECT_EQ(list.error().code(), c.code) << c.caps;
    if (!c.message.empty()) {
      EXPECT_EQ(display_message(list.error()), c.message);
    }
    // Turned back on so that the next round's good row is checked again.
    app_.exec("PRAGMA ignore_check_constraints = OFF");
  }
  app_.exec("DELETE FROM trusted_devices");
  app_.exec("PRAGMA ignore_check_constraints = ON");
  // Valid apart from its creation time, so the sign of created_at alone causes the error.
  row("neg", R"(["view_screen"])", "-1", "NULL");
  EXPECT_EQ(display_message(list_trusted_devices(*app_.db).error()), "参数无效: created_at 不能为负数");
}

}  // namespace
}  // namespace velmar::database
