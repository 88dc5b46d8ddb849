/*
 * Runs the staging of pasted files against a real directory tree: prepare makes an empty folder
 * named after the request id and returns one numbered path per file, and commit takes only
 * existing regular files below the staging root. The fixture points the cache variable into a
 * temporary directory, so each test has a tree of its own. The tests themselves create the files
 * that belong between the two calls. Refusals come back as message texts, which are compared
 * whole.
 */
#include "services/file_transfer/clipboard_staging.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/environment.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services::file_transfer {
namespace {

namespace fs = std::filesystem;
namespace rc = remote_control;

// The members build on each other in declaration order: env and root need dir, and folders needs
// env.
class Staging : public ::testing::Test {
 protected:
  support::Runtime rt{2};
  velmar::testing::TempDir dir;
  support::MapEnvironment env{{"HOME", (dir.path() / "home").string()},
                              {"XDG_CACHE_HOME", (dir.path() / "cache").string()}};
  platform::Folders folders{env};
  const std::string root = (dir.path() / "cache/com.lunder.velmar/tmp/Corvane/clipboard").string();

  rc::FileResponse prepare(std::string id, std::vector<rc::FileClipboardItem> files) {
    return rt.block_on(prepare_clipboard_staging(rc::FileClipboardPrepareRequest{std::move(id), std::move(files)},
                                                 folders, rt.blocking_pool()));
  }
  // Passes nullptr as the last argument, so a commit that gets through all path checks still ends
  // with the text that the platform has no system clipboard; the tests take that text as the mark
  // of success.
  std::string commit_text(std::vector<std::string> paths) {
    rc::FileClipboardCommitRequest request{"c", std::move(paths)};
    auto r = rt.block_on(commit_clipboard_files(std::move(request), folders, nullptr));
    return r.message.value_or("<ok>");
  }
  static void touch(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
  }
};

TEST_F(Staging, PrepareMakesOneFreshFolderPerPaste) {
  // Slashes and dots are dropped, so an id cannot add path parts, and the result is cut to 64
  // characters.
  EXPECT_EQ(staging_folder_name("abc/../x"), "abcx");
  EXPECT_EQ(staging_folder_name("clipboard-prepare-1734187654123456700"), "clipboard-prepare-1734187654123456700");
  EXPECT_EQ(staging_folder_name(std::string(70, 'a') + "b"), std::string(64, 'a'));

  auto r = prepare("abc/../x", {{"a.txt", 3}, {"a.txt", 5}});
  ASSERT_TRUE(r.ok) << r.message.value_or("");
  EXPECT_EQ(r.data, "[\"" + root + "/abcx/000_a.txt\",\"" + root + "/abcx/001_a.txt\"]");
  // Counts the paths, not the 3 + 5 bytes announced.
  EXPECT_EQ(r.data_size, 2u);
  EXPECT_TRUE(fs::is_directory(root + "/abcx"));
  EXPECT_EQ(fs::status(root + "/abcx").permissions() & fs::perms::all, fs::perms::owner_all);

  // Preparing the same id again empties the folder; a link inside is removed, not followed.
  touch(dir / "outside/keep");
  touch(root + "/abcx/000_a.txt");
  fs::create_directory_symlink(dir / "outside", root + "/abcx/link");
  // "abcx" and the earlier "abc/../x" reduce to the same folder name, which is why this call meets
  // the old content.
  auto again = prepare("abcx", {});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.data, "[]");
  EXPECT_EQ(again.data_size, 0u);
  EXPECT_TRUE(fs::is_empty(root + "/abcx"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));

  // The limit is inclusive: 4294967296 bytes (4 GiB) pass, and PrepareRefusals has one byte more
  // refused.
  auto big = prepare("p2", {{"limit", 4294967296ull}});
  EXPECT_TRUE(big.ok);
}

