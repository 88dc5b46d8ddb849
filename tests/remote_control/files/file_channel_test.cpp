// Byte streams over the real `remote-file` channels of a loopback pair.
#include "remote_control/files/file_channel.hpp"

#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "remote_control/files/file_message.hpp"
#include "testing/eventually.hpp"
#include "testing/file_channel_pair.hpp"

namespace velmar::remote_control {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using velmar::testing::eventually;
namespace fs = std::filesystem;
using support::Awaitable;
using K = FileChannelError::Kind;

class FileStreams : public FileChannelPair {
 protected:
  std::expected<std::uint64_t, FileChannelError> send(const std::string& file, std::uint64_t offset,
                                                      std::size_t chunk = kFileChunkBytes) {
    return run(stream_file_to_channel(controller_file, file, offset, chunk, rt.blocking_pool()));
  }
  // The sizes of the binary messages that reach the host until the marker text.
  std::vector<std::size_t> arrived_until_marker() {
    run(must_ok(controller_file->send_text("marker")));
    std::vector<std::size_t> sizes;
    for (;;) {
      auto m = run(next_message(host_file));
      if (m.is_text) return sizes;
      sizes.push_back(m.payload.size());
    }
  }
  std::expected<std::uint64_t, FileChannelError> receive(const std::string& temp, std::uint64_t offset,
                                                         std::optional<std::uint64_t> total) {
    return run(receive_file_to_temp(host_file, temp, offset, total, rt.blocking_pool()));
  }
  void send_bytes(std::string_view bytes) { run(must_ok(controller_file->send_binary(bytes_of(bytes)))); }
  void send_text(std::string_view text) { run(must_ok(controller_file->send_text(std::string(text)))); }
};

TEST_F(FileStreams, SendCutsTheFileIntoChunksFromTheOffset) {
  write_file(path("big"), pattern(150000));
  write_file(path("ten"), pattern(10));
  write_file(path("empty"), "");
  struct Case {
    std::string file;
    std::uint64_t offset;
    std::size_t chunk;
    std::uint64_t sent;
    std::vector<std::size_t> messages;
  };
  const Case cases[] = {
      {"big", 0, kFileChunkBytes, 150000, {65536, 65536, 18928}},
      {"big", 100000, kFileChunkBytes, 50000, {50000}},
      {"ten", 10, kFileChunkBytes, 0, {}},
      {"empty", 0, kFileChunkBytes, 0, {}},
      {"ten", 7, 0, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto r = send(path(c.file), c.offset, c.chunk);
    ASSERT_TRUE(r.has_value()) << c.file << " " << display_message(r.error());
    EXPECT_EQ(*r, c.sent) << c.file;
    EXPECT_EQ(arrived_until_marker(), c.messages) << c.file << " from " << c.offset;
  }
  auto beyond = send(path("ten"), 11);
  EXPECT_EQ(beyond.error(), FileChannelError::incomplete(10, 11));
  EXPECT_EQ(display_message(beyond.error()), "文件传输不完整，预期 10 字节，实际收到 11 字节");
  EXPECT_TRUE(arrived_until_marker().empty());
}

TEST_F(FileStreams, SendTakesRegularFilesOnly) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  const std::pair<std::string, std::string> cases[] = {
      {path("fifo"), "文件 DataChannel 读取失败: 路径不是文件"},  // opened without waiting for a writer
      {path("folder"), "文件 DataChannel 读取失败: 路径不是文件"},
      {path("missing"), "文件 DataChannel 读取失败: No such file or directory (os error 2)"},
      {path("ten") + std::string(1, '\0') + "x", "文件 DataChannel 读取失败: Invalid argument (os error 22)"},
  };
  write_file(path("ten"), pattern(10));
  for (const auto& [file, text] : cases) {
    auto r = send(file, 0);
    ASSERT_FALSE(r.has_value()) << file;
    EXPECT_EQ(display_message(r.error()), text);
  }
  EXPECT_TRUE(arrived_until_marker().empty());
}

TEST_F(FileStreams, ReceiveStartsAtTheResumeOffset) {
  // The total already there: nothing is waited for; missing folders and the file are made.
  const std::string fresh = path("a/b/t.part");
  EXPECT_EQ(receive(fresh, 10, 10).value(), 10u);
  EXPECT_EQ(fs::file_size(fresh), 10u);

  // An offset past the total leaves the file as it was.
  write_file(path("t2"), "abc");
  EXPECT_EQ(receive(path("t2"), 12, 10).error(), FileChannelError::incomplete(10, 12));
  EXPECT_EQ(read_file(path("t2")), "abc");

  // Bytes past the offset from an earlier attempt are cut before the first write; stray texts
  // (an answer, a request) are dropped on the way.
  const std::string old = pattern(20);
  write_file(path("t3"), old);
  send_text(encode_file_response(FileResponse::failure("x", "no")).value());
  send_text(R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"/"})");
  send_bytes("XY");
  EXPECT_EQ(receive(path("t3"), 8, 10).value(), 10u);
  EXPECT_EQ(read_file(path("t3")), old.substr(0, 8) + "XY");

