// The session hub's controller starts over real orchestrators on stubbed runtimes.

#include "services/session_service_hub.hpp"

#include <gtest/gtest.h>

#include "testing/app_db.hpp"
#include "testing/eventually.hpp"
#include "testing/session_stubs.hpp"

namespace velmar::services {
namespace {

using namespace std::chrono_literals;
using support::Awaitable;
using velmar::testing::eventually;

// Each session it launches has lost its signaling already, so it ends as soon as its
// orchestrator runs: often before the start has read anything of the committed session.
class EndingLauncher final : public ControllerSessionLauncher {
 public:
  explicit EndingLauncher(support::Executor ex) : stubs_(std::move(ex)) {}
  Awaitable<StartResult> launch(ControllerStartRequest) override {
    auto started = stubs_.session("ending-" + std::to_string(++made_));
    stubs_.signaling_events.back()->close();
    co_return std::move(started);
  }

 private:
  velmar::testing::StubSessions stubs_;
  int made_ = 0;
};

TEST(SessionServiceHub, ASessionEndingRightAfterItsStartLeavesNoEntryAndClosesItsRow) {
  support::Runtime runtime{2, 1};
  velmar::testing::AppDb db;
  auto launcher = std::make_shared<EndingLauncher>(runtime.executor());
  auto hub = std::make_shared<SessionServiceHub>(
      runtime, std::make_shared<velmar::testing::SilentApp>(),
      [launcher](const SessionServiceHub&) { return launcher; }, db.db);
  for (int run = 1; run <= 20; ++run) {
    SCOPED_TRACE(run);
    ControllerStartRequest request{ControllerCredential::manual_approval(), "123456789", 0, 1, nullptr};
    auto started = runtime.block_on(hub->start_controller_session(std::move(request)));
    ASSERT_TRUE(started.has_value()) << display_message(started.error());
    const std::string id = started->session_id;
    EXPECT_TRUE(eventually([&] { return runtime.block_on(hub->table()->services()).empty(); }));
    EXPECT_TRUE(eventually([&] {
      return db.scalar("SELECT result FROM remote_session_records WHERE session_id = '" + id + "'") != "started";
    })) << db.scalar("SELECT phase || '/' || result FROM remote_session_records WHERE session_id = '" + id + "'");
  }
}

}  // namespace
}  // namespace velmar::services
