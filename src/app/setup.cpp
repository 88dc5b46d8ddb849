#include "app/setup.hpp"

#include "app/rendezvous_link.hpp"
#include "app/shell_session_event_sink.hpp"
#include "app/tray_handlers.hpp"
#include "database/remote_service_config.hpp"
#include "database/session_records.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "shell/tray.hpp"
#include "shell/web_assets.hpp"
#include "support/log.hpp"

namespace velmar::app {
namespace {

// The refusal's text when app.db exists but is empty while a sealing key exists (with the
// user's own key folder only: an injected protector has no key file to look at).
std::optional<std::string> emptied_database_beside_key(const SetupOptions& options) {
  if (options.protector != nullptr) return std::nullopt;
  auto data = options.folders.app_data_dir();
  auto keys = options.folders.key_dir();
  if (!data || !keys) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*data / "app.db", ec);
  if (ec || size != 0 || !platform::sealing_key_present(*keys)) return std::nullopt;
  return "数据库 app.db 为空，但本机设备身份的密封密钥仍在，设备身份已丢失；为免静默替换设备身份，已停止启动。"
         "请检查数据目录 " +
         data->string() + "（从备份恢复 app.db，或连同密钥目录 " + keys->string() + " 一并移走以创建新的设备身份）";
}

// An emptied app.db beside the sealing key of the identity it held is damage, not a first
// start: a new identity would silently replace the one that peers know.
std::expected<void, SetupError> open_app_database(AppState& state, const SetupOptions& options) {
  auto log = support::logger("velmar_lib");
  if (auto damaged = emptied_database_beside_key(options); damaged) {
    return std::unexpected(SetupError{SetupStep::Database, std::move(*damaged)});
  }
  auto opened = database::open_database(options.folders);
  if (!opened) return std::unexpected(SetupError{SetupStep::Database, display_message(opened.error())});
  log->info("数据库初始化完成: {}", opened->path.string());
  state.db = std::make_shared<database::Database>(std::move(opened->connection));
  // Rows an earlier run left open (killed, crashed, a quit that could not wait) end here: no
  // session of this run has started yet, and none of them will ever close them.
  if (auto now = database::now_unix_ms(); !now) {
    log->warn("关闭遗留的会话记录失败: {}", display_message(now.error()));
  } else if (auto closed = database::close_rows_left_open(*state.db, *now); !closed) {
    log->warn("关闭遗留的会话记录失败: {}", display_message(closed.error()));
  } else if (*closed > 0) {
    log->info("已关闭上次运行遗留的 {} 条会话记录", *closed);
  }
  return {};
}

// The options' protector or the key file's, and the device identity it unseals.
std::expected<void, SetupError> load_identity(AppState& state, const SetupOptions& options,
                                              const support::Environment& env) {
  const platform::SecretProtector* protector = options.protector;
  if (protector == nullptr) {
    auto keys = options.folders.key_dir();
    if (!keys) return std::unexpected(SetupError{SetupStep::Identity, keys.error().message});
    state.own_protector = platform::make_key_file_secret_protector(*keys);
    protector = state.own_protector.get();
  }
  state.protector = protector;
  remote_control::DeviceIdentitySources sources;
  sources.protector = protector;
  sources.environment = &env;
  auto identity = remote_control::load_or_create_device_identity(*state.db, sources);
  if (!identity) {
    state.db.reset();
    return std::unexpected(SetupError{SetupStep::Identity, display_message(identity.error())});
  }
  support::logger("velmar_lib")->info("设备身份已就绪");
  state.identity = std::make_shared<const remote_control::DeviceIdentity>(std::move(*identity));
  return {};
}

// Password services and the verifier; a restore failure only leaves the key unset.
void make_password_services(AppState& state, shell::RunningShell& app) {
  state.one_time_password_service = std::make_shared<services::OneTimePasswordService>(state.identity->device_id);
  state.permanent_password_service =
      std::make_shared<services::PermanentAccessPasswordService>(state.identity->device_id);
  if (!services::restore_stored_permanent_access_password(*state.permanent_password_service, *state.db,
                                                          *state.protector)) {
    state.permanent_password_service =
        std::make_shared<services::PermanentAccessPasswordService>(state.identity->device_id);
  }
  state.proof_guard = std::make_shared<services::ProofFailureGuard>(state.db, support::system_wall_clock(), &app);
  state.verifier = std::make_shared<services::HostSecretVerifier>(state.one_time_password_service,
                                                                  state.permanent_password_service, state.proof_guard);
}

// The remote service configuration: both endpoints, or why neither.
std::expected<database::EffectiveEndpoints, std::string> restored_endpoints(database::Database& db,
                                                                            const support::Environment& env) {
  auto effective = database::effective_rendezvous_endpoints(db, env);
  std::optional<database::AppError> failure;
  if (!effective) {
    failure = effective.error();
  } else if (auto c = domain::parse_rendezvous_endpoint(effective->controller_endpoint, kControllerTimeoutSeconds, 0);
             !c) {
    failure = database::AppError::invalid_input(domain::display_message(c.error()));
  } else if (auto h = domain::parse_rendezvous_endpoint(effective->host_endpoint, kHostTimeoutSeconds, 0); !h) {
    failure = database::AppError::invalid_input(domain::display_message(h.error()));
  } else {
    return *effective;
  }
  support::logger("velmar_lib::state")
      ->warn("远程服务配置恢复失败，远控网络能力保持未配置: {}", display_message(*failure));
  return std::unexpected("远程服务配置无效: " + display_message(*failure));
}

// The download folder ("." when it cannot be found) and the file transfers that default to it.
void set_up_file_transfer(AppState& state, shell::RunningShell& app, const SetupOptions& options) {
  auto downloads = options.folders.download_dir();
  state.download_dir = downloads ? *downloads : std::filesystem::path(".");
  state.file_transfer = services::file_transfer::FileTransferService{
      state.download_dir.string(), std::make_shared<services::file_transfer::FileTransferSessionRegistry>(),
      &app.runtime().blocking_pool()};
}

// The remote session service; its launcher takes the controller's client when there is one,
// and goes through a switch that a saved configuration changes. What rebuilds that launcher is
// returned: the session inputs without a client, over the hub made from them.
RendezvousLink::Parts make_session_service(AppState& state, shell::RunningShell& app, const SetupOptions& options,
                                           const SetupHooks& hooks, const support::Environment& env,
                                           const std::expected<database::EffectiveEndpoints, std::string>& endpoints) {
  services::SessionServiceInputs session_inputs{
      &app.runtime(), make_session_event_sink(app), state.identity,  std::nullopt, state.download_dir,
      state.db,       state.file_transfer,          state.protector, &env};
  session_inputs.controller_switch = std::make_shared<services::SwitchableControllerLauncher>(nullptr);
  RendezvousLink::Parts parts;
  parts.controller = session_inputs.controller_switch;
  if (endpoints) {
    auto client =
        rendezvous_client_for(endpoints->controller_endpoint, kControllerTimeoutSeconds, options.trust_anchors_pem);
    if (client) {
      session_inputs.controller_client = std::move(*client);
    } else {
      log_controller_refusal(client.error());
    }
  }
  if (hooks.make_session_service) state.session_service = hooks.make_session_service(session_inputs);
  session_inputs.controller_client.reset();
  parts.launcher_for = [inputs = std::move(session_inputs), hub = std::weak_ptr(state.session_service)](
                           std::optional<remote_control::RendezvousClient> client)
      -> std::shared_ptr<services::ControllerSessionLauncher> {
    auto made = hub.lock();
    if (!made) return nullptr;
    auto with_client = inputs;
    with_client.controller_client = std::move(client);
    return services::controller_launcher_for(with_client, *made);
  };
  return parts;
}

// The host side of the link: the device's signing key, and what every listener starts with.
void fill_listener_parts(RendezvousLink::Parts& parts, AppState& state, shell::RunningShell& app,
                         const SetupOptions& options, const SetupHooks& hooks) {
  parts.app = &app;
  parts.trust_anchors_pem = options.trust_anchors_pem;
  parts.start_listener = hooks.start_host_listener;
  parts.identity = state.identity;
  parts.status = state.listener_status;
  auto key = remote_control::load_device_signing_key(*state.protector, *state.identity);
  if (!key) {
    support::logger("velmar_lib::services::host_listener")
        ->warn("Host rendezvous 监听未启动，设备身份恢复失败: {}", domain::display_message(key.error()));
    parts.key_failure = "设备身份恢复失败: " + domain::display_message(key.error());
  } else {
    parts.signing_key = std::make_shared<domain::DeviceSigningKey>(std::move(*key));
  }
  parts.listener_inputs = [&app, &state, key = parts.signing_key](remote_control::HostListenContext context) {
    return ListenerHookInputs{
        &app, state.identity, state.verifier,    state.session_service, state.approval_service, std::move(context),
        key,  state.db,       state.proof_guard, state.listener_status};
  };
}

// The tray, whose menu and icon reach the application through its registered state.
std::expected<void, SetupError> build_tray(AppState& state, shell::RunningShell& app, const SetupOptions& options) {
  shell::TraySpec spec;
  spec.id = std::string(platform::kAppIdentifier);
  spec.image_png = options.tray_image_png ? *options.tray_image_png : std::string(shell::WebAssets::app_icon_png());
  spec.tooltip = "Corvane";
  spec.items = {{std::string(app::kShowItemId), std::string(app::kShowItemText)},
                {std::string(app::kQuitItemId), std::string(app::kQuitItemText)}};
  app::TrayTarget target{&app, [&app] { return app.managed_state(); }};
  spec.on_menu_event = [target](std::string_view id) { app::on_tray_menu_event(target, id); };
  spec.on_icon_event = [target](const shell::TrayIconEvent& e) { app::on_tray_icon_event(target, e); };
  auto built = shell::make_tray(std::move(spec));
  if (!built) return std::unexpected(SetupError{SetupStep::Tray, built.error()});
  state.tray = std::move(*built);
  support::logger("velmar_lib")->info("系统托盘初始化完成");
  return {};
}

}  // namespace

