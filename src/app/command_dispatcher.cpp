/*
 * Answers the page's commands from one table of rows, each naming a command, its arguments,
 * whether it needs the application state, and a body. handle_invoke finds the row, prepare reads
 * the state and the typed arguments into an Env, the body runs either at once or as a detached
 * task, and answer turns its result into the reply. Rows that need the state are refused until
 * serve has handed it over. Session windows are tied to their sessions here too: binding a window
 * and the shell's report of its end work together, so that a session does not outlive its window.
 */
#include "app/command_dispatcher.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>

#include "app/app_state.hpp"
#include "app/rendezvous_link.hpp"
#include "app/startup_commands.hpp"
#include "commands/access_passwords.hpp"
#include "commands/approval.hpp"
#include "commands/authorization.hpp"
#include "commands/command_args.hpp"
#include "commands/device_lists.hpp"
#include "commands/files.hpp"
#include "commands/remote_service.hpp"
#include "commands/remote_session.hpp"
#include "commands/system.hpp"
#include "commands/video_frame.hpp"
#include "database/remote_service_config.hpp"
#include "platform/trace_points.hpp"
#include "shell/frame_scheme.hpp"
#include "shell/running_shell.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace velmar::app {

using commands::CommandResult;
using commands::fail;

namespace {

// An Inline body finishes before handle_invoke returns, so it must not wait for anything long. A
// Task body is a coroutine on the run time's executor and may await.
enum class Runs { Inline, Task };
enum class ArgType { String, Bool, U32, U64, I64List, StringList, Object };

// With optional set, a missing key and an explicit null both reach the body as null. Without it
// both are refused, each with its own wording.
struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// What a body gets: the read arguments (absent optional ones are null), the shell, the state.
struct Env {
  // Views the row's name, a string literal, so it stays valid in a task that outlives the call.
  std::string_view command;
  support::Json args;
  shell::RunningShell& app;
  // Null when the row does not need the state and none is served yet. Holding a share keeps the
  // state alive for as long as a task's Env exists.
  std::shared_ptr<AppState> state;
  // Borrowed, not owned: the dispatcher must outlive the tasks it has started.
  CommandDispatcher::Impl& dispatcher;

  // The key must be one the row declares as a required String. read_args stores an entry for each
  // declared key and has checked its type, so a misspelt key here is a mistake in the table, not
  // in the page's call. The reference points into args and ends with this Env.
  const std::string& string(std::string_view key) const {
    return args.at(std::string(key)).get_ref<const std::string&>();
  }
  std::optional<std::string> optional_string(std::string_view key) const {
    const auto& v = args.at(std::string(key));
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
  }
  bool boolean(std::string_view key) const { return args.at(std::string(key)).get<bool>(); }
  const support::Json& json(std::string_view key) const { return args.at(std::string(key)); }
};

using InlineBody = std::function<CommandResult(Env&)>;
using TaskBody = std::function<support::Awaitable<CommandResult>(Env)>;

// Only the body that matches runs is filled; the other stays empty and must not be called.
// inline_row and task_row keep the two in step.
struct Row {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  bool needs_state;
  InlineBody inline_body;
  TaskBody task_body;
};

// One argument by its declared type; the checked value or the refusal's reason.
// Values are moved out of the call, not copied: arguments carry typed passwords, and the one
// copy left is the one the body wipes.
std::expected<support::Json, std::string> read_arg(const commands::ArgReader& args, const ArgSpec& spec) {
  support::Json* v = args.find(spec.key);
  // Null counts as absent for an optional argument. For a required one the two cases differ: a
  // missing key gets the missing-argument text, a null the wrong-type text.
  if (v == nullptr || v->is_null()) {
    if (spec.optional) return support::Json(nullptr);
    if (v == nullptr) return std::unexpected(args.missing(spec.key));
    return std::unexpected(args.wrong_type(*v, "a value", spec.key));
  }
  // Passes a failed check on as its text; otherwise moves the checked value out of the call, which
  // leaves a moved-from value behind in the call's arguments.
  auto take = [](std::expected<support::Json*, std::string> checked) -> std::expected<support::Json, std::string> {
    if (!checked) return std::unexpected(checked.error());
    return std::move(**checked);
  };
  switch (spec.type) {
    case ArgType::String:
      return take(args.check(v, spec.key, commands::kString));
    case ArgType::Bool: {
      auto b = args.boolean(spec.key);
      if (!b) return std::unexpected(b.error());
      return support::Json(*b);
    }
    case ArgType::U32: {
      auto n = args.integer<std::uint32_t>(spec.key);
      if (!n) return std::unexpected(n.error());
      return support::Json(*n);
    }
    case ArgType::U64: {
      auto n = args.integer<std::uint64_t>(spec.key);
      if (!n) return std::unexpected(n.error());
      return support::Json(*n);
    }
    // Each item must read as a 64-bit integer, and the first that does not refuses the whole list.
    // For [3, "x", 5] the 3 is read, "x" fails, and the body never runs.
    case ArgType::I64List: {
      auto list = args.check(v, spec.key, commands::kSequence);
      if (!list) return std::unexpected(list.error());
      support::Json out = support::Json::array();
      for (const auto& item : **list) {
        auto n = support::json_integer<std::int64_t>(item, spec.key);
        if (!n) return std::unexpected(n.error().message);
        out.push_back(*n);
      }
      return out;
    }
    case ArgType::StringList: {
      // The items are checked in place before the list is moved, so a body can convert it to a
      // vector of strings without checking again. An empty list passes.
      auto list = args.check(v, spec.key, commands::kSequence);
      if (!list) return std::unexpected(list.error());
      for (const auto& item : **list)
        if (!item.is_string()) return std::unexpected(args.wrong_type(item, "a string"));
      return std::move(**list);
    }
    case ArgType::Object:
      return take(args.check(v, spec.key, commands::kStruct));
  }
  // Reached only by a type value outside the enumeration, as each listed type returns within the
  // switch.
  return std::unexpected(std::string("unknown argument type"));
}

// Reads the arguments in the order the row declares them and stops at the first bad one, so the
// page sees one error at a time. Keys that no spec names are not copied, so a body never sees
// them. The call's own arguments are used up by this and cannot be read a second time.
std::expected<support::Json, std::string> read_args(std::string_view command, support::Json& args,
                                                    const std::vector<ArgSpec>& specs) {
  const commands::ArgReader reader(args, commands::kArgumentWording);
  support::Json out = support::Json::object();
  for (const auto& spec : specs) {
    auto v = read_arg(reader, spec);
    if (!v) return std::unexpected(commands::invalid_args_text(command, spec.key, v.error()));
    out[std::string(spec.key)] = std::move(*v);
  }
  return out;
}

// Every string and key is valid UTF-8, checked in place: results carry codes and pictures.
bool writable_json(const support::Json& v) {
  // Walks arrays and objects to their leaves and stops at the first bad string. Numbers, booleans
  // and null hold no text and pass.
  if (v.is_string()) return support::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::ranges::all_of(v, writable_json);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!support::is_valid_utf8(it.key()) || !writable_json(it.value())) return false;
    }
  }
  return true;
}

