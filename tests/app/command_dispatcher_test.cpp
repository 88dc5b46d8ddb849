// The dispatcher as the page reaches it: names, argument reading, answers, and the bodies of
// the application, settings, folder, list and endpoint commands on a real app.db.
#include "app/command_dispatcher.hpp"

#include <fstream>
#include <future>
#include <utility>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "commands/system.hpp"
#include "database/session_records.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/dispatcher_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/memory_probe.hpp"
#include "testing/recording_app.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;

// An autostart whose read-back can be made to lie.
class LyingAutostart final : public platform::Autostart {
 public:
  // Stays false even after enable() has reported success, so a command that trusts enable()
  // without reading the state back would answer wrongly.
  std::expected<bool, std::string> is_enabled() const override { return false; }
  std::expected<void, std::string> enable() override { return {}; }
  std::expected<void, std::string> disable() override { return {}; }
};

using Answer = testing::DispatcherAnswer;

// The tests reach the dispatcher through the fixture's helpers. call() comes back empty when the
// dispatcher does not take the name, ok() gives the answer of a command, and failure() gives the
// error as JSON text, so a plain text error appears there within its own quotes.
class DispatcherTest : public testing::DispatcherFixture {};

// The comparison is between vectors, so it fixes the order of the names as well as the set. A new
// command has to be entered here at its place in the table, and the count below has to be raised
// with it.
TEST_F(DispatcherTest, TheTableHoldsExactlyItsNames) {
  const std::vector<std::string_view> expected = {"greet",
                                                  "get_system_info",
                                                  "minimize_to_tray",
                                                  "quit_application",
                                                  "get_autostart_enabled",
                                                  "set_autostart_enabled",
                                                  "is_autostart_launch",
                                                  "get_all_config",
                                                  "get_config",
                                                  "set_config",
                                                  "delete_config",
                                                  "list_local_directory",
                                                  "list_remote_directory",
                                                  "download_remote_file",
                                                  "upload_local_file",
                                                  "read_clipboard_file_paths",
                                                  "paste_local_files_to_remote",
                                                  "register_file_transfer_session",
                                                  "get_authorization_status",
                                                  "accept_authorization",
                                                  "revoke_authorization",
                                                  "get_local_remote_identity",
                                                  "get_one_time_password",
                                                  "refresh_one_time_password",
                                                  "get_failed_proof_status",
                                                  "get_permanent_access_password_status",
                                                  "set_permanent_access_password",
                                                  "clear_permanent_access_password",
                                                  "get_remote_service_status",
                                                  "get_remote_service_config",
                                                  "save_remote_service_config",
                                                  "get_host_listener_status",
                                                  "retry_host_listener",
                                                  "get_remote_session_snapshot",
                                                  "take_remote_video_frame",
                                                  "start_remote_session",
                                                  "stop_remote_session",
                                                  "stop_remote_session_by_id",
                                                  "get_connection_approval_request",
                                                  "get_connection_approval_requests",
                                                  "respond_connection_approval",
                                                  "send_remote_input",
                                                  "sync_local_clipboard",
                                                  "send_remote_display_switch",
                                                  "approve_remote_control",
                                                  "revoke_remote_control",
                                                  "bind_remote_session_window",
                                                  "restrict_remote_control",
                                                  "set_remote_collaboration",
                                                  "get_remote_collaboration",
                                                  "list_remote_session_records",
                                                  "delete_remote_session_records",
                                                  "list_trusted_devices",
                                                  "list_favorite_devices",
                                                  "add_favorite_device",
                                                  "update_favorite_device",
                                                  "resolve_favorite_device",
                                                  "delete_favorite_device",
                                                  "forget_remote_host_identity"};
  EXPECT_EQ(CommandDispatcher::command_names(), expected);
  EXPECT_EQ(expected.size(), 59u);
  // Names match byte for byte: another case, a blank at either end, a plugin's name and the empty
  // name are all left untaken, which is an empty result and not an error answer.
  for (const char* name : {"Greet", " greet", "greet ", "GREET", "plugin:window|show", ""}) {
    EXPECT_FALSE(call(name, {{"name", "x"}})) << name;
  }
  // A row without its service yet answers the payload, from a task where the row is one.
  EXPECT_EQ(failure("start_remote_session", {{"input", support::Json::object()}}),
            R"({"code":"INTERNAL","message":"命令 start_remote_session 暂不可用: 所需服务尚未接入"})");
}

