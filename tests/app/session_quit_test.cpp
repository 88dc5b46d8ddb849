// Quitting with a host session that the listener started over real WebRTC on 127.0.0.1: the
// session hub is one of the state's stopper sources, so the session ends before the exit.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell_session_event_sink.hpp"
#include "services/session_service_hub.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "testing/eventually.hpp"
#include "testing/session_host.hpp"
#include "testing/two_node_dispatcher.hpp"

namespace velmar::app {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using velmar::testing::eventually;
using namespace velmar::testing;

class SessionQuit : public TwoNodeDispatcherFixture {};

TEST_F(SessionQuit, QuitStopsTheHostSessionTheListenerStartedThenExits) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  Hosting h;
  // The launcher factory returns the unconfigured launcher because nothing here starts a
  // controller session through the hub; the test itself plays the controller.
  auto hub = std::make_shared<services::SessionServiceHub>(
      app_.runtime(), make_session_event_sink(app_),
      [](const services::SessionServiceHub&) { return services::unconfigured_controller_launcher(); });
  state_->session_service = hub;
  // The outer lambda lists the stoppers and the inner one begins the stop when called. Both hold
  // the hub by shared_ptr, so it stays alive for as long as either is kept.
  state_->add_stopper_source(
      [hub] { return std::vector<SessionStopper>{[hub] { return hub->stop_every_session(); }}; });
  // The listener has to work on the hub's own events, store and service; otherwise
  // stop_every_session would not reach its session and service_state would not see it.
  auto in = h.inputs();
  in.app = hub->events();
  in.store = hub->store();
  in.service = hub->service();
  in.runtime = &app_.runtime();
  services::HostListenerTask listener(app_.runtime().executor(), std::move(in));
  auto service_state = [&] { return h.rt.block_on(hub->service()->state_kind()); };

  // A controller comes and is admitted with the one-time secret.
  support::Runtime controller_rt{2};
  auto ticket = controller_rt.block_on(
      resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(), domain::RemoteMode::RequestControl));
  ASSERT_TRUE(ticket.has_value()) << ticket.error();
  // The ticket feeds the connection and both feed the handshake, so each result is asserted before
  // it is dereferenced.
  auto link = controller_rt.block_on(connect_as_controller(*ticket));
  ASSERT_TRUE(link.has_value()) << link.error();
  auto shaken =
      controller_rt.block_on(controller_handshake(*ticket, link->signaling, *link->data.control, Access::OneTime));
  ASSERT_TRUE(shaken.has_value()) << shaken.error();
  // A timeout is not reported here; the ASSERT_EQ below then fails and prints the state that was
  // reached.
  eventually([&] { return service_state() == services::ServiceStateKind::Active; }, 10s);
  ASSERT_EQ(service_state(), services::ServiceStateKind::Active);

  EXPECT_EQ(ok("quit_application").value, nullptr);
  auto exited = [this] { return std::ranges::count(app_.ops(), std::string("exit 0")) == 1; };
  ASSERT_TRUE(eventually(exited, 10s));
  // The exit was asked for after the session had ended, and the controller was told why.
  EXPECT_EQ(service_state(), services::ServiceStateKind::Idle);
  EXPECT_TRUE(controller_rt.block_on(support::with_timeout(20s, link->signaling.await_signaling_task())).has_value());
  std::vector<std::string> closes;
  for (const auto& t : h.capture.sink().texts("velmar_lib::remote_control::signaling_client"))
    if (t.starts_with("远端信令发送 CLOSE")) closes.push_back(t);
  // Comparing the whole list demands exactly one CLOSE: a second one, or another reason, fails.
  EXPECT_EQ(closes, std::vector<std::string>{"远端信令发送 CLOSE: reason=user_requested"});
  EXPECT_EQ(h.capture.sink().texts("velmar_lib::commands::system"), std::vector<std::string>{});
  // The listener is a local of the test and not among the stoppers added above, so it is stopped
  // here.
  EXPECT_TRUE(h.rt.block_on(listener.stop(10s)));
}

TEST_F(SessionQuit, QuitStopsAHostAndAControllerSessionThenExits) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  start_nodes();
  host_on_a();
  auto started = start_to_b();
  ASSERT_TRUE(started.ok);
  // Taken before the quit, so the later check does not depend on the table still listing an ended
  // session.
  auto controllers = n_->a_app.runtime().block_on(n_->a_hub->table()->services());
  ASSERT_EQ(controllers.size(), 1u);

  EXPECT_EQ(ok("quit_application").value, nullptr);
  auto exited = [this] { return std::ranges::count(n_->a_app.ops(), std::string("exit 0")) == 1; };
  ASSERT_TRUE(eventually(exited));
  // Both had ended when the exit was asked for.
  EXPECT_EQ(a_host_state(), services::ServiceStateKind::Idle);
  EXPECT_EQ(state_of(controllers.front()), services::ServiceStateKind::Idle);
  // B learns of the end from its peer, so its state is polled, while both sessions on A must
  // already be idle once the exit is recorded.
  EXPECT_TRUE(
      eventually([&] { return n_->b_rt.block_on(n_->b_service->state_kind()) == services::ServiceStateKind::Idle; }));
}

}  // namespace
}  // namespace velmar::app