// Makes one reply on each path, by returning as soon as the responder has been used. A result goes
// out as a value, a structured error as its payload, and a plain refusal as bare text.
void answer(shell::CommandResponder& responder, CommandResult result) {
  if (result) {
    // A value that cannot be written (invalid UTF-8) fails with the writer's text.
    if (!writable_json(*result)) {
      // The dump is made only for the writer's error text, so large valid results are never
      // serialised here. Should the writer accept the value after all, it is resolved as usual.
      if (auto text = support::dump_json(*result); !text) return responder.reject_text(text.error().message);
    }
    return responder.resolve(std::move(*result));
  }
  if (auto* payload = std::get_if<commands::CommandErrorPayload>(&result.error())) return responder.reject(*payload);
  responder.reject_text(std::get<commands::PlainRefusal>(result.error()).text);
}

// The common refusal for a command whose service was not set up; the state itself may well be
// there.
CommandResult not_available(std::string_view command) {
  return fail(database::AppError::custom(command_not_available_text(command)));
}

}  // namespace

struct CommandDispatcher::Impl {
  const support::Environment* environment;
  std::unique_ptr<platform::Autostart> autostart;
  std::vector<Row> rows;
  // Guards state alone: serve may set it while tasks on the run time read it. The rows need no
  // lock, as they do not change after the constructor.
  mutable std::mutex state_mutex;
  std::shared_ptr<AppState> state;  // nullptr until served

  // Returns a share, not a reference, so the caller's state stays alive and unchanged for the
  // whole command even if serve puts another in its place meanwhile.
  std::shared_ptr<AppState> served_state() const {
    std::lock_guard lock(state_mutex);
    return state;
  }

  platform::Folders folders() const { return platform::Folders(*environment); }
};

std::string command_not_available_text(std::string_view command) {
  return "命令 " + std::string(command) + " 暂不可用: 所需服务尚未接入";
}

