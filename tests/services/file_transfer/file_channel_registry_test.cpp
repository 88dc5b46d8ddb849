/*
 * Covers the registry that lends a session's file channel to one operation at a time, and the wait
 * for one file answer on such a channel. A session is registered, gets a channel attached and can
 * then be looked up; the lease from a lookup holds back further lookups of that session until it
 * is dropped. For the wait, the host end of the channel pair sends messages and
 * file_request_round_trip reads at the controller end until the matching answer, a close or the
 * time limit.
 */
#include "services/file_transfer/file_channel_registry.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "testing/file_channel_pair.hpp"

namespace velmar::services::file_transfer {
namespace {

using namespace remote_control::testing;
namespace rc = remote_control;

class FileRegistry : public FileChannelPair {
 protected:
  FileTransferSessionRegistry registry;

  // The lease of a lookup, held by the test.
  std::optional<FileChannelLease> hold(std::string id) {
    // Moves the lease out of the coroutine, so the session stays busy until the caller drops it; a
    // failed lookup becomes nullopt and its text is lost.
    return run(
        [](FileTransferSessionRegistry& r, std::string id) -> support::Awaitable<std::optional<FileChannelLease>> {
          auto lease = co_await r.find_file_transfer_session(std::move(id));
          if (!lease) co_return std::nullopt;
          co_return std::move(*lease);
        }(registry, std::move(id)));
  }
  // Blocks the test's thread, so it must not be called while the test holds a lease of the same
  // session: nothing could then release it.
  std::string lookup_text(std::string id) { return run(lookup_later(std::move(id)).join()).value(); }
  // A lookup in a task of its own: its text, once it got (and let go of) the channel.
  support::Task<std::string> lookup_later(std::string id) {
    return support::spawn(rt.executor(),
                          [](FileTransferSessionRegistry& r, std::string id) -> support::Awaitable<std::string> {
                            auto lease = co_await r.find_file_transfer_session(std::move(id));
                            co_return lease ? std::string("<found>") : display_message(lease.error());
                          }(registry, std::move(id)));
  }
  void host_says(const std::string& text) { run(must_ok(host_file->send_text(text))); }
  std::string answer_of(const std::string& id) {
    return rc::encode_file_response(rc::FileResponse::success(id)).value();
  }
};

TEST_F(FileRegistry, LookupsNameWhatIsMissing) {
  EXPECT_EQ(lookup_text("s1"), "文件传输会话不存在，请重新连接远程设备");
  run(registry.register_file_channel("s1"));
  run(registry.register_file_channel("s1"));
  EXPECT_EQ(lookup_text("s1"), "文件传输通道尚未就绪，请等待远程连接完成");
  EXPECT_EQ(display_message(run(registry.attach_file_channel("other", controller_file, "host-a")).error()),
            "未找到文件传输会话: other");
  ASSERT_TRUE(run(registry.attach_file_channel("s1", controller_file, "host-a")).has_value());
  ASSERT_TRUE(run(registry.attach_file_channel("s1", controller_file, "host-a")).has_value());
  // A later attach succeeds but replaces neither channel nor host, as the lease below shows.
  ASSERT_TRUE(run(registry.attach_file_channel("s1", host_file, "host-b")).has_value());
  {
    auto lease = hold("s1");
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->channel(), controller_file);  // the first attached
    EXPECT_EQ(lease->host_device_id(), "host-a");  // and its host
  }
  EXPECT_EQ(lookup_text("S1"), "文件传输会话不存在，请重新连接远程设备");  // ids are case-sensitive
  run(registry.remove_file_channel("s1"));
  EXPECT_EQ(lookup_text("s1"), "文件传输会话不存在，请重新连接远程设备");
}

TEST_F(FileRegistry, OneOperationOfASessionAtATime) {
  ASSERT_TRUE(run(attach_session_file_channel(registry, "s1", controller_file, "host-a")).has_value());
  std::optional<FileChannelLease> first = hold("s1");
  ASSERT_TRUE(first.has_value());
  auto second = lookup_later("s1");
  // Attaches the same channel under a second id: the waiting goes by session, not by channel.
  auto other = run(attach_session_file_channel(registry, "s2", controller_file, "host-b"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(lookup_text("s2"), "<found>");  // other sessions do not wait
  // Gives a lookup that ignores the lease time to finish; a slow machine cannot make the next
  // check fail falsely.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second.finished());
  first.reset();
  EXPECT_EQ(run(second.join()).value(), "<found>");
  // A session that ends while an operation waits: the waiting lookup finds nothing.
  std::optional<FileChannelLease> held = hold("s2");
  auto waiting = lookup_later("s2");
  // The removal returns although the lease is still held. Whether the waiting lookup started
  // before or after it, the resulting text is the same.
  run(registry.remove_file_channel("s2"));
  held.reset();
  EXPECT_EQ(run(waiting.join()).value(), "文件传输会话不存在，请重新连接远程设备");
}

TEST_F(FileRegistry, TheWaitSkipsEverythingButItsAnswer) {
  run(must_ok(host_file->send_binary(bytes_of("bytes"))));
  host_says("not json");
  host_says(answer_of("other"));
  // Has the right id but is a request, so a matching id alone does not make an answer.
  host_says(R"({"type":"FILE_LIST_REQUEST","request_id":"r1","path":"/"})");
  host_says(rc::encode_file_response(rc::FileResponse::failure("r1", "远端路径不是文件")).value());
  auto r = run(file_request_round_trip(controller_file, "r1"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);  // a refusal is an answer, not an error
  EXPECT_EQ(r->message, "远端路径不是文件");
}

TEST_F(FileRegistry, TheWaitEndsWithTheChannel) {
  host_file->close();
  EXPECT_EQ(display_message(run(file_request_round_trip(controller_file, "r1")).error()), "文件传输通道已关闭");
}

TEST_F(FileRegistry, TheWaitGivesUpAfterThirtySecondsWhateverElseArrives) {
  support::VirtualTime vt;
  auto wait = support::spawn(rt.executor(), file_request_round_trip(controller_file, "r1"));
  // 28 virtual seconds with an unrelated answer in each stay below the limit, so neither traffic
  // nor time may end the wait yet.
  for (int i = 0; i < 28; ++i) {
    host_says(answer_of("other"));
    vt.advance(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wait.finished());
  // Small steps with a real 2 ms pause let the runtime notice the expired timer; 500 of them cover
  // 50 virtual seconds, well past the two that remain.
  for (int i = 0; i < 500 && !wait.finished(); ++i) {
    vt.advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto r = run(wait.join()).value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_message(r.error()), "等待远端文件响应超时");
}

}  // namespace
}  // namespace velmar::services::file_transfer
