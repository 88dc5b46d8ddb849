/*
 * Answers the page about this machine's identity and its two kinds of password. Each command
 * checks that what it depends on is there, asks the domain or services layer, and turns the
 * outcome into a JSON object or a failure. One-time password calls are run on the thread pool
 * here, while the permanent password's set and clear hand the pool on to the service. A typed
 * password takes one path: input_object cuts the argument down to that member, the service takes
 * the text out, and what is left is wiped before any check can refuse the call.
 */
#include "commands/access_passwords.hpp"

#include "commands/command_args.hpp"
#include "domain/device_code.hpp"
#include "support/log.hpp"

namespace velmar::commands {

using database::AppError;

namespace {

support::Json enabled_json(bool enabled) { return support::Json{{"enabled", enabled}}; }

// Nullopt means that both `service` and `db` may be used. The protector is not checked here
// because clearing a password needs none.
std::optional<AppError> missing_password_service(const PermanentPasswordContext& context) {
  if (!context.present) return AppError::not_found("本机应用状态尚未初始化");
  if (!context.service || !context.db) return AppError::not_found("本机长期密码服务");
  return std::nullopt;
}

// The input as {"password": ...}: a one-text array is read as that text and members other
// than `password` are dropped (their strings wiped), as the page's older forms send them.
support::Json& input_object(support::Json& input) {
  if (input.is_array() && input.size() == 1) {
    // Moved out first, since making `input` an object destroys the array and its item. ["abc"]
    // becomes {"password": "abc"}; the item's type is not looked at here.
    support::Json only = std::move(input[0]);
    input = support::Json::object();
    input["password"] = std::move(only);
  } else if (input.is_object()) {
    for (auto it = input.begin(); it != input.end();) {
      if (it.key() == "password") {
        ++it;
        continue;
      }
      // Wiped before the erase, as the text can no longer be reached once its member is gone.
      support::wipe_json_strings(it.value());
      it = input.erase(it);
    }
  }
  return input;
}

}  // namespace

CommandResult get_local_remote_identity(const remote_control::SharedDeviceIdentity& identity) {
  if (!identity) return fail(AppError::not_found("本机远程设备身份"));
  auto code = domain::derive_device_code(identity->device_id);
  if (!code)
    return fail(AppError::invalid_input("设备代码生成失败: " + std::string(domain::display_message(code.error()))));
  support::Json out = support::Json::object();
  out["deviceId"] = identity->device_id;
  out["deviceCode"] = std::move(*code);
  out["displayName"] = identity->display_name;
  out["platform"] = identity->platform;
  return out;
}

support::Awaitable<CommandResult> one_time_password(services::SharedOneTimePasswordService service,
                                                    support::asio::thread_pool& pool, bool refresh) {
  if (!service) co_return fail(AppError::not_found("本机一次性密码服务"));
  // The lambda borrows `service` and `refresh` from the coroutine's frame, which stays alive until
  // the await is over.
  auto done = co_await support::run_blocking(pool, [&] {
    return refresh ? services::refresh_one_time_password_blocking(*service)
                   : services::current_one_time_password_blocking(*service);
  });
  // There are two layers of failure: `done` is the pool's task itself, `*done` the service's own
  // answer. Both must be checked before `**done` reaches the view.
  if (!done) co_return fail(AppError::custom("一次性密码后台任务失败: " + diagnostic_form(done.error())));
  if (!*done) co_return fail(done->error());
  const services::OneTimePasswordView& view = **done;
  support::Json out = support::Json::object();
  out["password"] = std::string(view.code());
  out["generation"] = view.generation;
  out["expiresAt"] = view.expires_at;
  co_return out;
}

CommandResult get_permanent_access_password_status(const PermanentPasswordContext& context) {
  // Without application state the status is a plain "disabled", whereas a state without the
  // service is an error. Set and clear fail in both cases.
  if (!context.present) {
    support::logger("velmar_lib::commands::permanent_access_password")->warn("长期密码状态查询时 AppState 尚未初始化");
    return enabled_json(false);
  }
  if (!context.service) return fail(AppError::not_found("本机长期密码服务"));
  auto enabled = services::permanent_access_password_status(*context.service);
  if (!enabled) return fail(services::app_error_from_password_error(enabled.error()));
  return enabled_json(*enabled);
}

// `context` and `input` are held by value, so they last across the await. The pool and the
// protector are only referred to and must outlive the coroutine.
support::Awaitable<CommandResult> set_permanent_access_password(PermanentPasswordContext context, support::Json input,
                                                                support::asio::thread_pool& pool) {
  // Taken first, so that the typed text is wiped also when the call is refused.
  auto password = services::take_set_permanent_access_password_input(input_object(input));
  support::wipe_json_strings(input);
  if (!password) {
    // An unreadable input gives a plain text without a code, unlike the errors below.
    co_return refuse_argument("set_permanent_access_password", "input", password.error().payload_text());
  }
  if (auto missing = missing_password_service(context)) co_return fail(*missing);
  // Setting dereferences the protector in the next call, so a null one has to stop here.
  if (context.protector == nullptr) co_return fail(AppError::not_found("本机长期密码服务"));
  auto enabled = co_await services::set_permanent_access_password(context.service, context.db, *context.protector, pool,
                                                                  std::move(*password));
  if (!enabled) co_return fail(enabled.error());
  co_return enabled_json(*enabled);
}

support::Awaitable<CommandResult> clear_permanent_access_password(PermanentPasswordContext context,
                                                                  support::asio::thread_pool& pool) {
  if (auto missing = missing_password_service(context)) co_return fail(*missing);
  auto enabled = co_await services::clear_permanent_access_password(context.service, context.db, pool);
  if (!enabled) co_return fail(enabled.error());
  co_return enabled_json(*enabled);
}

}  // namespace velmar::commands