namespace {

// The session commands reach the sessions through set-up's hub; without one they are not
// available.
std::optional<commands::SessionCommandTargets> session_targets(const Env& e) {
  // Reads e.state without a check, so only rows that declare they need the state may call this.
  // The result carries the session table, the snapshot store and the history records, which belong
  // together to the one hub.
  const auto& hub = e.state->session_service;
  if (!hub) return std::nullopt;
  return commands::SessionCommandTargets{hub->table(), e.state->session_states(), e.state->records()};
}

// The password commands run without a registered state too, and say so themselves.
commands::PermanentPasswordContext password_context(const Env& e) {
  const auto& state = e.state;
  if (!state) return {};
  // The leading true marks that a state is there. The default context returned above stands for
  // its absence, so the command can tell a missing state from a missing service.
  return {true, state->permanent_password_service, state->db, state->protector};
}

using shell::kSessionWindowPrefix;
// A session window opened before its start: the rest of its label is the pending id.
constexpr std::string_view kPendingWindowPrefix = "remote-session-pending-";
// stop_sessions_with_their_windows drops labels without the general prefix before it looks for the
// pending one. If the pending prefix did not begin with it, a closed pending window would be
// ignored and its start would go on.
static_assert(kPendingWindowPrefix.starts_with(kSessionWindowPrefix));

// The stop a session window's end makes in place of its page: by id, with the record.
support::Awaitable<void> stop_for_gone_window(commands::SessionCommandTargets targets, std::string label,
                                              std::string session_id) {
  // A session its page has already stopped, or that ended by itself, keeps its record as it is.
  using Phase = remote_control::RemoteSessionPhase;
  // A failed lookup does not end the matter: only a successful one that finds no snapshot, or a
  // closed or failed phase, returns early. When the store cannot be read, the stop is still
  // attempted.
  auto known = remote_control::snapshot_store_get(targets.store, session_id);
  if (known && (!*known || (*known)->phase == Phase::Closed || (*known)->phase == Phase::Failed)) co_return;
  support::logger("velmar_lib::commands::remote_session")
      ->info("会话窗口已关闭，停止其远程会话: label={} session={}", label, session_id);
  auto stopping = commands::stop_remote_session_by_id(std::move(targets), session_id);
  (void)co_await std::move(stopping);
}

// The cancel a pending window's end makes in place of its page.
support::Awaitable<void> cancel_for_gone_window(commands::SessionCommandTargets targets, std::string label,
                                                std::string pending_id) {
  // The parameters are taken by value because this runs detached, after the window handler that
  // started it has returned.
  auto stopping = commands::stop_remote_session(std::move(targets), std::move(pending_id));
  auto stopped = co_await std::move(stopping);
  // Logged only when the command answers true. An error, or an answer of false, passes without a
  // record, as no page is left to show it to.
  if (stopped && stopped->is_boolean() && stopped->get<bool>())
    support::logger("velmar_lib::commands::remote_session")->info("会话窗口已关闭，停止其远程会话: label={}", label);
}

// Collects the rows in table order.
struct RowTable {
  // The state flag is what prepare checks. A row may pass false only if its body copes with a null
  // e.state, directly or through a helper such as password_context.
  void inline_row(std::string_view name, std::vector<ArgSpec> args, bool state, InlineBody body) {
    rows.push_back(Row{name, Runs::Inline, std::move(args), state, std::move(body), {}});
  }
  void task_row(std::string_view name, std::vector<ArgSpec> args, bool state, TaskBody body) {
    rows.push_back(Row{name, Runs::Task, std::move(args), state, {}, std::move(body)});
  }
  std::vector<Row> rows;
};

using T = ArgType;
const std::vector<ArgSpec> none;  // the rows that take no arguments

// The application itself.
void add_application_rows(RowTable& t) {
  t.inline_row("greet", {{"name", T::String}}, false, [](Env& e) { return commands::greet(e.string("name")); });
  t.inline_row("get_system_info", none, false,
               [](Env& e) -> CommandResult { return commands::get_system_info(e.dispatcher.folders()); });
  t.inline_row("minimize_to_tray", none, false, [](Env& e) -> CommandResult {
    // Does nothing without a main window and still answers null. The taskbar entry is taken away
    // before the window is hidden, and a failure of that step does not prevent the hiding.
    if (e.app.has_window("main")) {
      (void)e.app.set_skip_taskbar("main", true);
      e.app.hide_window("main");
    }
    return support::Json(nullptr);
  });
  // The quit runs as a detached task and the command answers at once, so the reply does not wait
  // for the shutdown.
  t.inline_row("quit_application", none, true, [](Env& e) -> CommandResult {
    support::spawn_detached(e.app.runtime().executor(), window_close_quit_task(e.app));
    return support::Json(nullptr);
  });
  t.inline_row("get_autostart_enabled", none, false,
               [](Env& e) { return commands::get_autostart_enabled(*e.dispatcher.autostart); });
  t.inline_row("set_autostart_enabled", {{"enabled", T::Bool}}, false,
               [](Env& e) { return commands::set_autostart_enabled(*e.dispatcher.autostart, e.boolean("enabled")); });
  t.inline_row("is_autostart_launch", none, false,
               [](Env& e) -> CommandResult { return commands::is_autostart_launch(e.app.launch_arguments()); });
  t.inline_row("get_all_config", none, true, [](Env& e) { return commands::get_all_config(*e.state->db); });
  t.inline_row("get_config", {{"key", T::String}}, true,
               [](Env& e) { return commands::get_config(*e.state->db, e.string("key")); });
  t.inline_row("set_config", {{"key", T::String}, {"value", T::String}}, true,
               [](Env& e) { return commands::set_config(*e.state->db, e.string("key"), e.string("value")); });
  t.inline_row("delete_config", {{"key", T::String}}, true,
               [](Env& e) { return commands::delete_config(*e.state->db, e.string("key")); });
  t.inline_row("list_local_directory", {{"path", T::String, true}}, false, [](Env& e) {
    return commands::list_local_directory(e.dispatcher.folders(), e.optional_string("path"));
  });
}

// File transfer. Each transfer works on its own copy of the service (the registry is shared).
void add_file_transfer_rows(RowTable& t) {
  // Gives a pointer into the state, valid in a task because the task's own Env holds the state. A
  // service without a registry counts as not set up, and the file rows that call this then answer
  // that the command is not available.
  auto files = [](Env& e) -> const services::file_transfer::FileTransferService* {
    return e.state->file_transfer.registry ? &e.state->file_transfer : nullptr;
  };
  t.task_row("list_remote_directory", {{"sessionId", T::String}, {"path", T::String}}, true,
             [files](Env e) -> support::Awaitable<CommandResult> {
               const auto* service = files(e);
               if (service == nullptr) co_return not_available(e.command);
               auto op = commands::list_remote_directory(*service, e.string("sessionId"), e.string("path"));
               co_return co_await std::move(op);
             });
  t.task_row("download_remote_file",
             {{"sessionId", T::String}, {"remotePath", T::String}, {"localDirectory", T::String, true}}, true,
             [files](Env e) -> support::Awaitable<CommandResult> {
               const auto* service = files(e);
               if (service == nullptr) co_return not_available(e.command);
               // Without a localDirectory the command gets nullopt rather than an empty string, so
               // leaving the folder out differs from naming an empty one.
               auto op = commands::download_remote_file(*service, e.string("sessionId"), e.string("remotePath"),
                                                        e.optional_string("localDirectory"));
               co_return co_await std::move(op);
             });
  t.task_row("upload_local_file", {{"sessionId", T::String}, {"localPath", T::String}, {"remotePath", T::String}}, true,
             [files](Env e) -> support::Awaitable<CommandResult> {
               const auto* service = files(e);
               if (service == nullptr) co_return not_available(e.command);
               auto op = commands::upload_local_file(*service, e.string("sessionId"), e.string("localPath"),
                                                     e.string("remotePath"));
               co_return co_await std::move(op);
             });
  // A task, not an inline answer: the X clipboard's owner may be this very shell, whose GTK
  // thread must keep running to answer the read.
  t.task_row("read_clipboard_file_paths", none, false, [](Env) -> support::Awaitable<CommandResult> {
    // Kept in a local so that the clipboard object lives until the awaited read, which borrows it,
    // has finished.
    auto clipboard = platform::system_clipboard();
    co_return co_await commands::read_clipboard_file_paths(*clipboard);
  });
  t.task_row("paste_local_files_to_remote", {{"sessionId", T::String}, {"localPaths", T::StringList}}, true,
             [files](Env e) -> support::Awaitable<CommandResult> {
               const auto* service = files(e);
               if (service == nullptr) co_return not_available(e.command);
               // read_arg has checked that each item is a string, so the conversion cannot meet
               // another type.
               auto op = commands::paste_local_files_to_remote(*service, e.string("sessionId"),
                                                               e.json("localPaths").get<std::vector<std::string>>());
               co_return co_await std::move(op);
             });
  t.task_row("register_file_transfer_session", {{"sessionId", T::String}, {"direction", T::String}}, true,
             [files](Env e) -> support::Awaitable<CommandResult> {
               const auto* service = files(e);
               if (service == nullptr) co_return not_available(e.command);
               auto op = commands::register_file_transfer_session(*service, e.string("sessionId"));
               co_return co_await std::move(op);
             });
}

// Identity, access passwords and the user agreement.
void add_identity_and_password_rows(RowTable& t) {
  t.inline_row("get_authorization_status", none, true,
               [](Env& e) { return commands::get_authorization_status(*e.state->db); });
  t.inline_row("accept_authorization", none, true,
               [](Env& e) { return commands::accept_authorization(*e.state->db, e.app, *e.state->clock); });
  // The task's Env owns the state, so the plain reference passed as *e.state stays valid until the
  // awaited revocation ends.
  t.task_row("revoke_authorization", none, true, [](Env e) -> support::Awaitable<CommandResult> {
    co_return co_await commands::revoke_authorization(e.state->db, e.app, *e.state);
  });
  t.inline_row("get_local_remote_identity", none, true,
               [](Env& e) { return commands::get_local_remote_identity(e.state->identity); });
  // This row and refresh_one_time_password share one command and differ only in the last flag,
  // false here and true there. Both hand it the blocking pool, so work placed there keeps clear of
  // the executor's threads.
  t.task_row("get_one_time_password", none, true, [](Env e) -> support::Awaitable<CommandResult> {
    co_return co_await commands::one_time_password(e.state->one_time_password_service, e.app.runtime().blocking_pool(),
                                                   false);
  });
  t.task_row("refresh_one_time_password", none, true, [](Env e) -> support::Awaitable<CommandResult> {
    co_return co_await commands::one_time_password(e.state->one_time_password_service, e.app.runtime().blocking_pool(),
                                                   true);
  });
  t.inline_row("get_failed_proof_status", none, true, [](Env& e) -> CommandResult {
    // Without a guard the page gets the default status in the same JSON form, so it needs no
    // special case.
    if (!e.state->proof_guard) return services::failed_proof_status_json({});
    return services::failed_proof_status_json(e.state->proof_guard->status());
  });
  t.inline_row("get_permanent_access_password_status", none, false,
               [](Env& e) { return commands::get_permanent_access_password_status(password_context(e)); });
  // Declared without need of the state, so a call before set-up reaches the command, which answers
  // through its context. The input is moved on, as it holds the typed password.
  t.task_row("set_permanent_access_password", {{"input", T::Object}}, false,
             [](Env e) -> support::Awaitable<CommandResult> {
               co_return co_await commands::set_permanent_access_password(
                   password_context(e), std::move(e.args["input"]), e.app.runtime().blocking_pool());
             });
  // A task, not inline: clearing waits for a set that is still deriving its key, so that the
  // row and the key in memory change together.
  t.task_row("clear_permanent_access_password", none, false, [](Env e) -> support::Awaitable<CommandResult> {
    co_return co_await commands::clear_permanent_access_password(password_context(e), e.app.runtime().blocking_pool());
  });
}

// The rendezvous endpoints.
void add_rendezvous_endpoint_rows(RowTable& t) {
  t.inline_row("get_remote_service_status", none, true,
               [](Env& e) { return commands::get_remote_service_status(*e.state->db, *e.state->environment); });
  t.inline_row("get_remote_service_config", none, true,
               [](Env& e) { return commands::get_remote_service_config(*e.state->db, *e.state->environment); });
  t.inline_row("save_remote_service_config", {{"input", T::Object}}, true, [](Env& e) {
    // The result is kept and returned whatever happens afterwards: trouble in applying the
    // endpoints does not turn a finished save into an error.
    auto saved = commands::save_remote_service_config(*e.state->db, std::move(e.args["input"]));
    // In force at once: the controller's next start and the listener's next listen use it.
    if (!saved || !e.state->rendezvous) return saved;
    // The endpoints are worked out again from the database and the environment instead of being
    // taken from the input, so the link gets the pair that is in effect. If they cannot be worked
    // out, the link is given the error text in place of endpoints and does not just keep its
    // earlier ones unnoticed.
    auto endpoints = database::effective_rendezvous_endpoints(*e.state->db, *e.state->environment);
    if (endpoints)
      e.state->rendezvous->apply(*endpoints);
    else
      e.state->rendezvous->apply(std::unexpected("远程服务配置无效: " + display_message(endpoints.error())));
    return saved;
  });
  t.inline_row("get_host_listener_status", none, true,
               [](Env& e) { return commands::get_host_listener_status(e.state->listener_status.get()); });
  // The page came to the front: a listener waiting out a back-off tries again now.
  t.inline_row("retry_host_listener", none, true, [](Env& e) -> CommandResult {
    // Without a link there is no listener to wake; the answer is null either way, so the page
    // cannot tell the two apart.
    if (e.state->rendezvous) e.state->rendezvous->retry_now();
    return support::Json(nullptr);
  });
}

// Sessions.
void add_session_rows(RowTable& t) {
  t.inline_row("get_remote_session_snapshot", {{"sessionId", T::String, true}}, true, [](Env& e) {
    return commands::get_remote_session_snapshot(e.state->session_states(), e.optional_string("sessionId"));
  });
  // The page passes the sequence number of the picture it has, and the snapshots and frames come
  // from the same hub, or from the state's own empty stores when there is none.
  t.inline_row("take_remote_video_frame", {{"sessionId", T::String}, {"afterSequence", T::U64}}, true, [](Env& e) {
    return commands::take_remote_video_frame(e.state->session_states(), e.state->frame_store(),
                                             e.state->video_frame_fetches, e.string("sessionId"),
                                             e.json("afterSequence").get<std::uint64_t>());
  });
  t.task_row("start_remote_session", {{"input", T::Object}}, true, [](Env e) -> support::Awaitable<CommandResult> {
    if (!e.state->session_service) {
      // On the normal path the command takes the input over. This refusal is made before that, so
      // the password has to be wiped here.
      support::wipe_json_strings(e.args);  // the typed password
      co_return not_available(e.command);
    }
    co_return co_await commands::start_remote_session(e.state->db, e.state->session_service,
                                                      std::move(e.args["input"]));
  });
  // The id is optional: without one the command gets nullopt and is not tied to a particular
  // pending start.
  t.task_row("stop_remote_session", {{"pendingId", T::String, true}}, true,
             [](Env e) -> support::Awaitable<CommandResult> {
               auto targets = session_targets(e);
               if (!targets) co_return not_available(e.command);
               co_return co_await commands::stop_remote_session(std::move(*targets), e.optional_string("pendingId"));
             });
  t.task_row("stop_remote_session_by_id", {{"sessionId", T::String}}, true,
             [](Env e) -> support::Awaitable<CommandResult> {
               auto targets = session_targets(e);
               if (!targets) co_return not_available(e.command);
               co_return co_await commands::stop_remote_session_by_id(std::move(*targets), e.string("sessionId"));
             });
}

// The approval queue.
void add_approval_rows(RowTable& t) {
  t.inline_row("get_connection_approval_request", none, true,
               [](Env& e) { return commands::get_connection_approval_request(e.state->approval_service.get()); });
  t.inline_row("get_connection_approval_requests", none, true,
               [](Env& e) { return commands::get_connection_approval_requests(e.state->approval_service.get()); });
  t.inline_row("respond_connection_approval", {{"sessionId", T::String}, {"approved", T::Bool}}, true, [](Env& e) {
    return commands::respond_connection_approval(e.state->approval_service.get(), e.string("sessionId"),
                                                 e.boolean("approved"));
  });
}

// The core, not the page, ties a controller session to the window that shows it: a window
// that goes without its page's stop (closed before the page took over its close, a dead page)
// still ends its session. False: the window had already gone, and the session is stopped.
support::Awaitable<CommandResult> bind_session_window(Env e) {
  // Fetched before anything is bound, because the targets are needed to stop the session if the
  // window turns out to be gone. Without a hub nothing is bound.
  auto targets = session_targets(e);
  if (!targets) co_return not_available(e.command);
  const std::string label = e.string("windowLabel"), id = e.string("sessionId");
  // The window-end handler ignores labels without this prefix. A binding under another label, such
  // as "main", would never be taken out and its session never stopped by it.
  if (!label.starts_with(kSessionWindowPrefix))
    co_return fail(
        database::AppError::custom(commands::invalid_args_text(e.command, "windowLabel", "not a session window")));
  e.state->session_windows.bind(label, id);
  // Bound first, then looked at: a window that goes in between is seen either here or
  // by the shell's report of its end (a second stop finds nothing to stop).
  if (e.app.has_window(label)) co_return support::Json(true);
  // take removes the binding under a lock, so either this task or the window-end handler gets the
  // id, not both. If the window closes just after bind, the handler may take it first; take then
  // gives nothing, the handler's task does the stop, and the answer here is still false.
  if (auto gone = e.state->session_windows.take(label))
    co_await stop_for_gone_window(std::move(*targets), label, std::move(*gone));
  co_return support::Json(false);
}

// Session control.
void add_session_control_rows(RowTable& t) {
  // Like the other task rows of this group, it fetches the targets for each call, so a missing hub
  // is answered as not available. The local targets keep the table at hand while the command is
  // awaited.
  t.task_row("send_remote_input", {{"frame", T::Object}}, true, [](Env e) -> support::Awaitable<CommandResult> {
    auto targets = session_targets(e);
    if (!targets) co_return not_available(e.command);
    co_return co_await commands::send_remote_input(targets->table, std::move(e.args["frame"]));
  });
  t.task_row("sync_local_clipboard", {{"sessionId", T::String}}, true, [](Env e) -> support::Awaitable<CommandResult> {
    auto targets = session_targets(e);
    if (!targets) co_return not_available(e.command);
    co_return co_await commands::sync_local_clipboard(targets->table, e.string("sessionId"));
  });
  t.task_row("send_remote_display_switch", {{"frame", T::Object}}, true,
             [](Env e) -> support::Awaitable<CommandResult> {
               auto targets = session_targets(e);
               if (!targets) co_return not_available(e.command);
               co_return co_await commands::send_remote_display_switch(targets->table, std::move(e.args["frame"]));
             });
  t.task_row("approve_remote_control", {{"sessionId", T::String}, {"ttlSeconds", T::U64}}, true,
             [](Env e) -> support::Awaitable<CommandResult> {
               auto targets = session_targets(e);
               if (!targets) co_return not_available(e.command);
               co_return co_await commands::approve_remote_control(targets->table, e.string("sessionId"),
                                                                   e.json("ttlSeconds").get<std::uint64_t>());
             });
  t.task_row("revoke_remote_control", {{"sessionId", T::String}, {"reasonCode", T::String, true}}, true,
             [](Env e) -> support::Awaitable<CommandResult> {
               auto targets = session_targets(e);
               if (!targets) co_return not_available(e.command);
               // An absent reasonCode arrives as nullopt, which leaves it to the command how to
               // revoke without a reason.
               co_return co_await commands::revoke_remote_control(targets->table, e.string("sessionId"),
                                                                  e.optional_string("reasonCode"));
             });
  t.task_row("bind_remote_session_window", {{"windowLabel", T::String}, {"sessionId", T::String}}, true,
             bind_session_window);
  t.task_row("restrict_remote_control", {{"sessionId", T::String}}, true,
             [](Env e) -> support::Awaitable<CommandResult> {
               auto targets = session_targets(e);
               if (!targets) co_return not_available(e.command);
               co_return co_await commands::restrict_remote_control(targets->table, e.string("sessionId"));
             });
  // The host's "协作" switch lives in the core, so that a session accepted while it is off never
  // gets control, whether or not a page runs.
  t.task_row("set_remote_collaboration", {{"enabled", T::Bool}}, true, [](Env e) -> support::Awaitable<CommandResult> {
    auto targets = session_targets(e);
    if (!targets) co_return not_available(e.command);
    co_return co_await commands::set_remote_collaboration(std::move(*targets), e.boolean("enabled"));
  });
  t.inline_row("get_remote_collaboration", none, true, [](Env& e) -> CommandResult {
    auto targets = session_targets(e);
    // Without a hub the switch reads as on, while set_remote_collaboration refuses in the same
    // case. The page can thus show a state before any session service exists.
    if (!targets) return support::Json(true);
    return commands::get_remote_collaboration(*targets->table);
  });
}

// History and device lists.
void add_history_and_device_rows(RowTable& t) {
  t.inline_row("list_remote_session_records", {{"limit", T::U32, true}}, true, [](Env& e) {
    // Null means the page gave no limit and becomes nullopt. A given 20 was checked as an unsigned
    // 32-bit number by read_arg and is passed on as 20.
    const auto& limit = e.json("limit");
    return commands::list_remote_session_records(
        *e.state->db, limit.is_null() ? std::nullopt : std::optional<std::uint32_t>(limit.get<std::uint32_t>()));
  });
  t.inline_row("delete_remote_session_records", {{"recordIds", T::I64List}}, true, [](Env& e) {
    return commands::delete_remote_session_records(*e.state->db, e.json("recordIds").get<std::vector<std::int64_t>>());
  });
  t.inline_row("list_trusted_devices", none, true, [](Env& e) { return commands::list_trusted_devices(*e.state->db); });
  t.inline_row("list_favorite_devices", none, true,
               [](Env& e) { return commands::list_favorite_devices(*e.state->db); });
  t.inline_row("add_favorite_device", {{"input", T::Object}}, true, [](Env& e) {
    // Adding, updating and resolving a favourite dereference the state's protector, so set-up has
    // to fill it before the state is served. Listing and deleting work without it.
    return commands::add_favorite_device(*e.state->db, *e.state->protector, std::move(e.args["input"]));
  });
  t.inline_row("update_favorite_device", {{"input", T::Object}}, true, [](Env& e) {
    return commands::update_favorite_device(*e.state->db, *e.state->protector, std::move(e.args["input"]));
  });
  t.inline_row("resolve_favorite_device", {{"deviceCode", T::String}}, true, [](Env& e) {
    return commands::resolve_favorite_device(*e.state->db, *e.state->protector, e.string("deviceCode"));
  });
  t.inline_row("delete_favorite_device", {{"deviceCode", T::String}}, true,
               [](Env& e) { return commands::delete_favorite_device(*e.state->db, e.string("deviceCode")); });
  t.inline_row("forget_remote_host_identity", {{"deviceCode", T::String}}, true,
               [](Env& e) { return commands::forget_remote_host_identity(*e.state->db, e.string("deviceCode")); });
}

// A name must appear in one row only: handle_invoke takes the first match, so a second row of the
// same name would never run.
std::vector<Row> build_rows() {
  RowTable t;
  add_application_rows(t);
  add_file_transfer_rows(t);
  add_identity_and_password_rows(t);
  add_rendezvous_endpoint_rows(t);
  add_session_rows(t);
  add_approval_rows(t);
  add_session_control_rows(t);
  add_history_and_device_rows(t);
  return std::move(t.rows);
}

// Reads the arguments and the state, then runs the body; an argument error is the answer.
std::expected<Env, std::string> prepare(const Row& row, shell::CommandCall& call, CommandDispatcher::Impl& impl) {
  // The state is looked at before the arguments, so a command that comes too early is told about
  // the state even if its arguments are wrong too, and those are left unread. The same share then
  // goes into the Env, so the body sees the state that was checked.
  auto state = impl.served_state();
  if (row.needs_state && !state)
    return std::unexpected("command " + std::string(row.name) +
                           " needs the application state, which is not registered yet");
  auto args = read_args(row.name, call.args, row.args);
  if (!args) return std::unexpected(args.error());
  return Env{row.name, std::move(*args), *call.context.app, std::move(state), impl};
}

}  // namespace