std::expected<std::shared_ptr<AppState>, SetupError> setup_app(shell::RunningShell& app, const SetupOptions& options,
                                                               const SetupHooks& hooks) {
  const support::Environment& env = options.environment ? *options.environment : support::process_environment();
  auto state = std::make_shared<AppState>();
  if (auto opened = open_app_database(*state, options); !opened) return std::unexpected(opened.error());
  if (auto loaded = load_identity(*state, options, env); !loaded) return std::unexpected(loaded.error());
  make_password_services(*state, app);
  if (hooks.make_approval_service) state->approval_service = hooks.make_approval_service(app);
  if (state->approval_service) state->approval_service->set_identity_history(state->db);
  const auto endpoints = restored_endpoints(*state->db, env);
  set_up_file_transfer(*state, app, options);
  auto link = make_session_service(*state, app, options, hooks, env, endpoints);
  // The hub's snapshots, pictures and history serve the sessions and the page's commands alike.
  if (const auto& hub = state->session_service) {
    state->add_stopper_source(
        [hub] { return std::vector<SessionStopper>{[hub] { return hub->stop_every_session(); }}; });
  }
  state->listener_status = std::make_shared<services::HostListenerStatusBoard>(
      make_session_event_sink(app),
      services::HostListenerStatus{services::HostListenerState::Unconfigured,
                                   endpoints ? std::string() : endpoints.error(), std::nullopt, std::nullopt});
  fill_listener_parts(link, *state, app, options, hooks);
  state->rendezvous = std::make_shared<RendezvousLink>(std::move(link));
  using HostEndpoint = std::expected<std::string, std::string>;
  state->rendezvous->use_host_endpoint(endpoints ? HostEndpoint(endpoints->host_endpoint)
                                                 : std::unexpected(endpoints.error()));
  if (hooks.use_state) hooks.use_state(app, state);
  app.manage_state(state);
  if (options.build_tray) {
    if (auto tray = build_tray(*state, app, options); !tray) return std::unexpected(tray.error());
  }
  return state;
}

}  // namespace velmar::app
