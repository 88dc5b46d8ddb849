/*
 * Covers how the controller and host rendezvous endpoints are chosen, judged and stored, against a
 * real database in a temporary folder. A stored row wins over the environment, which wins over the
 * built-in defaults, and legacy URLs are replaced whichever way they come in. The fixture can
 * write the row directly, so a test can store values that saving would have rewritten. Database
 * state carries through a test body, so its steps depend on their order.
 */
#include "database/remote_service_config.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace velmar::database {
namespace {

class RemoteServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening also runs the migrations, so the remote_service_config table exists before a test
    // stores anything in it.
    auto opened = open_database_in(dir_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = std::make_unique<Database>(std::move(opened->connection));
  }
  Database& db() { return *db_; }
  // Inserts the row with plain SQL, bypassing the checks and rewriting of
  // save_remote_service_config, which is how a legacy URL can get into the table. The statement is
  // declared after the lock guard, so it is destroyed first, and both are gone before the test
  // makes its next call.
  void store(const std::string& controller, const std::string& host) {
    auto conn = db_->lock();
    auto stmt = (*conn)->prepare(
        "INSERT INTO remote_service_config (id, controller_endpoint, host_endpoint, protection_version, "
        "protected_host_token) "
        "VALUES (1, ?1, ?2, 1, x'0100')");
    ASSERT_TRUE(stmt->bind_text(1, controller).has_value());
    ASSERT_TRUE(stmt->bind_text(2, host).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }

  // Declared before db_ so that it is destroyed after it: the connection closes while its folder
  // object still exists.
  velmar::testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

// Scheme and host only; each use appends its own path.
const std::string kLegacy = "https://" + std::string(legacy_rendezvous_host());

TEST_F(RemoteServiceConfigTest, EndpointsInForceByPrecedence) {
  struct Case {
    const char* name;
    support::MapEnvironment env;
    std::string controller;
    std::string host;
  };
  // An unusable override falls back to the default for its own endpoint only and is not an error.
  // In the last case the paths /v1/x and /v1/y vanish as well, because a legacy URL is replaced by
  // the whole default and not just given a new host. Its upper-case spelling shows that the match
  // ignores case.
  const Case cases[] = {
      {"defaults", {}, default_controller_endpoint(), default_host_endpoint()},
      {"loopback override",
       {{"REMOTE_RENDEZVOUS_ENDPOINT", "http://127.0.0.1:8080/v1/rendezvous/resolve"}},
       "http://127.0.0.1:8080/v1/rendezvous/resolve",
       default_host_endpoint()},
      {"host override only",
       {{"REMOTE_HOST_RENDEZVOUS_ENDPOINT", "https://r.example/v1/rendezvous/host/listen"}},
       default_controller_endpoint(),
       "https://r.example/v1/rendezvous/host/listen"},
      {"trailing space is ignored, not trimmed",
       {{"REMOTE_RENDEZVOUS_ENDPOINT", "https://r.example/v1 "}},
       default_controller_endpoint(),
       default_host_endpoint()},
      {"empty is ignored",
       {{"REMOTE_RENDEZVOUS_ENDPOINT", ""}},
       default_controller_endpoint(),
       default_host_endpoint()},
      {"invalid UTF-8 is ignored",
       {{"REMOTE_RENDEZVOUS_ENDPOINT", "https://r.example/\xff"}},
       default_controller_endpoint(),
       default_host_endpoint()},
      {"legacy host is rewritten",
       {{"REMOTE_RENDEZVOUS_ENDPOINT", kLegacy + "/v1/x"},
        {"REMOTE_HOST_RENDEZVOUS_ENDPOINT", "HTTPS://RV.CORVANE.EXAMPLE/v1/y"}},
       default_controller_endpoint(),
       default_host_endpoint()},
  };
  // Must run before store() below, since a stored row would hide every environment value tried
  // here.
  for (const auto& c : cases) {
    auto e = effective_rendezvous_endpoints(db(), c.env);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->controller_endpoint, c.controller) << c.name;
    EXPECT_EQ(e->host_endpoint, c.host) << c.name;
    EXPECT_FALSE(e->persisted) << c.name;
  }

  // A stored pair wins over the environment; its legacy URLs are rewritten too.
  store("http://localhost:9/v1/rendezvous/resolve", kLegacy + "/v1/rendezvous/host/listen");
  // Differs from the stored controller URL, so the check below can tell which source was used.
  support::MapEnvironment env{{"REMOTE_RENDEZVOUS_ENDPOINT", "https://env.example/v1"}};
  auto e = effective_rendezvous_endpoints(db(), env);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->controller_endpoint, "http://localhost:9/v1/rendezvous/resolve");
  EXPECT_EQ(e->host_endpoint, default_host_endpoint());
  EXPECT_TRUE(e->persisted);
}