void stop_sessions_with_their_windows(shell::RunningShell& app, std::shared_ptr<AppState> state) {
  // The handler holds a share of the state and so keeps it alive as long as the shell keeps the
  // handler. The shell itself is only borrowed.
  app.on_window_destroyed([&app, state = std::move(state)](std::string_view label) {
    if (!label.starts_with(kSessionWindowPrefix)) return;
    // Taken out even when there is no hub to stop anything, so no binding stays behind for a
    // window that has gone.
    auto id = state->session_windows.take(label);
    const auto& hub = state->session_service;
    if (!hub) return;
    commands::SessionCommandTargets targets{hub->table(), state->session_states(), state->records()};
    // A bound session goes first, even under a pending label, since it can be stopped by its id.
    // An unbound "remote-session-pending-42" loses its 23-character prefix and the start with
    // pending id "42" is cancelled. Any other unbound session window has nothing to stop.
    if (id) {
      support::spawn_detached(app.runtime().executor(),
                              stop_for_gone_window(std::move(targets), std::string(label), std::move(*id)));
    } else if (label.starts_with(kPendingWindowPrefix)) {
      // A window that goes while its start waits (closed before its page took over the close, a
      // dead page) takes its start with it.
      support::spawn_detached(app.runtime().executor(),
                              cancel_for_gone_window(std::move(targets), std::string(label),
                                                     std::string(label.substr(kPendingWindowPrefix.size()))));
    }
  });
}

