#pragma once
// The dispatcher over node A of two nodes (tests/testing/two_nodes.hpp): A's AppState has its
// session hub as the session service, B listens as a host, and A can host a session of the
// test controller at the same time. Calls come from A's application.

#include <memory>
#include <optional>
#include <string>

#include "testing/dispatcher_fixture.hpp"
#include "testing/two_nodes.hpp"

namespace velmar::testing {

class TwoNodeDispatcherFixture : public DispatcherFixture {
 protected:
  using ServiceStateKind = services::ServiceStateKind;

  // Builds the nodes, registers A's state and lets B listen (asking `b_approval` for manual
  // approvals, when given, in place of the nodes' double).
  void start_nodes(rc::SharedConnectionApprovalCallback b_approval = nullptr) {
    n_.emplace();
    a_state_ = n_->a_state();
    n_->a_app.manage_state(a_state_);
    dispatcher_->serve(a_state_);
    caller_app_ = &n_->a_app;
    answer_wait_ = 60s;
    auto inputs = n_->b_inputs();
    if (b_approval) inputs.approval = std::move(b_approval);
    b_listener_.emplace(n_->b_rt.executor(), std::move(inputs));
  }
  // Sessions still running end before the run times that carry them go.
  void TearDown() override {
    if (!n_) return;
    EXPECT_TRUE(n_->a_app.runtime().block_on(n_->a_hub->stop_every_session()).has_value());
    EXPECT_TRUE(n_->b_rt.block_on(n_->b_service->stop_session()).has_value());
    if (a_listener_) {
      EXPECT_TRUE(n_->a_app.runtime().block_on(a_listener_->stop(10s)));
    }
    if (b_listener_) {
      EXPECT_TRUE(n_->b_rt.block_on(b_listener_->stop(10s)));
    }
  }

  static support::Json start_args(const std::string& device_code, const std::string& password) {
    return {{"input",
             {{"deviceCode", device_code},
              {"accessPassword", password},
              {"accessPasswordKind", "one_time"},
              {"mode", "request_control"},
              {"clipboardRequested", false}}}};
  }
  std::string one_time_password() {
    return std::string(services::current_one_time_password_blocking(*n_->one_time)->code());
  }
  // start_remote_session to B with its one-time password, once more after an X refusal.
  DispatcherAnswer start_to_b() {
    auto a = call("start_remote_session", start_args(n_->b.device_code(), one_time_password()));
    if (a && !a->ok && n_->host_refused()) {
      n_->capture.sink().clear();
      a = call("start_remote_session", start_args(n_->b.device_code(), one_time_password()));
    }
    EXPECT_TRUE(a && a->ok) << (a ? a->value.dump() : "unknown") << "\n" << n_->logged();
    return a.value_or(DispatcherAnswer{});
  }
  static std::string code_of(const DispatcherAnswer& a) {
    return a.value.is_object() && a.value.contains("code") ? a.value["code"].get<std::string>() : a.value.dump();
  }
  std::string row(const std::string& session_id) {
    return n_->a.app.scalar("SELECT phase || '/' || result FROM remote_session_records WHERE session_id = '" +
                            session_id + "'");
  }
  ServiceStateKind state_of(const services::SharedRemoteSessionService& service) {
    return n_->a_app.runtime().block_on(service->state_kind());
  }
  ServiceStateKind a_host_state() { return state_of(n_->a_hub->service()); }

  // A listens and admits the test controller: A's host session runs until the end of the test
  // or a stop.
  void host_on_a() {
    a_listener_.emplace(n_->a_app.runtime().executor(), n_->a_inputs());
    auto link = admit_test_controller(controller_rt_, n_->server->port(), n_->a.device_code(), n_->server->clock());
    ASSERT_TRUE(link.has_value()) << link.error();
    a_controller_.emplace(std::move(*link));
    ASSERT_TRUE(eventually([&] { return a_host_state() == ServiceStateKind::Active; }));
  }

  support::Runtime controller_rt_{2};
  std::optional<TwoNodes> n_;
  std::shared_ptr<app::AppState> a_state_;
  std::optional<services::HostListenerTask> b_listener_;
  std::optional<services::HostListenerTask> a_listener_;
  std::optional<ControllerLink> a_controller_;
};

}  // namespace velmar::testing
