// File lists on the X CLIPBOARD: the URI list forms, our reader against other clients and
// our writer read by a plain client, on private Xvfb servers.
#include <gtest/gtest.h>

#include "platform/file_uri_list.hpp"
#include "platform/system_clipboard.hpp"
#include "testing/x_selection_owner.hpp"
#include "testing/xvfb.hpp"

namespace velmar::platform {
namespace {

TEST(FileUriList, WritesAndReadsLocalFileUris) {
  const std::vector<std::string> paths = {"/tmp/a b.txt", "/t/文件#1%.bin"};
  // Paths are escaped byte by byte: the space becomes %20, each Chinese character three escapes,
  // '#' %23 and '%' %25, while slashes stay. This form ends every line with CRLF; the next starts
  // with a "copy" line and puts a bare newline between entries, with none at the end.
  EXPECT_EQ(file_uri_list(paths), "file:///tmp/a%20b.txt\r\nfile:///t/%E6%96%87%E4%BB%B6%231%25.bin\r\n");
  EXPECT_EQ(gnome_copied_files(paths), "copy\nfile:///tmp/a%20b.txt\nfile:///t/%E6%96%87%E4%BB%B6%231%25.bin");
  EXPECT_EQ(parse_file_uri_list(file_uri_list(paths), false).value(), paths);
  // The flag tells the parser to expect the leading action line.
  EXPECT_EQ(parse_file_uri_list(gnome_copied_files(paths), true).value(), paths);

  // Only the first file URI and the last survive. Skipped without an error are the comment, the
  // blank line, another scheme, another host, a cut-off escape, an encoded NUL and a path of 32769
  // bytes. Both line endings are accepted.
  const std::string mixed =
      "# a comment\r\nfile://localhost/a\r\n\r\nhttp://x/y\r\nfile://other/b\r\nfile:///c%2\r\nfile:///d%00e\n"
      "file:///" +
      std::string(32768, 'p') + "\nfile:///e\n";
  EXPECT_EQ(parse_file_uri_list(mixed, false).value(), (std::vector<std::string>{"/a", "/e"}));
  std::string many;
  for (int i = 0; i < 129; ++i) many += "file:///f" + std::to_string(i) + "\r\n";
  // 129 files give an empty list, not an error and not a shortened list.
  EXPECT_TRUE(parse_file_uri_list(many, false).value().empty());
  // Unlike the skipped lines above, a path that decodes to invalid UTF-8 fails the whole list.
  EXPECT_EQ(parse_file_uri_list("file:///bad%FF\r\n", false).error(), "剪贴板文件路径编码无效");
}

class FileListOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = velmar::testing::PrivateXvfb::start(320, 240);
    // A skip in SetUp keeps the test body from running, so the bodies may dereference xvfb_
    // without a check.
    if (!started) GTEST_SKIP() << "Xvfb could not be started";
    xvfb_.emplace(std::move(*started));
  }
  std::shared_ptr<SystemClipboard> client() {
    auto c = open_system_clipboard(xvfb_->display(), SystemClipboardOptions{});
    // ASSERT macros work only in functions returning void, so a failed open is thrown and fails
    // the test.
    if (!c) throw std::runtime_error(display_message(c.error()));
    return *c;
  }
  std::expected<std::vector<std::string>, SystemClipboardError> paths(const std::shared_ptr<SystemClipboard>& c) {
    return rt_.block_on(c->read_file_paths());
  }
  support::Runtime rt_{2};
  std::optional<velmar::testing::PrivateXvfb> xvfb_;
};

TEST_F(FileListOnXvfb, AWrittenListIsServedInBothFormsUntilAnotherOwnerTakesIt) {
  // An X selection is served by its owner on request, so this client has to stay alive while
  // others read the list.
  auto ours = client();
  const std::vector<std::string> list = {"/tmp/x/000_a.txt", "/tmp/x/001_b c"};
  ASSERT_TRUE(rt_.block_on(ours->write_file_list(list)).has_value());
  EXPECT_EQ(velmar::testing::convert_clipboard(xvfb_->display(), "text/uri-list"),
            "file:///tmp/x/000_a.txt\r\nfile:///tmp/x/001_b%20c\r\n");
  EXPECT_EQ(velmar::testing::convert_clipboard(xvfb_->display(), "x-special/gnome-copied-files"),
            "copy\nfile:///tmp/x/000_a.txt\nfile:///tmp/x/001_b%20c");
  EXPECT_EQ(paths(client()).value(), list);  // another client of ours reads it through the server
  // An empty list and an empty path are refused with different reasons after the same prefix.
  EXPECT_EQ(display_message(rt_.block_on(ours->write_file_list({})).error()), "写入系统剪贴板失败: 剪贴板文件数量无效");
  EXPECT_EQ(display_message(rt_.block_on(ours->write_file_list({""})).error()),
            "写入系统剪贴板失败: 剪贴板文件路径无效");
  {
    // Taking the selection replaces all the old forms at once. The new owner offers only text, so
    // asking for the URI list now yields nothing.
    velmar::testing::XSelectionOwner other(xvfb_->display(), {{"UTF8_STRING", "text"}});
    ASSERT_TRUE(other.owns());
    EXPECT_FALSE(velmar::testing::convert_clipboard(xvfb_->display(), "text/uri-list").has_value());
  }
}

TEST_F(FileListOnXvfb, TheReaderTakesAnotherProgramsFilesAndNothingElse) {
  auto reader = client();
  // With no owner the result is an empty list, not an error.
  EXPECT_TRUE(paths(reader).value().empty());  // no owner
  {
    velmar::testing::XSelectionOwner manager(xvfb_->display(),
                                             {{"text/uri-list", "file:///home/u/a.txt\r\nfile:///home/u/dir\r\n"}});
    ASSERT_TRUE(manager.owns());
    EXPECT_EQ(paths(reader).value(), (std::vector<std::string>{"/home/u/a.txt", "/home/u/dir"}));
  }
  {
    // The action line is dropped: files marked "cut" are read just like copied ones.
    velmar::testing::XSelectionOwner gnome(xvfb_->display(), {{"x-special/gnome-copied-files", "cut\nfile:///g/one"}});
    EXPECT_EQ(paths(reader).value(), (std::vector<std::string>{"/g/one"}));
  }
  {
    // Text that looks like a path is not taken for a file, since no file form is offered.
    velmar::testing::XSelectionOwner text(xvfb_->display(), {{"UTF8_STRING", "/not/a/file/list"}});
    EXPECT_TRUE(paths(reader).value().empty());
  }
  {
    std::string many;
    for (int i = 0; i < 129; ++i) many += "file:///f" + std::to_string(i) + "\r\n";
    velmar::testing::XSelectionOwner lots(xvfb_->display(), {{"text/uri-list", many}});
    EXPECT_TRUE(paths(reader).value().empty());
  }
  {
    // 0xC3 starts a two-byte UTF-8 sequence and 0x28 can't continue it, so the read fails with the
    // parser's reason after the clipboard's prefix.
    velmar::testing::XSelectionOwner bad(xvfb_->display(), {{"text/uri-list", "file:///x%C3%28\r\n"}});
    EXPECT_EQ(display_message(paths(reader).error()), "读取系统剪贴板失败: 剪贴板文件路径编码无效");
  }
  // The reader now owns the selection itself.
  ASSERT_TRUE(rt_.block_on(reader->write_text("plain")).has_value());
  EXPECT_TRUE(paths(reader).value().empty());  // our own text is no file list either
}

}  // namespace
}  // namespace velmar::platform
