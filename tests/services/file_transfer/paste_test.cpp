// Pasting local files onto the host's clipboard: the controller's paste against the real host
// worker with the X clipboard of a private Xvfb, and against a scripted host for the answers a
// real worker never gives.
#include <gtest/gtest.h>

#include "testing/file_transfer_fixture.hpp"
#include "testing/x_selection_owner.hpp"
#include "testing/xvfb.hpp"

namespace velmar::services::file_transfer {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace rc = remote_control;

// Each test gets an X server of its own, so neither the desktop's clipboard nor another test's can
// change what is read back.
class Paste : public FileTransferSession {
 protected:
  void SetUp() override {
    auto started = velmar::testing::PrivateXvfb::start(320, 240);
    // The skip returns from here, so the base SetUp does not run, yet GoogleTest still calls
    // TearDown, then with no clipboard opened.
    if (!started) GTEST_SKIP() << "Xvfb could not be started";
    xvfb_.emplace(std::move(*started));
    FileTransferSession::SetUp();
    auto c = platform::open_system_clipboard(xvfb_->display(), platform::SystemClipboardOptions{});
    ASSERT_TRUE(c.has_value());
    clipboard = *c;
  }
  void TearDown() override {
    FileTransferSession::TearDown();
    clipboard.reset();  // its helper's connection goes before the server does
  }
  std::expected<std::uint64_t, database::AppError> paste(std::vector<std::string> paths,
                                                         std::string session = std::string(kSession)) {
    return run(paste_files_to_remote_clipboard(service, std::move(session), std::move(paths)));
  }
  // Destroyed before the inherited clipboard, as derived members go first; hence the explicit
  // reset in TearDown.
  std::optional<velmar::testing::PrivateXvfb> xvfb_;
};

TEST_F(Paste, TwoFilesAreStagedAndPutOnTheHostClipboard) {
  start_worker();
  write_file(path("local/a.txt"), "0123456789");
  write_file(path("local/empty"), "");
  auto r = paste({path("local/a.txt"), path("local/empty")});
  ASSERT_TRUE(r.has_value()) << error_text(r);
  // The result is the total of bytes pasted: 10 from a.txt and 0 from the empty file.
  EXPECT_EQ(*r, 10u);
  std::vector<fs::path> folders(fs::directory_iterator(staging_root()), fs::directory_iterator{});
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = folders[0].string();
  EXPECT_TRUE(folders[0].filename().string().starts_with("clipboard-prepare-"));
  // The staged name is the file's place in the request, from 000, then its own name, so the order
  // given is kept.
  EXPECT_EQ(read_file(folder + "/000_a.txt"), "0123456789");
  EXPECT_EQ(fs::file_size(folder + "/001_empty"), 0u);
  // The list names the staged copies in request order, and each URI ends in CRLF, the last one
  // too.
  EXPECT_EQ(velmar::testing::convert_clipboard(xvfb_->display(), "text/uri-list"),
            "file://" + folder + "/000_a.txt\r\nfile://" + folder + "/001_empty\r\n");
}

TEST_F(Paste, RefusalsBeforeAnythingIsSent) {
  start_worker();
  write_file(path("local/a.txt"), "a");
  fs::create_directories(path("local/folder"));
  // The list of 129 repeats one good file, so only the count, one over the limit, can refuse it.
  // In the third case a good file comes first: one bad path refuses the whole paste.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "参数无效: 剪贴板中没有文件"},
      {std::vector<std::string>(129, path("local/a.txt")), "参数无效: 一次最多粘贴 128 个文件"},
      {{path("local/a.txt"), path("local/folder")}, "参数无效: 路径不是文件: " + path("local/folder")},
      {{path("local/missing")}, "读取本地文件失败: No such file or directory (os error 2)"},
  };
  for (const auto& [paths, text] : cases) EXPECT_EQ(error_text(paste(paths)), text);
  // The count comes first, even for a session nobody knows.
  EXPECT_EQ(error_text(paste({}, "unknown")), "参数无效: 剪贴板中没有文件");
  EXPECT_EQ(error_text(paste({path("local/a.txt")}, "unknown")), "文件传输会话不存在，请重新连接远程设备");
  EXPECT_FALSE(fs::exists(path("cache")));
}

TEST_F(Paste, WithoutClipboardWriteTheHostClipboardStaysAsItWas) {
  grant->set(grant_of({domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse}));
  start_worker();
  // An X selection has one owner at a time, so reading "theirs" at the end shows that the refused
  // paste never took it over. This owner must live until that read.
  velmar::testing::XSelectionOwner other(xvfb_->display(), {{"UTF8_STRING", "theirs"}});
  ASSERT_TRUE(other.owns());
  write_file(path("local/a.txt"), "a");
  EXPECT_EQ(error_text(paste({path("local/a.txt")})), "当前会话不允许剪贴板能力: ClipboardWrite");
  EXPECT_EQ(velmar::testing::convert_clipboard(xvfb_->display(), "UTF8_STRING"), "theirs");
}

// The host here is the test itself, answering the prepare request as a faulty host would.
TEST_F(Paste, APrepareAnswerThatDoesNotFitEndsThePaste) {
  write_file(path("local/a.txt"), "a");
  write_file(path("local/b.txt"), "b");
  // Each text is compared as a prefix, since a parse failure goes on with the parser's own words.
  // The answers are zero paths for two files, broken JSON, numbers for paths, and no data at all.
  const std::pair<std::optional<std::string>, std::string> answers[] = {
      {"[]", "远端返回的剪贴板文件数量不一致"},
      {"not json", "解析远端剪贴板路径失败: "},
      {"[1,2]", "解析远端剪贴板路径失败: invalid type: integer, expected a string"},
      {std::nullopt, "远端剪贴板准备响应无效"},
  };
  for (const auto& [data, text] : answers) {
    // Spawned rather than run: the paste waits for an answer that this same test must send. All
    // rounds share one session, so a failed paste must leave it usable for the next.
    auto pasting = support::spawn(
        rt.executor(),
        paste_files_to_remote_clipboard(service, std::string(kSession), {path("local/a.txt"), path("local/b.txt")}));
    auto sent = run(next_message(host_file));
    auto request = rc::decode_file_request(std::string(sent.payload.begin(), sent.payload.end()));
    ASSERT_TRUE(request.has_value());
    auto* prepare = std::get_if<rc::FileClipboardPrepareRequest>(&*request);
    ASSERT_NE(prepare, nullptr);
    // The host is told the bare file name and the size in bytes, not the local folder.
    EXPECT_EQ(prepare->files, (std::vector<rc::FileClipboardItem>{{"a.txt", 1}, {"b.txt", 1}}));
    // Success under the request's own id, so that only the data is left to be refused.
    rc::FileResponse answer = rc::FileResponse::success(prepare->request_id);
    answer.data = data;
    run(must_ok(host_file->send_text(rc::encode_file_response(answer).value())));
    // The value() unwraps the joined task; the paste's own error is still inside r.
    auto r = run(pasting.join()).value();
    EXPECT_TRUE(error_text(r).starts_with(text)) << error_text(r);
  }
}

}  // namespace
}  // namespace velmar::services::file_transfer
