/*
 * Connects the page's device and session lists to their database functions, turning rows into JSON
 * and database errors into coded failures. Most commands are a single database call. Adding or
 * updating a favourite takes more steps: write_favorite runs a reader that turns the JSON into a
 * typed input, passes that to the database, and wipes the JSON's strings on leaving. An input that
 * cannot be read ends as a plain refusal naming the command, and nothing is written.
 */
#include "commands/device_lists.hpp"

#include <array>

#include "commands/command_args.hpp"
#include "commands/page_json.hpp"
#include "database/peer_identities.hpp"
#include "database/session_records.hpp"
#include "database/trusted_devices.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::commands {

namespace {

std::string input_error(std::string_view command, std::string_view why) {
  return invalid_args_text(command, "input", why);
}

// The order matters: items of an array input are matched to these names by position, so moving a
// name changes the meaning of such input. The update list differs only in its last name.
constexpr std::array<std::string_view, 5> kAddFields{"deviceCode", "displayName", "platform", "accessPassword",
                                                     "savePassword"};
constexpr std::array<std::string_view, 5> kUpdateFields{"deviceCode", "displayName", "platform", "accessPassword",
                                                        "clearPassword"};

// The five fields by name (object) or by position (array).
std::expected<ArgReader, std::string> fields(support::Json& input, const std::array<std::string_view, 5>& names) {
  // Trailing items may be left out: an array of two gives the code and the name, and the other
  // three fields are absent. The reader keeps a view of `names`, which is sound because both lists
  // have static storage.
  return ArgReader::fields(input, names, false, "a struct", kFieldWording);
}

// Absent is false.
std::expected<bool, std::string> flag(const ArgReader& f, std::string_view key) {
  // Only a missing flag is false. A null one is present, so `boolean` refuses it as a wrong type.
  if (f.find(key) == nullptr) return false;
  return f.boolean(key);
}

// The fields that add and update share, in their order.
template <typename Input>
std::expected<void, std::string> read_device_fields(const ArgReader& f, Input& out) {
  // All three fields are read before the first is moved, so `out` is untouched on a refusal, and
  // the first bad field in this order is the one reported.
  auto code = f.string("deviceCode");
  if (!code) return std::unexpected(code.error());
  auto name = f.string("displayName");
  if (!name) return std::unexpected(name.error());
  auto platform = f.optional_string("platform");
  if (!platform) return std::unexpected(platform.error());
  out.device_code = std::move(*code);
  out.display_name = std::move(*name);
  out.platform = std::move(*platform);
  return {};
}

}  // namespace

CommandResult list_remote_session_records(database::Database& db, std::optional<std::uint32_t> limit) {
  auto list = database::list_remote_session_records(db, limit);
  if (!list) return fail(list.error());
  return session_records_json(*list);
}

CommandResult delete_remote_session_records(database::Database& db, const std::vector<std::int64_t>& ids) {
  auto n = database::delete_remote_session_records(db, ids);
  if (!n) return fail(n.error());
  return support::Json(*n);
}

CommandResult list_trusted_devices(database::Database& db) {
  auto list = database::list_trusted_devices(db);
  if (!list) return fail(list.error());
  return trusted_device_summaries_json(*list);
}

std::expected<database::AddFavoriteDeviceInput, std::string> read_add_favorite_input(support::Json& input) {
  constexpr std::string_view kCommand = "add_favorite_device";
  auto f = fields(input, kAddFields);
  if (!f) return std::unexpected(input_error(kCommand, f.error()));
  database::AddFavoriteDeviceInput out;
  if (auto shared = read_device_fields(*f, out); !shared) return std::unexpected(input_error(kCommand, shared.error()));
  // When adding, a missing password leaves the struct's default, but null is refused as not being
  // a string. The update reader treats null as missing.
  if (f->find("accessPassword") != nullptr) {
    auto password = f->string("accessPassword");
    if (!password) return std::unexpected(input_error(kCommand, password.error()));
    out.access_password = std::move(*password);
    // Moving a short string copies its characters, which can remain in the source's inline buffer,
    // so the moved-from local is wiped too.
    support::wipe_string(*password);
  }
  auto save = flag(*f, "savePassword");
  if (!save) return std::unexpected(input_error(kCommand, save.error()));
  out.save_password = *save;
  return out;
}