CommandDispatcher::CommandDispatcher(DispatcherOptions options) : impl_(std::make_unique<Impl>()) {
  // The environment is borrowed, so one given in the options must live as long as the dispatcher.
  impl_->environment = options.environment ? options.environment : &support::process_environment();
  impl_->autostart = std::move(options.autostart);
  if (!impl_->autostart) {
    // If the program's own path cannot be found, the autostart entry is made with the bare name
    // "velmar". The extra argument lets a later launch be recognised as an autostart.
    auto exe = platform::own_executable_path();
    impl_->autostart = platform::make_xdg_autostart(*impl_->environment, exe ? *exe : std::filesystem::path("velmar"),
                                                    std::string(commands::kAutostartArgument));
  }
  impl_->rows = build_rows();
}

CommandDispatcher::~CommandDispatcher() = default;

// Commands already prepared keep the state they were given; those prepared after this see the new
// one.
void CommandDispatcher::serve(std::shared_ptr<AppState> state) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->state = std::move(state);
}

// Builds a fresh table just for its names, so no dispatcher is needed. The views outlive that
// table because the names are string literals.
std::vector<std::string_view> CommandDispatcher::command_names() {
  std::vector<std::string_view> out;
  for (const auto& row : build_rows()) out.push_back(row.name);
  return out;
}