  // More than the total: the message is written, then refused.
  send_bytes("123456");
  send_bytes("789abc");
  EXPECT_EQ(receive(path("t4"), 0, 10).error(), FileChannelError::incomplete(10, 12));
  EXPECT_EQ(fs::file_size(path("t4")), 12u);
}

TEST_F(FileStreams, ReceiveRefusesTotalsAndLinksItCannotTake) {
  // An announced total past 4 GiB, in the call or in a text on the way, is refused.
  EXPECT_EQ(receive(path("huge"), 0, kMaxFileStreamBytes + 1).error(), FileChannelError::data_too_large(4294967297));
  EXPECT_FALSE(fs::exists(path("huge")));
  FileResponse announced = FileResponse::success("d");
  announced.data_size = kMaxFileStreamBytes + 1;
  send_text(encode_file_response(announced).value());
  EXPECT_EQ(display_message(receive(path("t"), 0, 10).error()), "文件下载数据过大: 4294967297");

  // A link at the temporary path is never written through.
  write_file(path("victim"), "keep");
  fs::create_symlink(path("victim"), path("link.part"));
  auto r = receive(path("link.part"), 0, 4);
  EXPECT_EQ(display_message(r.error()),
            "文件 DataChannel 读取失败: 创建文件失败: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(path("victim")), "keep");

  // A FIFO there is refused at once, whether or not something reads it.
  ASSERT_EQ(::mkfifo(path("fifo.part").c_str(), 0600), 0);
  EXPECT_EQ(display_message(receive(path("fifo.part"), 0, 4).error()),
            "文件 DataChannel 读取失败: 创建文件失败: No such device or address (os error 6)");
  const int reader = ::open(path("fifo.part").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(display_message(receive(path("fifo.part"), 0, 4).error()),
            "文件 DataChannel 读取失败: 创建文件失败: Invalid argument (os error 22)");
  ::close(reader);
}

TEST_F(FileStreams, ReceiveEndsWithTheChannel) {
  auto task = support::spawn(rt.executor(), receive_file_to_temp(host_file, path("t"), 0, 10, rt.blocking_pool()));
  send_bytes("abcd");
  // Closed once the bytes are in the file: a close right after a send may reset the stream
  // before the message is delivered.
  eventually([&] { return fs::exists(path("t")) && fs::file_size(path("t")) == 4; }, 10s);
  controller_file->close();
  EXPECT_EQ(run(task.join()).value().error(), FileChannelError::incomplete(10, 4));
  EXPECT_EQ(read_file(path("t")), "abcd");
}

TEST_F(FileStreams, ReceiveWithoutTotalEndsWithTheChannel) {
  write_file(path("t"), "01");
  auto task =
      support::spawn(rt.executor(), receive_file_to_temp(host_file, path("t"), 2, std::nullopt, rt.blocking_pool()));
  send_bytes("abcde");
  eventually([&] { return fs::file_size(path("t")) == 7; }, 10s);
  controller_file->close();
  EXPECT_EQ(run(task.join()).value().value(), 7u);
  EXPECT_EQ(read_file(path("t")), "01abcde");
}

TEST_F(FileStreams, EachWaitForDataIsLimitedToThirtySeconds) {
  support::VirtualTime vt;
  auto task =
      support::spawn(rt.executor(), receive_file_to_temp(host_file, path("t"), 0, std::nullopt, rt.blocking_pool()));
  vt.advance(std::chrono::seconds(20));
  send_bytes("x");
  eventually([&] { return fs::exists(path("t")) && fs::file_size(path("t")) == 1; }, 10s);
  ASSERT_EQ(fs::file_size(path("t")), 1u);
  vt.advance(std::chrono::seconds(20));  // 40 s since the start, 20 s since the message
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(task.finished());
  for (int i = 0; i < 200 && !task.finished(); ++i) {
    vt.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto r = run(task.join()).value();
  EXPECT_EQ(display_message(r.error()), "文件 DataChannel 读取失败: 等待文件数据超时");
}

TEST(TemporaryFileClaim, OnePathOneWriter) {
  auto first = TemporaryFileClaim::claim("/x/a.corvane.part");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(TemporaryFileClaim::claim("/x/a.corvane.part").has_value());
  EXPECT_TRUE(temporary_file_in_use("/x/a.corvane.part"));
  first.reset();
  EXPECT_TRUE(TemporaryFileClaim::claim("/x/a.corvane.part").has_value());
}

}  // namespace
}  // namespace velmar::remote_control