std::expected<database::UpdateFavoriteDeviceInput, std::string> read_update_favorite_input(support::Json& input) {
  constexpr std::string_view kCommand = "update_favorite_device";
  auto f = fields(input, kUpdateFields);
  if (!f) return std::unexpected(input_error(kCommand, f.error()));
  database::UpdateFavoriteDeviceInput out;
  if (auto shared = read_device_fields(*f, out); !shared) return std::unexpected(input_error(kCommand, shared.error()));
  auto password = f->optional_string("accessPassword");
  if (!password) return std::unexpected(input_error(kCommand, password.error()));
  auto clear = flag(*f, "clearPassword");
  if (!clear) return std::unexpected(input_error(kCommand, clear.error()));
  out.access_password = std::move(*password);
  // Moving from an optional does not empty it: it still holds the moved-from string. The test is
  // therefore true whenever a password was given, and the wipe reaches that leftover.
  if (*password) support::wipe_string(**password);
  out.clear_password = *clear;
  return out;
}

CommandResult list_favorite_devices(database::Database& db) {
  auto list = database::list_favorite_devices(db);
  if (!list) return fail(list.error());
  return favorite_summaries_json(*list);
}

namespace {

// Reads the input, writes the row, answers its summary: the shape of add and update. The
// input carries the typed access code: its strings are wiped on every way out.
template <typename Read, typename Write>
CommandResult write_favorite(support::Json& input, Read read, Write write) {
  // A destructor also covers an exception thrown by `read` or `write`, and it runs only after the
  // answer has been built. Since it holds a reference, the wipe hits the caller's object and not a
  // copy.
  struct WipeOnExit {
    support::Json& value;
    ~WipeOnExit() { support::wipe_json_strings(value); }
  } wipe{input};
  auto in = read(input);
  if (!in) return refuse(in.error());
  auto row = write(*in);
  if (!row) return fail(row.error());
  return favorite_summary_json(*row);
}

}  // namespace

// `input` is taken by value, so the wipe works on this function's own object. A caller that passes
// a copy instead of moving keeps an unwiped original.
CommandResult add_favorite_device(database::Database& db, const platform::SecretProtector& protector,
                                  support::Json input) {
  return write_favorite(input, read_add_favorite_input,
                        [&](const auto& in) { return database::add_favorite_device(db, protector, in); });
}

CommandResult update_favorite_device(database::Database& db, const platform::SecretProtector& protector,
                                     support::Json input) {
  // A password given together with `clearPassword` is not refused on this side; both reach the
  // database function.
  return write_favorite(input, read_update_favorite_input,
                        [&](const auto& in) { return database::update_favorite_device(db, protector, in); });
}

CommandResult resolve_favorite_device(database::Database& db, const platform::SecretProtector& protector,
                                      std::string_view device_code) {
  auto c = database::resolve_favorite_device(db, protector, device_code);
  if (!c) return fail(c.error());
  return favorite_connection_json(*c);
}

CommandResult delete_favorite_device(database::Database& db, std::string_view device_code) {
  auto deleted = database::delete_favorite_device(db, device_code);
  if (!deleted) return fail(deleted.error());
  return support::Json(*deleted);
}

CommandResult forget_remote_host_identity(database::Database& db, std::string_view device_code) {
  // Parsed first, so a malformed code is reported as an error and not as an identity that was not
  // there. The lookup then uses the parsed form, and only for the host role.
  auto code = database::parse_favorite_device_code(device_code);
  if (!code) return fail(code.error());
  auto forgotten = database::forget_peer_id(db, database::PeerRole::Host, *code);
  if (!forgotten) return fail(forgotten.error());
  return support::Json(*forgotten);
}

}  // namespace velmar::commands