bool CommandDispatcher::handle_invoke(shell::CommandCall& call) {
  const Row* row = nullptr;
  for (const auto& r : impl_->rows) {
    if (r.name == call.name) {
      row = &r;
      break;
    }
  }
  // False means no row has this name: the call has been neither changed nor answered, and the
  // caller still owes the reply. True means the reply is made or left to a task.
  if (row == nullptr) return false;
  if (row->runs == Runs::Inline) {
    auto env = prepare(*row, call, *impl_);
    if (!env) {
      call.responder.reject_text(env.error());
      return true;
    }
    answer(call.responder, row->inline_body(*env));
    return true;
  }
  // The task owns the whole call; the dispatcher keeps nothing of it.
  auto run = [](const Row* row, shell::CommandCall call, Impl* impl) -> support::Awaitable<void> {
    platform::trace_point("dispatch", row->name);
    // Prepared inside the task, so the state is the one served when the task starts, and argument
    // errors are answered from there too.
    auto env = prepare(*row, call, *impl);
    if (!env) {
      call.responder.reject_text(env.error());
      co_return;
    }
    // The row pointer stays good across the wait because the rows are built once in the
    // constructor and never added to afterwards.
    auto result = co_await row->task_body(std::move(*env));
    answer(call.responder, std::move(result));
  };
  // Taken before the call is moved into the task. Read within the same expression, the context
  // might already have been moved from, as the order in which arguments are evaluated is not
  // fixed.
  shell::RunningShell& app = *call.context.app;
  // The lambda captures nothing and gets all it needs as parameters, which are kept in the
  // coroutine's frame. Captures would be lost when this method returns.
  support::spawn_detached(app.runtime().executor(), run(row, std::move(call), impl_.get()));
  return true;
}

}  // namespace velmar::app