// An argument that cannot be read is answered with a bare string, unlike the failure of a command
// body, which is an object with code and message. The string has to name both the key and the
// command in backticks.
TEST_F(DispatcherTest, UnreadableArgumentsArePlainTextsNamingKeyAndCommand) {
  struct Case {
    std::string command;
    support::Json args;
    std::string key;
  };
  // The numbers sit at the edges of their types: 4294967296 is 2^32, one past the largest 32-bit
  // unsigned value, and 9223372036854775808 is 2^63, one past the largest signed 64-bit value. A
  // bad element spoils its whole list. A fault inside an input object is reported under "input",
  // not under the inner member. The array form takes five values for a favourite, so the sixth is
  // refused.
  const std::vector<Case> cases = {
      {"get_config", support::Json::object(), "key"},
      {"get_config", {{"key", nullptr}}, "key"},
      {"get_config", {{"key", 5}}, "key"},
      {"list_remote_session_records", {{"limit", -1}}, "limit"},
      {"list_remote_session_records", {{"limit", 1.5}}, "limit"},
      {"list_remote_session_records", {{"limit", 4294967296ULL}}, "limit"},
      {"delete_remote_session_records",
       {{"recordIds", support::Json::array({1, 9223372036854775808ULL})}},
       "recordIds"},
      {"delete_remote_session_records", {{"recordIds", "1"}}, "recordIds"},
      {"set_autostart_enabled", {{"enabled", "true"}}, "enabled"},
      {"stop_remote_session_by_id", support::Json::object(), "sessionId"},  // answered from its task
      {"add_favorite_device", {{"input", {{"displayName", "x"}}}}, "input"},
      {"add_favorite_device", {{"input", {"123456789", "x", nullptr, "", false, "extra"}}}, "input"},
      {"update_favorite_device",
       {{"input", {{"deviceCode", "123456789"}, {"displayName", "x"}, {"clearPassword", 1}}}},
       "input"},
      {"save_remote_service_config", {{"input", {{"controllerEndpoint", "https://a.example"}}}}, "input"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    // Stops here when there is no answer at all, since the checks below look inside it.
    ASSERT_TRUE(a) << c.command;
    EXPECT_FALSE(a->ok) << c.command;
    ASSERT_TRUE(a->value.is_string()) << c.command << ": " << a->value.dump();
    const auto text = a->value.get<std::string>();
    EXPECT_NE(text.find("`" + c.key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("`" + c.command + "`"), std::string::npos) << text;
  }
  // Optional null is the same as absent.
  EXPECT_EQ(ok("list_remote_session_records", {{"limit", nullptr}}), ok("list_remote_session_records"));
  // A dispatcher that serves no state yet refuses what needs one, naming the command.
  auto served = std::exchange(dispatcher_, std::make_unique<CommandDispatcher>(DispatcherOptions{&env_, nullptr}));
  // The text is expected within quotes because the error is a JSON string. get_all_config takes no
  // arguments, so nothing but the absent state can make it fail.
  EXPECT_EQ(failure("get_all_config"),
            R"("command get_all_config needs the application state, which is not registered yet")");
  // Puts back the fixture's dispatcher, which does serve the state; the temporary one is destroyed
  // by the assignment.
  dispatcher_ = std::move(served);
}

TEST_F(DispatcherTest, ApplicationCommands) {
  EXPECT_EQ(ok("greet", {{"name", "A"}}).value, "Hello, A! 来自 C++ 核心的问候!");
  // Only the empty name is refused. A blank is not trimmed away, so it is greeted like any other
  // name.
  EXPECT_EQ(ok("greet", {{"name", " "}}).value, "Hello,  ! 来自 C++ 核心的问候!");
  EXPECT_EQ(failure("greet", {{"name", ""}}), R"({"code":"INVALID_INPUT","message":"名称不能为空"})");

  auto info = ok("get_system_info").value;
  // Comparing the dumps checks the order of the members as well as their values, and would show an
  // additional member.
  EXPECT_EQ(info.dump(), support::Json({{"os", "linux"},
                                        {"arch", "x86_64"},
                                        {"app_version", commands::kAppVersion},
                                        {"data_dir", (app_db_.dir / "data" / "com.lunder.velmar").string()}})
                             .dump());

  EXPECT_EQ(ok("minimize_to_tray").value, nullptr);
  // The order counts: the window leaves the taskbar before it is hidden. The list holds nothing
  // else, so the commands called earlier in this test asked nothing of the application.
  EXPECT_EQ(app_.ops(), (std::vector<std::string>{"skip_taskbar main", "hide main"}));

  EXPECT_EQ(ok("is_autostart_launch").value, false);
  // The flag has to match as a whole and in its exact case; a different case or an added "=1" does
  // not count. It is given after another argument, so it need not come first.
  for (auto [argument, expected] : std::vector<std::pair<std::string, bool>>{
           {"--from-autostart", true}, {"--FROM-AUTOSTART", false}, {"--from-autostart=1", false}}) {
    // Start arguments belong to the application object, so each case needs its own one, and the
    // call is built by hand because the fixture's helper would use app_.
    testing::RecordingApp launched({"main"}, {"--x", argument});
    bool seen = false;
    shell::CommandCall c{
        "is_autostart_launch", support::Json::object(), shell::CommandContext{"main", &launched},
        shell::CommandResponder([&](bool, support::Json v) { seen = v.get<bool>(); }, "is_autostart_launch")};
    // The responder writes to a local variable that is read straight afterwards, so this command
    // has to answer before handle_invoke returns.
    ASSERT_TRUE(dispatcher_->handle_invoke(c));
    EXPECT_EQ(seen, expected) << argument;
  }
}

TEST_F(DispatcherTest, AutostartRoundTripOnTheEntryFile) {
  // The entry lies below the test's own config folder, so the desktop session of whoever runs the
  // test is left alone.
  const auto entry = app_db_.dir / "config" / "autostart" / "com.lunder.velmar.desktop";
  EXPECT_EQ(ok("get_autostart_enabled").value, false);
  EXPECT_EQ(ok("set_autostart_enabled", {{"enabled", true}}).value, true);
  const auto text = testing::read_text_file(entry);
  // The program path holds a blank. Exec is a command line, so the path needs quotes there to stay
  // one word; TryExec is a plain path and is written without them.
  EXPECT_NE(text.find("Exec=\"/opt/Cor vane/velmar\" --from-autostart\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTryExec=/opt/Cor vane/velmar\n"), std::string::npos) << text;
  EXPECT_EQ(ok("get_autostart_enabled").value, true);
  // The desktop's own switch turns it off without removing the entry.
  std::ofstream(entry, std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
  // The entry file still exists here, so its presence alone must not count as enabled; the switch
  // appended to it has to be read too.
  EXPECT_EQ(ok("get_autostart_enabled").value, false);
  EXPECT_EQ(ok("set_autostart_enabled", {{"enabled", false}}).value, false);
  // Turning autostart off removes the entry and does not merely mark it as disabled.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(ok("set_autostart_enabled", {{"enabled", false}}).value, false);  // nothing to remove

  // From here on the state is read back from LyingAutostart: enable() succeeds, is_enabled() still
  // says false, and the command has to report the mismatch instead of answering true.
  make_dispatcher(std::make_unique<LyingAutostart>());
  EXPECT_EQ(failure("set_autostart_enabled", {{"enabled", true}}),
            R"({"code":"INTERNAL","message":"开机启动状态未达到请求值"})");
}

TEST_F(DispatcherTest, SettingsCommands) {
  // An empty value is a value: it is stored and read back as "", which differs from the NOT_FOUND
  // of a key that does not exist.
  EXPECT_EQ(ok("set_config", {{"key", "k"}, {"value", ""}}).value, nullptr);
  EXPECT_EQ(ok("get_config", {{"key", "k"}}).value, "");
  EXPECT_EQ(ok("delete_config", {{"key", "k"}}).value, nullptr);
  // The key went with the call before, so deleting it a second time is an error and not a silent
  // success.
  EXPECT_EQ(failure("delete_config", {{"key", "k"}}), R"({"code":"NOT_FOUND","message":"未找到: 配置项 'k' 不存在"})");
  EXPECT_EQ(failure("get_config", {{"key", "k"}}), R"({"code":"NOT_FOUND","message":"未找到: 配置项 'k' 不存在"})");
  ok("set_config", {{"key", "k"}, {"value", "v2"}});
  EXPECT_EQ(ok("get_config", {{"key", "k"}}).value, "v2");
  EXPECT_EQ(failure("set_config", {{"key", ""}, {"value", "x"}}),
            R"({"code":"INVALID_INPUT","message":"参数无效: 配置键不能为空"})");
  // An empty key is refused as invalid input only when writing. Deleting it simply finds no such
  // entry, hence the other code.
  EXPECT_EQ(failure("delete_config", {{"key", ""}}), R"({"code":"NOT_FOUND","message":"未找到: 配置项 '' 不存在"})");

  // Written by SQL because set_config refuses this key.
  app_db_.exec("INSERT INTO app_config (key, value) VALUES ('remote.device_id', 'dev')");
  // Each protected key is refused for writing and for deleting with the same text. For
  // remote.device_id this holds although its row exists.
  for (const char* key : {"remote.device_id", "legal.authorization.version", "legal.authorization.accepted_at"}) {
    const std::string expected = std::string(R"({"code":"INVALID_INPUT","message":"参数无效: 配置项 ')") + key +
                                 R"(' 受保护，不能通过通用配置命令修改"})";
    EXPECT_EQ(failure("set_config", {{"key", key}, {"value", "x"}}), expected);
    EXPECT_EQ(failure("delete_config", {{"key", key}}), expected);
  }
  // Protection covers changes only, so reading still works, and the value shows that neither
  // refused command touched the row.
  EXPECT_EQ(ok("get_config", {{"key", "remote.device_id"}}).value, "dev");
  auto all = ok("get_all_config").value;
  ASSERT_TRUE(all.is_array());
  // Only the first entry is compared. "k" comes before "remote.device_id" both by name and by time
  // of insertion.
  EXPECT_EQ(all[0].dump(), R"({"key":"k","value":"v2"})");
}

TEST_F(DispatcherTest, LocalDirectoryListing) {
  const auto dir = app_db_.dir / "home" / "listing";
  std::filesystem::create_directories(dir / "B");
  std::filesystem::create_directories(dir / "a");
  std::ofstream(dir / "a.txt") << "12345";
  // These two names, a partial download and its companion, must not show up in the listing, and
  // neither must the symbolic link and the FIFO made below.
  std::ofstream(dir / "x.bin.corvane.part") << "x";
  std::ofstream(dir / "x.bin.corvane.part.source") << "{}";
  std::filesystem::create_symlink(dir / "a.txt", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A Linux file name may hold any byte but '/' and NUL, so it need not be UTF-8, while the JSON
  // answer has to be.
  std::string bad = "bad\xff";
  std::ofstream(dir / bad) << "";

  auto view = ok("list_local_directory", {{"path", dir.string()}}).value;
  EXPECT_EQ(view["path"], dir.string());
  EXPECT_EQ(view["parent"], (app_db_.dir / "home").string());
  std::vector<std::string> names;
  for (const auto& e : view["entries"]) names.push_back(e["name"]);
  // Folders come before files, and names sort without regard to case: by bytes "B" (0x42) would
  // precede "a" (0x61). The byte 0xFF is shown as U+FFFD, so that name no longer equals the one on
  // disk.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "a.txt", "bad\xEF\xBF\xBD"}));
  EXPECT_EQ(view["entries"][0]["entryType"], "folder");
  // A folder has no size, which is null and not 0, so the page can tell it from an empty file.
  EXPECT_EQ(view["entries"][0]["sizeBytes"], nullptr);
  EXPECT_EQ(view["entries"][2]["sizeBytes"], 5);
  EXPECT_EQ(view["entries"][2]["path"], (dir / "a.txt").string());
  EXPECT_TRUE(view["entries"][2]["modifiedAtMs"].is_number_unsigned());

  EXPECT_EQ(failure("list_local_directory", {{"path", (dir / "a.txt").string()}}),
            R"({"code":"INVALID_INPUT","message":"参数无效: 选择的路径不是目录"})");
  auto missing = call("list_local_directory", {{"path", (dir / "missing").string()}}).value();
  EXPECT_EQ(missing.value["code"], "INTERNAL");
  // Only the start of the message is compared, because the rest gives the cause. A missing path is
  // INTERNAL, whereas a path that exists but is no directory is INVALID_INPUT.
  EXPECT_TRUE(missing.value["message"].get<std::string>().starts_with("无法访问目录: ")) << missing.value.dump();
  // Without a path (absent or null) the download folder, else the home folder: also when the
  // download folder does not exist (yet).
  EXPECT_EQ(ok("list_local_directory").value["path"], (app_db_.dir / "home").string());
  // Once the folder exists the same call gives it instead of the home folder, so the choice is
  // made on each call and not remembered.
  std::filesystem::create_directories(app_db_.dir / "home" / "Downloads");
  EXPECT_EQ(ok("list_local_directory").value["path"], ok("list_local_directory", {{"path", nullptr}}).value["path"]);
  EXPECT_EQ(ok("list_local_directory").value["path"], (app_db_.dir / "home" / "Downloads").string());
  // The root has no parent, and null tells the page that there is no way further up.
  EXPECT_EQ(ok("list_local_directory", {{"path", "/"}}).value["parent"], nullptr);
}

TEST_F(DispatcherTest, RecordTrustedAndFavouriteCommands) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(database::insert_session_record(
        *app_db_.db, {"s" + std::to_string(i), "controller", "view", "connected", std::nullopt, "n", "linux", 7}));
  }
  auto listed = ok("list_remote_session_records", {{"limit", 2}}).value;
  ASSERT_EQ(listed.size(), 2u);
  // Three rows were inserted and the limit is 2, so an id of 3 at the front shows that the newest
  // records come first and the limit cuts off the oldest.
  EXPECT_EQ(listed[0]["id"], 3);
  // The answer counts rows that were really deleted: the second 2 and the unknown 999 add nothing,
  // so three ids give 1. An empty list is valid and gives 0.
  EXPECT_EQ(ok("delete_remote_session_records", {{"recordIds", {2, 2, 999}}}).value, 1);
  EXPECT_EQ(ok("delete_remote_session_records", {{"recordIds", support::Json::array()}}).value, 0);

  EXPECT_EQ(ok("list_trusted_devices").value.dump(), "[]");
  // Lets SQLite store a row that breaks the table's CHECK rules. The row below has an empty
  // capability list, so the command's own validation has to catch it.
  app_db_.exec("PRAGMA ignore_check_constraints = ON");
  app_db_.exec(
      "INSERT INTO trusted_devices (peer_device_id, capabilities_json, created_at, authorization_version) "
      "VALUES ('d', '[]', 1, 1)");
  // One bad row fails the whole list; it is not left out silently.
  EXPECT_EQ(failure("list_trusted_devices"),
            R"({"code":"INVALID_INPUT","message":"参数无效: 可信设备记录无效: 授权能力必须包含 view_screen"})");

  // The array form of an input; a saved code only through resolve.
  auto added = ok("add_favorite_device", {{"input", {"123 456 789", " 书房 ", nullptr, "654321", true}}}).value;
  EXPECT_EQ(added["hasSavedPassword"], true);
  // The answer says that a code is saved but must not contain the code itself, wherever in the
  // object it might appear.
  EXPECT_EQ(added.dump().find("654321"), std::string::npos);
  // The device code was entered with blanks and is found without them, so it is normalized before
  // it is stored.
  EXPECT_EQ(ok("resolve_favorite_device", {{"deviceCode", "123456789"}}).value["accessPassword"], "654321");
  // The object form tolerates a member it does not know ("ignored"), while the array form refuses
  // a surplus element. clearPassword removes the saved code, as hasSavedPassword then shows.
  auto updated =
      ok("update_favorite_device",
         {{"input", {{"deviceCode", "123456789"}, {"displayName", "卧室"}, {"clearPassword", true}, {"ignored", 1}}}})
          .value;
  EXPECT_EQ(updated["displayName"], "卧室");
  EXPECT_EQ(updated["hasSavedPassword"], false);
  EXPECT_EQ(failure("resolve_favorite_device", {{"deviceCode", "987654321"}}),
            R"({"code":"NOT_FOUND","message":"未找到: 常用设备"})");
  EXPECT_EQ(ok("list_favorite_devices").value.size(), 1u);
  // Deleting a favourite answers whether there was one, so the second call gives false;
  // delete_config reports NOT_FOUND in the same situation.
  EXPECT_EQ(ok("delete_favorite_device", {{"deviceCode", "123456789"}}).value, true);
  EXPECT_EQ(ok("delete_favorite_device", {{"deviceCode", "123456789"}}).value, false);
}

// The access code typed into a favourite leaves no copy in freed memory, whether the command
// writes the row or refuses its input after reading the code.
TEST_F(DispatcherTest, FavouriteCommandsWipeTheTypedCode) {
  // The update cases below need an existing favourite with this device code.
  ASSERT_TRUE(ok("add_favorite_device", {{"input", {{"deviceCode", "123456789"}, {"displayName", "x"}}}}).ok);
  // The code lengths differ because std::string stores them differently: 7 characters fit inside
  // the object in the common libraries, while 18 exceed the 15 that libstdc++ keeps there and go
  // to a separate heap block. Both kinds of storage have to be wiped. "yes" for savePassword and 1
  // for clearPassword have the wrong type, which makes the command refuse its input although the
  // access code itself is readable.
  struct Case {
    std::string command;
    std::string code;
    support::Json input;
  } cases[] = {
      {"add_favorite_device", "Velvet-Harbor-5521",
       support::Json::array({"222333444", "书房", nullptr, "Velvet-Harbor-5521", true})},
      {"add_favorite_device",
       "Vh-5522",
       {{"deviceCode", "222333445"}, {"displayName", "y"}, {"accessPassword", "Vh-5522"}, {"savePassword", true}}},
      {"add_favorite_device",
       "Velvet-Harbor-5523",
       {{"deviceCode", "222333446"},
        {"displayName", "y"},
        {"accessPassword", "Velvet-Harbor-5523"},
        {"savePassword", "yes"}}},
      {"update_favorite_device",
       "Velvet-Harbor-5524",
       {{"deviceCode", "123456789"}, {"displayName", "z"}, {"accessPassword", "Velvet-Harbor-5524"}}},
      {"update_favorite_device",
       "Vh-5525",
       {{"deviceCode", "123456789"}, {"displayName", "z"}, {"accessPassword", "Vh-5525"}, {"clearPassword", 1}}},
  };
  for (auto& c : cases) {
    // The needles and the table of cases keep copies of the code, but these stay alive while the
    // probe exists and so are not freed memory.
    const std::vector<std::vector<std::uint8_t>> needles{testing::bytes_of(c.code)};
    // Built before the probe starts and moved into the call, so that the frees the probe sees come
    // from handling the command and not from preparing the test.
    support::Json args = {{"input", std::move(c.input)}};
    {
      testing::FreedMemoryProbe probe(needles);
      // Asks only for an answer, not for success, since two of the cases are meant to be refused.
      ASSERT_TRUE(call(c.command, std::move(args)));
      // The probe is still alive here, after the call has consumed its arguments and given its
      // answer.
      EXPECT_EQ(probe.hits(), 0u) << c.command << " " << c.code << "\n" << probe.where();
    }
  }
}
TEST_F(DispatcherTest, RemoteServiceConfiguration) {
  auto config = ok("get_remote_service_config").value;
  // The command gives a configuration even when none was saved; this flag tells the default from a
  // stored one.
  EXPECT_EQ(config["persisted"], false);
  // The built-in default names the placeholder host: no service is configured.
  EXPECT_EQ(ok("get_remote_service_status").value.dump(),
            R"({"controllerEndpointConfigured":false,"hostEndpointConfigured":false,"controllerReady":false,)"
            R"("hostReady":false,"issues":["Controller rendezvous 地址是内置的占位地址，未指向任何服务",)"
            R"("Host rendezvous 地址是内置的占位地址，未指向任何服务"]})");
  // Both addresses are unacceptable, but only one error comes back, the one about plain http to a
  // host that is not this machine.
  EXPECT_EQ(failure("save_remote_service_config",
                    {{"input", {{"controllerEndpoint", "http://example.com/v1"}, {"hostEndpoint", "ftp://x"}}}}),
            R"({"code":"INVALID_INPUT","message":"参数无效: 非本机 rendezvous 地址必须使用 https"})");
  // The refused save must not leave anything stored, not even one of the two addresses.
  EXPECT_EQ(ok("get_remote_service_config").value["persisted"], false);
  // Plain http is accepted for this machine, written as an address or as localhost.
  auto saved =
      ok("save_remote_service_config",
         {{"input", {{"controllerEndpoint", "http://127.0.0.1:9/v1/r"}, {"hostEndpoint", "http://localhost:9/v1/h"}}}})
          .value;
  EXPECT_EQ(saved["issues"].dump(), "[]");
  // Set after the save, so the next read shows which one wins: the stored addresses stay in force
  // over the environment variable.
  env_.set("REMOTE_RENDEZVOUS_ENDPOINT", "https://elsewhere.example/v1");
  config = ok("get_remote_service_config").value;
  EXPECT_EQ(
      config.dump(),
      R"({"controllerEndpoint":"http://127.0.0.1:9/v1/r","hostEndpoint":"http://localhost:9/v1/h","persisted":true})");
}

// quit_application answers at once, then stops every session source and asks for exit 0.
TEST_F(DispatcherTest, QuitStopsEverySessionThenExits) {
  // Atomic because the stoppers may run on another thread than the test, which reads the count at
  // the end.
  std::atomic<int> stopped{0};
  auto stopper = [&stopped](bool fails) -> SessionStopper {
    // The lambda is a coroutine, so its captures live in the lambda object and not in the
    // coroutine frame. The SessionStopper therefore has to stay alive until its coroutine has
    // finished.
    return [&stopped, fails]() -> support::Awaitable<std::expected<void, std::string>> {
      // The delay keeps each stop unfinished for a while, so an exit that did not wait for the
      // stoppers would show up as a count below 3.
      co_await support::sleep_for(20ms);
      ++stopped;
      if (fails) co_return std::unexpected(std::string("停止远程会话失败: 测试"));
      co_return std::expected<void, std::string>{};
    };
  };
  state_->add_stopper_source([&] { return std::vector<SessionStopper>{stopper(false)}; });
  // The failing stopper stands before another one and in the second source, which shows that a
  // failure neither ends the round nor hides the stoppers that follow.
  state_->add_stopper_source([&] { return std::vector<SessionStopper>{stopper(true), stopper(false)}; });
  // Has to be in place before the command runs, or the warning about the failed stop would be
  // missed.
  support::ScopedLogCapture capture;
  EXPECT_EQ(ok("quit_application").value, nullptr);
  // The command has answered already, so the exit has to be waited for. The list of operations is
  // empty until then, which makes its first entry the sign that shutdown is through.
  eventually([&] { return !app_.ops().empty(); }, 5s);
  EXPECT_EQ(app_.ops(), std::vector<std::string>{"exit 0"});
  // One stopper from the first source and two from the second, the failing one included, had
  // finished by the time exit was asked for.
  EXPECT_EQ(stopped.load(), 3);
  // One failure gives exactly one record, and the exit code above is 0 all the same.
  EXPECT_EQ(capture.sink().texts("velmar_lib::commands::system"),
            std::vector<std::string>{"关闭窗口时远程会话停止失败，仍将退出应用: 停止远程会话失败: 测试"});
}

}  // namespace
}  // namespace velmar::app