TEST_F(Staging, PrepareRefusals) {
  struct Case {
    std::string id;
    std::vector<rc::FileClipboardItem> files;
    std::string text;
  };
  // In the p1 row a valid first file does not save the request: one bad name refuses it whole.
  const Case cases[] = {
      {"剪贴板", {}, "剪贴板请求标识无效"},
      {"p1", {{"ok", 1}, {"..", 1}}, "剪贴板文件名无效"},
      {"p2", {{".", 1}}, "剪贴板文件名无效"},
      {"p3", {{"", 1}}, "剪贴板文件名无效"},
      {"p4", {{"a/b", 1}}, "剪贴板文件名无效"},
      {"p5", {{"a\\b", 1}}, "剪贴板文件名无效"},
      {"p6", {{std::string(256, 'n'), 1}}, "剪贴板文件名无效"},
      {"p7", {{"big", 4294967297ull}}, "剪贴板文件超过大小限制"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.id, c.files);
    EXPECT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.message, c.text) << c.id;
    EXPECT_EQ(r.data, std::nullopt);
  }
  EXPECT_TRUE(fs::is_empty(root + "/p1"));  // the new folder stays, empty
}

TEST_F(Staging, NothingIsReachedThroughALink) {
  // A link planted at the staging root.
  fs::create_directories(dir / "cache/com.lunder.velmar/tmp/Corvane");
  // Sets mode 0700 so the permission check passes and the link alone can cause the refusal.
  fs::permissions(dir / "cache/com.lunder.velmar/tmp", fs::perms::owner_all);
  fs::create_directories(dir / "elsewhere/p1");
  touch(dir / "elsewhere/p1/precious");
  fs::create_directory_symlink(dir / "elsewhere", root);
  auto r = prepare("p1", {{"a", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "创建剪贴板临时目录失败: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(dir / "elsewhere/p1/precious"));
  EXPECT_EQ(commit_text({root + "/p1/precious"}), "剪贴板临时文件不存在");

  // A temporary folder that others may enter is not used at all.
  fs::remove(root);
  // Mode 0750: read and enter for the group are enough for a refusal, even without write.
  fs::permissions(dir / "cache/com.lunder.velmar/tmp",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto open = prepare("p1", {{"a", 1}});
  EXPECT_EQ(open.message, "创建剪贴板临时目录失败: 临时目录权限不安全 " +
                              (dir / "cache/com.lunder.velmar/tmp").string() +
                              ": Operation not permitted (os error 1)");
}

TEST_F(Staging, CommitTakesStagedRegularFilesOnly) {
  ASSERT_TRUE(prepare("p1", {{"a", 1}}).ok);
  touch(root + "/p1/000_a");
  touch(root + "/p2/000_b");  // another paste's folder
  touch(root + "/p1/001_c.corvane.part");
  touch(dir / "cache/com.lunder.velmar/tmp/Corvane/loose");
  fs::create_symlink(root + "/p1/000_a", root + "/p1/002_link");
  // Repeats a valid path, so only the count can be the reason.
  std::vector<std::string> many(129, root + "/p1/000_a");
  // "//" and "/./" are tolerated, but ".." is refused even where it leads back to a staged file.
  // 001_c exists only under its .corvane.part name, and 002_link is refused although its target is
  // staged.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "剪贴板文件数量无效"},
      {many, "剪贴板文件数量无效"},
      {{root + "/p1/000_a", root + "/p2/000_b"}, "当前平台不支持系统剪贴板"},  // every check passed
      {{root + "//p1/./000_a"}, "当前平台不支持系统剪贴板"},
      {{(dir / "cache/com.lunder.velmar/tmp/Corvane/loose").string()}, "剪贴板临时文件路径无效"},
      {{root + "/p1/../p1/000_a"}, "剪贴板临时文件路径无效"},
      {{root}, "剪贴板临时文件路径无效"},
      {{"relative/p1/000_a"}, "剪贴板临时文件路径无效"},
      {{root + "/p1/001_c"}, "剪贴板临时文件不存在"},
      {{root + "/p1/002_link"}, "剪贴板临时文件不存在"},
      {{root + "/p1"}, "剪贴板临时文件不存在"},
  };
  for (const auto& [paths, text] : cases) EXPECT_EQ(commit_text(paths), text) << (paths.empty() ? "" : paths[0]);
}

}  // namespace
}  // namespace velmar::services::file_transfer