// The status the page reads: a URL on the placeholder host (whatever its case, port or path)
// passes the form check but names no service, so it is neither configured nor ready; a URL
// that fails the form says so first.
TEST_F(RemoteServiceConfigTest, ThePlaceholderHostIsNotConfiguredAndBadUrlsAreNotReady) {
  const std::string placeholder = "https://" + std::string(kPlaceholderRendezvousHost);
  const std::string real = "https://rv.example.org";
  struct Case {
    std::string controller;
    std::string host;
    bool controller_configured, host_configured, controller_ready, host_ready;
    std::vector<std::string_view> issues;
  };
  const Case cases[] = {
      {real + "/v1/rendezvous/resolve", real + "/v1/rendezvous/host/listen", true, true, true, true, {}},
      {placeholder + "/v1/rendezvous/resolve",
       placeholder + "/v1/rendezvous/host/listen",
       false,
       false,
       false,
       false,
       {kControllerPlaceholderIssue, kHostPlaceholderIssue}},
      {"HTTPS://Rendezvous.Corvane.Example:8443/x",
       real + "/v1",
       false,
       true,
       false,
       true,
       {kControllerPlaceholderIssue}},
      {real + "/v1", placeholder + "/v1?x", true, false, true, false, {kHostEndpointIssue}},
      {"http://10.0.0.1/v1",
       "https://h.example/v1?x",
       true,
       true,
       false,
       false,
       {kControllerEndpointIssue, kHostEndpointIssue}},
      // Only the host itself: a name that merely contains it is another host.
      {"https://rendezvous.corvane.example.org/v1",
       "https://x.rendezvous.corvane.example/v1",
       true,
       true,
       true,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller + " " + c.host);
    // Works on the two strings alone, without the database. Each endpoint adds at most one issue:
    // placeholder + "/v1?x" reports the bad form and not the placeholder, though it still counts
    // as not configured.
    const auto s = validate_remote_service_config(c.controller, c.host);
    EXPECT_EQ(s.controller_endpoint_configured, c.controller_configured);
    EXPECT_EQ(s.host_endpoint_configured, c.host_configured);
    EXPECT_EQ(s.controller_ready, c.controller_ready);
    EXPECT_EQ(s.host_ready, c.host_ready);
    // The comparison covers order too: the controller's issue comes before the host's.
    EXPECT_EQ(s.issues, std::vector<std::string>(c.issues.begin(), c.issues.end()));
  }
}

TEST_F(RemoteServiceConfigTest, SaveChecksRewritesAndStores) {
  // The legacy host is rewritten before storing, and plain http is accepted for the IPv6 loopback
  // address as it is for 127.0.0.1.
  auto saved =
      save_remote_service_config(db(), kLegacy + "/v1/rendezvous/resolve", "http://[::1]:7/v1/rendezvous/host/listen");
  ASSERT_TRUE(saved.has_value());
  // The legacy URL became the built-in default, which names a service only when the build does.
  EXPECT_EQ(saved->controller_ready, !names_placeholder_host(default_controller_endpoint()));
  EXPECT_TRUE(saved->host_ready);
  // Two layers: the outer value says the read succeeded, the inner one that a row exists.
  auto stored = load_remote_service_config(db());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->controller_endpoint, default_controller_endpoint());
  EXPECT_EQ((*stored)->host_endpoint, "http://[::1]:7/v1/rendezvous/host/listen");

  struct Case {
    std::string controller;
    std::string host;
    std::string text;
  };
  // Each pair has exactly one bad URL, so one bad side is enough to refuse both. Plain http to a
  // remote address has its own message; a query, user info, a fragment and a leading space share
  // the general one.
  const Case refused[] = {
      {"http://203.0.113.5/v1", "https://h.example/v1", "参数无效: 非本机 rendezvous 地址必须使用 https"},
      {"https://c.example/v1?q", "https://h.example/v1", "参数无效: rendezvous 地址无效"},
      {"https://c.example/v1", "https://u:p@h.example/v1", "参数无效: rendezvous 地址无效"},
      {"https://c.example/v1#f", "https://h.example/v1", "参数无效: rendezvous 地址无效"},
      {" https://c.example/v1", "https://h.example/v1", "参数无效: rendezvous 地址无效"},
  };
  for (const auto& c : refused) {
    auto r = save_remote_service_config(db(), c.controller, c.host);
    ASSERT_FALSE(r.has_value()) << c.controller;
    EXPECT_EQ(display_message(r.error()), c.text);
  }
  // Nothing of the refused saves reached the table.
  EXPECT_EQ((*load_remote_service_config(db()))->host_endpoint, "http://[::1]:7/v1/rendezvous/host/listen");

  // Kept for the end because it breaks the lock that the earlier steps need. The failure must come
  // back as an error, not be hidden by falling back to the defaults.
  db().poison_for_test();
  EXPECT_EQ(display_message(effective_rendezvous_endpoints(db(), support::MapEnvironment{}).error()),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmar::database
