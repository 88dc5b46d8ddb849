// The page's file commands through the dispatcher, on a controller whose `remote-file` channel
// reaches the real host file worker (or a scripted host) over the loopback pair.
#include "commands/files.hpp"

#include <future>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "testing/file_transfer_fixture.hpp"
#include "testing/recording_app.hpp"
#include "testing/x_selection_owner.hpp"
#include "testing/xvfb.hpp"

namespace velmar::commands {
namespace {

using namespace std::chrono_literals;
using services::file_transfer::testing::FileTransferSession;
using services::file_transfer::testing::pattern;
using services::file_transfer::testing::read_file;
using services::file_transfer::testing::write_file;
using support::Json;
namespace rc = remote_control;

// Starts as a failure with a null value. It serves both for what a command answered and for what a
// table expects.
struct Answer {
  bool ok = false;
  Json value;
};

// Calls as the shell does and waits for the one answer.
Answer call(app::CommandDispatcher& dispatcher, testing::RecordingApp& app, const std::string& name, Json args) {
  // The promise is shared between this function and the responder's callback, so an answer that
  // comes after the wait has been given up still finds it alive. It can be set once; a second
  // answer would make set_value throw.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::CommandCall c{name, std::move(args), shell::CommandContext{"main", &app},
                       shell::CommandResponder(
                           [promise](bool ok, Json v) {
                             promise->set_value(Answer{ok, std::move(v)});
                           },
                           name)};
  // A true return says that the dispatcher took the command, not that it succeeded; the outcome
  // comes through the responder.
  EXPECT_TRUE(dispatcher.handle_invoke(c)) << name;
  // The limit turns a command that hangs into a failed answer with a text, so the test reports it
  // instead of blocking for good.
  if (future.wait_for(60s) != std::future_status::ready) return Answer{false, "no answer"};
  return future.get();
}

// The shape shared by the failures of the transfer itself. Unreadable arguments are answered with
// a bare string instead.
Json transfer_failed(const std::string& message) {
  return Json{{"code", "FILE_TRANSFER_FAILED"}, {"message", message}};
}

// Joins the session fixture's transfer service to a dispatcher, so a command named here travels
// through the state to the controller's side of the channel. The running session is known as s1 in
// the tests.
class FileCommands : public FileTransferSession {
 protected:
  void SetUp() override {
    FileTransferSession::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before service is used.
    if (HasFatalFailure()) return;
    state_ = std::make_shared<app::AppState>();
    // The state gets the fixture's own service, the one that already knows the running session.
    state_->file_transfer = service;
    dispatcher_.serve(state_);
  }
  Answer invoke(const std::string& name, Json args) { return call(dispatcher_, app_, name, std::move(args)); }
  // Expects success but returns the value in either case, so a failed command shows its error text
  // and the test goes on. A caller that needs a certain shape has to check it.
  Json value(const std::string& name, Json args) {
    auto a = invoke(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  Json failure(const std::string& name, Json args) {
    auto a = invoke(name, std::move(args));
    EXPECT_FALSE(a.ok) << name;
    return a.value;
  }

  // Answers the next request on the host's channel with `response` (its id set to the request's).
  support::Task<void> host_answers_once(rc::FileResponse response) {
    // The lambda captures nothing and takes the channel and the response as parameters, because
    // parameters are kept in the coroutine's frame while captures would be gone with the temporary
    // lambda.
    return support::spawn(
        rt.executor(), [](rc::DataChannelPtr channel, rc::FileResponse response) -> support::Awaitable<void> {
          while (auto event = co_await channel->next_event()) {
            // Events that carry no message and payloads that do not decode as a request are passed
            // over, and the loop waits for the next one.
            if (event->kind != rc::DataChannelEvent::Kind::Message) continue;
            auto request = rc::decode_file_request(
                std::string_view(reinterpret_cast<const char*>(event->payload.data()), event->payload.size()));
            if (!request) continue;
            // std::get throws for another kind of request, so this helper serves listings alone.
            // The id has to be copied because the tests build their responses with an empty one.
            response.request_id = std::get<rc::FileListRequest>(*request).request_id;
            auto sent = co_await channel->send_text(rc::encode_file_response(response).value());
            EXPECT_TRUE(sent.has_value());
            // Ends after a single answer, so another request needs another call of this helper.
            co_return;
          }
        }(host_file, std::move(response)));
  }

  testing::RecordingApp app_;
  std::shared_ptr<app::AppState> state_;
  // Declared last and so destroyed first among these members, while app_ and state_ are still
  // there.
  app::CommandDispatcher dispatcher_;
};

TEST_F(FileCommands, ListDownloadUploadOverTheHostWorker) {
  start_worker();
  write_file(host_path("a.txt"), "hello");
  std::filesystem::create_directories(host_path("sub"));

  // The folder comes first although a.txt sorts before sub by name: folders are listed ahead of
  // files.
  auto listed = value("list_remote_directory", {{"sessionId", "s1"}, {"path", path("host")}});
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "sub");
  EXPECT_EQ(listed[0]["entryType"], "folder");
  EXPECT_EQ(listed[1]["name"], "a.txt");
  EXPECT_EQ(listed[1]["sizeBytes"], 5);
  EXPECT_EQ(listed[1]["path"], host_path("a.txt"));

  // Absent and null both mean the default folder; a given folder is used as it is.
  auto saved = value("download_remote_file", {{"sessionId", "s1"}, {"remotePath", host_path("a.txt")}});
  // The answer is the path the file was saved under, which a caller needs because the name may
  // change.
  EXPECT_EQ(saved, path("downloads/a.txt"));
  saved = value("download_remote_file",
                {{"sessionId", "s1"}, {"remotePath", host_path("a.txt")}, {"localDirectory", nullptr}});
  // The same file once more: the first copy is kept and the new one gets a number before the
  // extension.
  EXPECT_EQ(saved, path("downloads/a (1).txt"));
  EXPECT_EQ(read_file(path("downloads/a (1).txt")), "hello");
  saved = value("download_remote_file",
                {{"sessionId", "s1"}, {"remotePath", host_path("a.txt")}, {"localDirectory", path("mine")}});
  // No number here, since the name is counted within its own folder and this one has no a.txt yet.
  EXPECT_EQ(saved, path("mine/a.txt"));

  const std::string bytes = pattern(200'000);
  write_file(path("local/up.bin"), bytes);
  auto size = value("upload_local_file",
                    {{"sessionId", "s1"}, {"localPath", path("local/up.bin")}, {"remotePath", host_path("up.bin")}});
  // The answer is the number of bytes sent; the content is compared apart, since a right size
  // alone would not show damaged data.
  EXPECT_EQ(size, 200'000);
  EXPECT_EQ(read_file(host_path("up.bin")), bytes);
}

TEST_F(FileCommands, Failures) {
  start_worker();
  std::filesystem::create_directories(path("local/folder"));
  std::filesystem::create_directories(host_path("sub"));
  // The local file really exists, so the cases with the unknown session fail on the session and
  // not on the path.
  write_file(path("local/x"), "x");
  const std::string missing = "文件传输会话不存在，请重新连接远程设备";
  struct Case {
    std::string name;
    Json args;
    Json answer;
  };
  // One path more than the limit of 128. The same file repeated still counts each time.
  std::vector<std::string> many(129, path("local/x"));
  // A refusal by the service and one by the host share the same error code; the last two cases
  // fail while the arguments are read and are answered with a bare string.
  const std::vector<Case> cases = {
      {"list_remote_directory", {{"sessionId", "nope"}, {"path", "/"}}, transfer_failed(missing)},
      {"download_remote_file", {{"sessionId", "nope"}, {"remotePath", "/x"}}, transfer_failed(missing)},
      {"upload_local_file",
       {{"sessionId", "nope"}, {"localPath", path("local/x")}, {"remotePath", "/x"}},
       transfer_failed(missing)},
      {"paste_local_files_to_remote",
       {{"sessionId", "nope"}, {"localPaths", Json::array({path("local/x")})}},
       transfer_failed(missing)},
      {"upload_local_file",
       {{"sessionId", "s1"}, {"localPath", path("local/folder")}, {"remotePath", host_path("f")}},
       transfer_failed("参数无效: 路径不是文件")},
      {"paste_local_files_to_remote",
       {{"sessionId", "s1"}, {"localPaths", Json::array()}},
       transfer_failed("参数无效: 剪贴板中没有文件")},
      {"paste_local_files_to_remote",
       {{"sessionId", "s1"}, {"localPaths", many}},
       transfer_failed("参数无效: 一次最多粘贴 128 个文件")},
      {"download_remote_file",
       {{"sessionId", "s1"}, {"remotePath", host_path("sub")}},
       transfer_failed("远端路径不是文件")},
      // The bridge's own refusals: plain texts, and nothing runs.
      {"paste_local_files_to_remote",
       {{"sessionId", "s1"}, {"localPaths", path("local/x")}},
       "invalid args `localPaths` for command `paste_local_files_to_remote`: invalid type: string, expected a "
       "sequence"},
      {"download_remote_file",
       {{"sessionId", "s1"}, {"remotePath", host_path("x")}, {"localDirectory", 7}},
       "invalid args `localDirectory` for command `download_remote_file`: invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(failure(c.name, c.args), c.answer);
  }
  // The folder may not have been made at all, and is_empty would throw on a missing path, so its
  // absence is checked first.
  EXPECT_TRUE(!std::filesystem::exists(path("downloads")) || std::filesystem::is_empty(path("downloads")))
      << "a failed download saves nothing";
}

TEST_F(FileCommands, RegistrationKeepsOneEntry) {
  // The second round registers the same session again with an empty direction, which is accepted:
  // the argument must be present but may be empty.
  for (const char* direction : {"download", ""}) {
    EXPECT_EQ(value("register_file_transfer_session", {{"sessionId", "s2"}, {"direction", direction}}), nullptr);
  }
  // A registered session without a channel gets its own text, different from that of an unknown
  // session, which shows that s2 was entered.
  EXPECT_EQ(failure("list_remote_directory", {{"sessionId", "s2"}, {"path", "/"}}),
            transfer_failed("文件传输通道尚未就绪，请等待远程连接完成"));

  // Without a direction the bridge refuses and nothing is registered.
  EXPECT_EQ(failure("register_file_transfer_session", {{"sessionId", "s3"}}),
            "invalid args `direction` for command `register_file_transfer_session`: missing required key direction");
  // The text for an unknown session shows that the refused call left no entry behind.
  EXPECT_EQ(failure("list_remote_directory", {{"sessionId", "s3"}, {"path", "/"}}),
            transfer_failed("文件传输会话不存在，请重新连接远程设备"));

  // Registering the running session again keeps its channel.
  EXPECT_EQ(value("register_file_transfer_session", {{"sessionId", "s1"}, {"direction", "download"}}), nullptr);
  // The listing needs the worker to answer it, and it can reach the worker only if the second
  // registration left the old channel in place.
  start_worker();
  EXPECT_TRUE(value("list_remote_directory", {{"sessionId", "s1"}, {"path", path("host")}}).is_array());
}

TEST_F(FileCommands, HostAnswersToAListing) {
  struct Case {
    const char* what;
    rc::FileResponse response;
    Answer answer;
  };
  // A refusal without a text gets a default one, a refusal with a text passes it on unchanged, and
  // a success without entries becomes an empty array and not null.
  const std::vector<Case> cases = {
      {"refused without a text",
       rc::FileResponse{"", false, {}, {}, {}, {}, {}},
       {false, transfer_failed("远端目录读取失败")}},
      {"refused with its text", rc::FileResponse::failure("", "拒绝访问"), {false, transfer_failed("拒绝访问")}},
      {"no entries", rc::FileResponse::success(""), {true, Json::array()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The scripted host must be started before the command, because invoke blocks this thread
    // until the answer is there. No worker is started in this test, so nothing else answers the
    // request.
    auto host = host_answers_once(c.response);
    auto a = invoke("list_remote_directory", {{"sessionId", "s1"}, {"path", "/"}});
    EXPECT_EQ(a.ok, c.answer.ok);
    EXPECT_EQ(a.value, c.answer.value);
    // Waits for the coroutine to end before the next case starts another, so two of them do not
    // read the same channel at once.
    run(host.join());
  }
}

// The paste puts the files on the host's X clipboard (a private Xvfb) and answers the bytes sent.
class FileCommandsPaste : public FileCommands {
 protected:
  void SetUp() override {
    // The X server has to run before anything opens a clipboard on it. Where it cannot be started,
    // the test is skipped and not failed.
    auto started = velmar::testing::PrivateXvfb::start(320, 240);
    if (!started) GTEST_SKIP() << "Xvfb could not be started";
    xvfb_.emplace(std::move(*started));
    FileCommands::SetUp();
    auto c = platform::open_system_clipboard(xvfb_->display(), platform::SystemClipboardOptions{});
    ASSERT_TRUE(c.has_value());
    // Set before the test body calls start_worker, so the clipboard is in place when the worker
    // starts.
    clipboard = *c;
  }
  void TearDown() override {
    FileCommands::TearDown();
    clipboard.reset();  // its helper's connection goes before the server does
  }
  // Empty until SetUp has a running server. As a member it outlasts TearDown, so the server is
  // still up while the clipboard is closed.
  std::optional<velmar::testing::PrivateXvfb> xvfb_;
};

TEST_F(FileCommandsPaste, FilesLandOnTheHostClipboard) {
  start_worker();
  write_file(path("local/a.txt"), "0123456789");
  write_file(path("local/b.txt"), "xyz");
  auto sent = value("paste_local_files_to_remote",
                    {{"sessionId", "s1"}, {"localPaths", Json::array({path("local/a.txt"), path("local/b.txt")})}});
  // The sum over both files, 10 bytes and 3 bytes.
  EXPECT_EQ(sent, 13);
  auto list = velmar::testing::convert_clipboard(xvfb_->display(), "text/uri-list");
  ASSERT_TRUE(list.has_value());
  // The host's copies carry a three-digit number that follows the order of localPaths, 000 for
  // a.txt and 001 for b.txt. Each entry ends with CRLF, the last one too.
  EXPECT_NE(list->find("/000_a.txt\r\nfile://"), std::string::npos) << *list;
  EXPECT_TRUE(list->ends_with("/001_b.txt\r\n")) << *list;
}

// Needs no transfer session, and the dispatcher is given no state: reading the local clipboard has
// to work without either.
TEST(FileCommandsClipboard, ReadsTheFilesAnotherProgramCopied) {
  auto xvfb = velmar::testing::PrivateXvfb::start(320, 240);
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  testing::RecordingApp app;
  app::CommandDispatcher dispatcher;
  struct Case {
    const char* what;
    std::map<std::string, std::string> served;
    Answer answer;
  };
  // The file URIs are percent-decoded, so a%20b.txt becomes a b.txt. Plain text is not taken for a
  // file even if it looks like a path. In the last case byte C3 opens a two-byte UTF-8 character
  // but 28 cannot continue it, so the read fails instead of returning a broken path.
  const std::vector<Case> cases = {
      {"a file list",
       {{"text/uri-list", "file:///home/u/a%20b.txt\r\nfile:///home/u/dir\r\n"}},
       {true, Json::array({"/home/u/a b.txt", "/home/u/dir"})}},
      {"text only", {{"UTF8_STRING", "/not/a/list"}}, {true, Json::array()}},
      {"a path that is not UTF-8",
       {{"text/uri-list", "file:///x%C3%28\r\n"}},
       {false, Json{{"code", "CLIPBOARD_READ_FAILED"}, {"message", "读取系统剪贴板失败: 剪贴板文件路径编码无效"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new owner for every case, gone at the end of the round, so the formats of one case are not
    // offered in the next.
    velmar::testing::XSelectionOwner owner(xvfb->display(), c.served);
    // Checked before the command runs, since without ownership it would read whatever the
    // clipboard held otherwise.
    ASSERT_TRUE(owner.owns());
    auto a = call(dispatcher, app, "read_clipboard_file_paths", Json::object());
    EXPECT_EQ(a.ok, c.answer.ok);
    EXPECT_EQ(a.value, c.answer.value);
  }
}

}  // namespace
}  // namespace velmar::commands
