/*
 * Writes the agreement's version and acceptance time as raw text into a database, reads them back
 * as a status view, then checks the JSON form of a filled and a default view.
 */
#include "services/authorization_status.hpp"

#include <gtest/gtest.h>

#include "database/app_config.hpp"
#include "testing/app_db.hpp"

namespace velmar::services {
namespace {

TEST(AuthorizationStatus, ReadsTheStoredAgreement) {
  struct Case {
    std::optional<std::string> version, accepted_at;
    bool authorized;
    std::optional<std::uint64_t> at;
  };
  // Authorized needs both a version that parses to 1 and a time that fits 64 unsigned bits:
  // 18446744073709551616 is 2^64, one too many. 4294967297 is 2^32 + 1, which would pass as 1 if
  // cut to 32 bits.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt},
      {"1", "1700000000", true, 1700000000},
      {"+1", "+5", true, 5},
      {"01", "18446744073709551615", true, 18446744073709551615ull},
      {"2", "5", false, 5},
      {" 1", "5", false, 5},
      {"1", "-5", false, std::nullopt},
      {"1", "18446744073709551616", false, std::nullopt},
      {"1", "", false, std::nullopt},
      {"4294967297", "5", false, 5},
  };
  for (const auto& c : cases) {
    testing::AppDb app;
    if (c.version) {
      ASSERT_TRUE(database::upsert_app_config(*app.db, kAuthorizationVersionKey, *c.version));
    }
    if (c.accepted_at) {
      ASSERT_TRUE(database::upsert_app_config(*app.db, kAuthorizationAcceptedAtKey, *c.accepted_at));
    }
    auto view = read_authorization_status(*app.db);
    // Malformed text still gives a view, not an error.
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->authorized, c.authorized) << c.version.value_or("-") << " " << c.accepted_at.value_or("-");
    EXPECT_EQ(view->accepted_at, c.at);
    // Holds even for a stored "2" or no row, so this isn't the stored version.
    EXPECT_EQ(view->version, 1u);
  }
  const AuthorizationStatusView view{true, 1, 7};
  EXPECT_EQ(authorization_status_json(view).dump(), R"({"authorized":true,"version":1,"acceptedAt":7})");
  EXPECT_EQ(authorization_status_json({}).dump(), R"({"authorized":false,"version":1,"acceptedAt":null})");
}

}  // namespace
}  // namespace velmar::services
