// The controller's file operations against the real host worker over a loopback pair.
#include "services/file_transfer/host_file_worker.hpp"

#include <fstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "remote_control/files/file_channel.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "services/file_transfer/partial_download.hpp"
#include "support/log.hpp"
#include "testing/eventually.hpp"
#include "testing/file_transfer_fixture.hpp"

namespace velmar::services::file_transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using velmar::testing::eventually;
namespace fs = std::filesystem;
namespace rc = remote_control;
using rc::FileEntryType;

// Whether some process holds the FIFO open for reading.
bool fifo_has_reader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

void set_mtime(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class HostWorker : public FileTransferSession {
 protected:
  void SetUp() override {
    FileTransferSession::SetUp();
    start_worker();
  }
  auto list(const std::string& p) { return run(list_remote_directory(service, std::string(kSession), p)); }
  auto download(const std::string& remote, const std::string& local) {
    return run(download_to_local_directory(service, std::string(kSession), remote, local));
  }
  auto upload(const std::string& local, const std::string& remote) {
    return run(upload_local_file(service, std::string(kSession), local, remote));
  }
  // Sends a raw text and gives the answer with that request id.
  rc::FileResponse exchange(const rc::FileTransferRequest& request) {
    run(must_ok(controller_file->send_text(rc::encode_file_request(request).value())));
    return run(file_request_round_trip(controller_file, rc::request_id_of(request))).value();
  }
  // The host's answer to request `id` once its wait for the upload's data has run out: time
  // runs on while the controller reads without a timer of its own.
  auto answer_after_the_data_wait(support::VirtualTime& vt, std::string id) {
    auto answer_task = support::spawn(
        rt.executor(), [](rc::DataChannelPtr ch, std::string id) -> support::Awaitable<rc::FileResponse> {
          for (;;) {
            auto ev = co_await ch->next_event();
            if (!ev) throw std::runtime_error("channel ended");
            if (ev->kind != rc::DataChannelEvent::Kind::Message || !ev->is_text) continue;
            auto r = rc::decode_file_response(
                std::string_view(reinterpret_cast<const char*>(ev->payload.data()), ev->payload.size()));
            if (r && r->request_id == id) co_return *r;
          }
        }(controller_file, std::move(id)));
    for (int i = 0; i < 2000 && !answer_task.finished(); ++i) {
      vt.advance(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return run(answer_task.join());
  }
};

TEST_F(HostWorker, ListingsOrderFoldersFirstAndLeaveTemporaryFilesOut) {
  const std::string d = host_path("d");
  fs::create_directories(d + "/sub");
  fs::create_directories(d + "/Zeta");
  write_file(d + "/b.txt", "bb");
  write_file(d + "/A.txt", "a");
  write_file(d + "/a.txt.corvane.part", "partial");
  write_file(d + "/a.txt.corvane.part.source", "{}");
  write_file(d + "/X.CORVANE.PART", "kept");
  write_file(d + "/epoch", "e");
  write_file(d + "/old", "o");
  set_mtime(d + "/epoch", 0);
  set_mtime(d + "/old", -1);
  fs::create_symlink(d + "/b.txt", d + "/link");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);

  auto entries = list(d);
  ASSERT_TRUE(entries.has_value()) << error_text(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "Zeta", "A.txt", "b.txt", "epoch", "fifo", "link", "old",
                                             "X.CORVANE.PART"}));
  auto find = [&](const std::string& name) {
    return *std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.name == name; });
  };
  EXPECT_EQ(find("sub").entry_type, FileEntryType::Folder);
  EXPECT_EQ(find("sub").size_bytes, std::nullopt);
  EXPECT_EQ(find("A.txt").path, d + "/A.txt");
  EXPECT_EQ(find("b.txt").size_bytes, 2u);
  EXPECT_EQ(find("epoch").modified_at_ms, 0u);
  EXPECT_EQ(find("old").modified_at_ms, std::nullopt);
  for (const char* special : {"link", "fifo"}) {
    EXPECT_EQ(find(special).entry_type, FileEntryType::File) << special;
    EXPECT_EQ(find(special).size_bytes, std::nullopt) << special;
  }
  EXPECT_FALSE(fifo_has_reader(d + "/fifo"));

  for (const std::string root : {"/", "\\"}) {
    auto top = list(root);
    ASSERT_TRUE(top.has_value()) << error_text(top);
    EXPECT_TRUE(std::any_of(top->begin(), top->end(), [](const auto& e) {
      return e.name == "tmp" && e.path == "/tmp" && e.entry_type == FileEntryType::Folder;
    })) << root;
  }
  EXPECT_EQ(error_text(list(d + "/missing")), "读取远端目录失败: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(list(d + "/b.txt")), "读取远端目录失败: Not a directory (os error 20)");
}

TEST_F(HostWorker, DownloadsTakeAFreeNameAndBeginUnrecordedPartsAgain) {
  const std::string content = pattern(150000);
  write_file(host_path("report.pdf"), content);
  const std::string local = path("downloads/new/deep");  // made with its parents
  EXPECT_EQ(make_file_transfer_service(platform::Folders(env), rt.blocking_pool()).default_download_dir,
            path("home/Downloads"));

  auto first = download(host_path("report.pdf"), local);
  ASSERT_TRUE(first.has_value()) << error_text(first);
  EXPECT_EQ(*first, local + "/report.pdf");
  EXPECT_EQ(read_file(*first), content);
  auto second = download(host_path("report.pdf"), local);
  ASSERT_TRUE(second.has_value()) << error_text(second);
  EXPECT_EQ(*second, local + "/report (1).pdf");

  // A temporary file with no record of what it is part of is begun again from nothing,
  // whatever its length.
  const std::string mine(100000, 'Z');
  write_file(local + "/r2.bin.corvane.part", mine);
  write_file(host_path("r2.bin"), content);
  EXPECT_EQ(read_file(download(host_path("r2.bin"), local).value()), content);
  EXPECT_FALSE(fs::exists(local + "/r2.bin.corvane.part"));
  EXPECT_FALSE(fs::exists(local + "/r2.bin.corvane.part.source"));
  write_file(local + "/r3.bin.corvane.part", std::string(150000, 'W'));
  write_file(host_path("r3.bin"), content);
  EXPECT_EQ(read_file(download(host_path("r3.bin"), local).value()), content);
  write_file(local + "/r4.bin.corvane.part", std::string(200000, 'L'));
  write_file(host_path("r4.bin"), content);
  EXPECT_EQ(read_file(download(host_path("r4.bin"), local).value()), content);
}

// A temporary file is resumed only as part of the same file: the same host, the same path,
// the size and time the host gave when it began. Anything else starts from nothing.
TEST_F(HostWorker, ADownloadResumesOnlyThePartOfTheSameFile) {
  const std::string content = pattern(150000);
  write_file(host_path("f.bin"), content);
  const auto host_meta = platform::path_metadata(host_path("f.bin"), true).value();
  ASSERT_TRUE(host_meta.modified_at_ms);
  const PartialOrigin same{std::string(kHostDevice), host_path("f.bin"), content.size(), *host_meta.modified_at_ms};
  // The host's answer names the file with its time (from its end: no bytes follow).
  auto answer = exchange(rc::FileDownloadRequest{"download-meta", host_path("f.bin"), content.size()});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.data_size, content.size());
  EXPECT_EQ(answer.entries, (std::vector<rc::FileEntryView>{{"f.bin", host_path("f.bin"), FileEntryType::File,
                                                             content.size(), host_meta.modified_at_ms}}));
  struct Row {
    const char* name;
    PartialOrigin kept;
    std::uint64_t partial_length;
    bool resumed;
  };
  auto with = [&](auto change) {
    PartialOrigin o = same;
    change(o);
    return o;
  };
  const Row rows[] = {
      {"the same file", same, 100000, true},
      {"the same file, all of it", same, content.size(), true},
      {"another host", with([](PartialOrigin& o) { o.host_device_id = "host-device-2"; }), 100000, false},
      {"another path", with([&](PartialOrigin& o) { o.remote_path = host_path("other/f.bin"); }), 100000, false},
      {"another size", with([](PartialOrigin& o) { o.size += 1; }), 100000, false},
      {"another time", with([](PartialOrigin& o) { *o.modified_at_ms += 1000; }), 100000, false},
      {"longer than the size recorded", same, content.size() + 1, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string local = path("downloads/" + std::to_string(++n));
    fs::create_directories(local);
    const std::string temporary = local + "/f.bin.corvane.part";
    const std::string head(row.partial_length, 'Z');  // unlike the host's bytes
    write_file(temporary, head);
    ASSERT_TRUE(write_partial_origin(temporary, row.kept).has_value());
    auto saved = download(host_path("f.bin"), local);
    ASSERT_TRUE(saved.has_value()) << error_text(saved);
    EXPECT_EQ(*saved, local + "/f.bin");
    const std::string expected =
        row.resumed ? head + content.substr(std::min<std::size_t>(head.size(), content.size())) : content;
    EXPECT_EQ(read_file(*saved), expected);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(partial_origin_path(temporary)));
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);
  }
  // The session goes on: what was read off for the discarded attempts left nothing behind.
  auto listed = list(host_path(""));
  ASSERT_TRUE(listed.has_value()) << error_text(listed);
}

TEST_F(HostWorker, DownloadsOfWhatIsNotAFileSaveNothing) {
  fs::create_directories(host_path("folder"));
  ASSERT_EQ(::mkfifo(host_path("fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {host_path("folder"), "远端路径不是文件"},
      {host_path("fifo"), "远端路径不是文件"},
      {host_path("missing"), "读取远端文件失败: No such file or directory (os error 2)"},
  };
  for (const auto& [remote, text] : cases) EXPECT_EQ(error_text(download(remote, path("downloads"))), text) << remote;
  EXPECT_FALSE(fifo_has_reader(host_path("fifo")));
  EXPECT_TRUE(fs::is_empty(path("downloads")));
}

TEST_F(HostWorker, ARunningDownloadStopsWhenControlEnds) {
  // Far more than can cross the pair before the grant changes after the first chunk.
  const std::string big = pattern(64 * 1024 * 1024);
  write_file(host_path("big.bin"), big);
  const std::pair<AuthorizationGrant, std::string> ends[] = {
      {grant_of({domain::RemoteCapability::ViewScreen}), "当前会话没有控制权限，不能访问远端文件"},
      {grant_of({domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse}, 1), "授权已过期"},
  };
  int n = 0;
  for (const auto& [ended, text] : ends) {
    grant->set(control_grant());
    const std::string id = "d" + std::to_string(++n);
    auto start = exchange(rc::FileDownloadRequest{id, host_path("big.bin"), 0});
    ASSERT_TRUE(start.ok);
    EXPECT_EQ(start.data_size, big.size());
    std::uint64_t bytes = 0;
    std::optional<rc::FileResponse> last;
    while (!last) {
      auto m = run(next_message(controller_file));
      if (!m.is_text) {
        if (bytes == 0) grant->set(ended);
        bytes += m.payload.size();
        continue;
      }
      auto r =
          rc::decode_file_response(std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size()));
      if (r && r->request_id == id) last = *r;
    }
    EXPECT_FALSE(last->ok) << text;
    EXPECT_EQ(last->message, text);
    EXPECT_LT(bytes, big.size()) << text;
  }
  // The worker goes on serving once control is back.
  grant->set(control_grant());
  EXPECT_TRUE(list(host_path("")).has_value());
}

TEST_F(HostWorker, AFifoAtTheControllersPartialFileFailsThatDownloadOnly) {
  write_file(host_path("x.bin"), "content");
  fs::create_directories(path("downloads"));
  ASSERT_EQ(::mkfifo(path("downloads/x.bin.corvane.part").c_str(), 0600), 0);
  EXPECT_EQ(error_text(download(host_path("x.bin"), path("downloads"))),
            "接收文件失败: 文件 DataChannel 读取失败: 创建文件失败: No such device or address (os error 6)");
  EXPECT_FALSE(fs::exists(path("downloads/x.bin")));
  // Later file commands of the session are served.
  auto listed = list(host_path(""));
  ASSERT_TRUE(listed.has_value()) << error_text(listed);
  write_file(host_path("y.bin"), "why");
  EXPECT_EQ(read_file(download(host_path("y.bin"), path("downloads")).value()), "why");
}

TEST_F(HostWorker, UploadsResumeAndReplaceByOneRename) {
  const std::string ten = "0123456789";
  write_file(path("ten"), ten);
  write_file(path("empty"), "");

  // 4 of 10 bytes held, with no record of what they are part of (left by another upload, say):
  // begun again from nothing.
  write_file(host_path("a.txt.corvane.part"), "ZZZZ");
  EXPECT_EQ(upload(path("ten"), host_path("a.txt")).value(), 10u);
  EXPECT_EQ(read_file(host_path("a.txt")), ten);
  EXPECT_FALSE(fs::exists(host_path("a.txt.corvane.part")));
  EXPECT_FALSE(fs::exists(partial_origin_path(host_path("a.txt.corvane.part"))));

  // 12 of 10: not a prefix, removed, everything sent again.
  write_file(host_path("b.txt.corvane.part"), std::string(12, 'X'));
  EXPECT_EQ(upload(path("ten"), host_path("b.txt")).value(), 10u);
  EXPECT_EQ(read_file(host_path("b.txt")), ten);

  // A link there is removed itself; what it points to stays as it was.
  write_file(path("victim"), "keep");
  fs::create_symlink(path("victim"), host_path("c.txt.corvane.part"));
  EXPECT_EQ(upload(path("ten"), host_path("c.txt")).value(), 10u);
  EXPECT_EQ(read_file(host_path("c.txt")), ten);
  EXPECT_EQ(read_file(path("victim")), "keep");

  // An empty file, into a folder that does not exist yet.
  EXPECT_EQ(upload(path("empty"), host_path("new/deeper/e.bin")).value(), 0u);
  EXPECT_EQ(fs::file_size(host_path("new/deeper/e.bin")), 0u);

  // An existing file is replaced in one step: a new inode, and another name of the old
  // file still holds the old bytes.
  write_file(host_path("r.txt"), "old");
  fs::create_hard_link(host_path("r.txt"), host_path("r-old.txt"));
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(host_path("r.txt").c_str(), &before), 0);
  EXPECT_EQ(upload(path("ten"), host_path("r.txt")).value(), 10u);
  ASSERT_EQ(::stat(host_path("r.txt").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(host_path("r.txt")), ten);
  EXPECT_EQ(read_file(host_path("r-old.txt")), "old");
}

// A temporary file on the host is resumed only as part of the same file: from the same
// controller, to the same target, of the same size and time. Anything else starts from nothing,
// so the bytes of one file never end up at the head of another.
TEST_F(HostWorker, AnUploadResumesOnlyThePartOfTheSameFile) {
  const std::string content = pattern(150000);
  write_file(path("f.bin"), content);
  set_mtime(path("f.bin"), 1734187654);
  const std::uint64_t time_ms = 1734187654000;
  struct Row {
    const char* name;
    std::optional<PartialOrigin> kept;  // the record beside the part; nothing: none
    std::uint64_t partial_length;
    bool resumed;
  };
  const auto same = [&](const std::string& target) {
    return PartialOrigin{std::string(kControllerDevice), target, content.size(), time_ms};
  };
  const auto with = [&](const std::string& target, auto change) {
    PartialOrigin o = same(target);
    change(o);
    return o;
  };
  int n = 0;
  const auto target_of = [&](int i) { return host_path("up/" + std::to_string(i) + "/f.bin"); };
  const Row rows[] = {
      {"the same file", same(target_of(1)), 100000, true},
      {"the same file, all of it", same(target_of(2)), content.size(), true},
      {"no record", std::nullopt, 18, false},
      {"another controller", with(target_of(4), [](PartialOrigin& o) { o.host_device_id = "controller-device-2"; }),
       100000, false},
      {"another target", with(target_of(5), [&](PartialOrigin& o) { o.remote_path = host_path("other/f.bin"); }),
       100000, false},
      {"another size", with(target_of(6), [](PartialOrigin& o) { o.size += 1; }), 100000, false},
      {"another time", with(target_of(7), [](PartialOrigin& o) { *o.modified_at_ms += 1000; }), 100000, false},
      {"no time recorded", with(target_of(8), [](PartialOrigin& o) { o.modified_at_ms.reset(); }), 100000, false},
      {"longer than the size", same(target_of(9)), content.size() + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string target = target_of(++n);
    fs::create_directories(fs::path(target).parent_path());
    const std::string temporary = target + ".corvane.part";
    const std::string head(row.partial_length, 'Z');  // unlike the file's bytes
    write_file(temporary, head);
    if (row.kept) {
      ASSERT_TRUE(write_partial_origin(temporary, *row.kept).has_value());
    }
    auto sent = upload(path("f.bin"), target);
    ASSERT_TRUE(sent.has_value()) << error_text(sent);
    EXPECT_EQ(*sent, content.size());
    const std::string expected =
        row.resumed ? head + content.substr(std::min<std::size_t>(head.size(), content.size())) : content;
    EXPECT_EQ(read_file(target), expected);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(partial_origin_path(temporary)));
  }
  // A peer that sends no time (only the fields every peer knows) is resumed by controller,
  // target and size; a fresh start of its upload records that it gave none.
  const std::string target = host_path("up/untimed.bin");
  const std::string temporary = target + ".corvane.part";
  write_file(temporary, "0123");
  ASSERT_TRUE(write_partial_origin(temporary, PartialOrigin{std::string(kControllerDevice), target, 10, std::nullopt}));
  auto resumed = exchange(rc::FileUploadRequest{"u-untimed-1", target, "", 10, 0});
  ASSERT_TRUE(resumed.ok);
  EXPECT_EQ(resumed.data_size, 4u);
  run(must_ok(controller_file->send_binary(bytes_of("456789"))));
  auto done = run(file_request_round_trip(controller_file, "u-untimed-1")).value();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(read_file(target), "0123456789");
  EXPECT_FALSE(fs::exists(partial_origin_path(temporary)));
  auto fresh = exchange(rc::FileUploadRequest{"u-untimed-2", target, "", 10, 0});
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.data_size, 0u);
  EXPECT_EQ(read_file(partial_origin_path(temporary)),
            R"({"deviceId":"controller-device-1","path":")" + target + R"(","size":10,"modifiedAtMs":null})");
}

TEST_F(HostWorker, UploadRefusals) {
  write_file(path("ten"), "0123456789");
  fs::create_directories(host_path("t.txt.corvane.part"));
  fs::create_directories(host_path("dir.txt"));
  fs::create_directories(path("local-folder"));
  ASSERT_EQ(::mkfifo(path("local-fifo").c_str(), 0600), 0);
  { std::ofstream sparse(path("huge")); }
  fs::resize_file(path("huge"), rc::kMaxFileStreamBytes + 1);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {path("ten"), host_path("t.txt"), "清理无效临时文件失败: Is a directory (os error 21)"},
      {path("ten"), host_path("dir.txt"), "替换远程文件失败: Is a directory (os error 21)"},
      {path("huge"), host_path("huge"), "文件下载数据过大: 4294967297"},
      {path("local-folder"), host_path("x"), "参数无效: 路径不是文件"},
      {path("local-fifo"), host_path("x"), "参数无效: 路径不是文件"},
      {path("missing"), host_path("x"), "读取本地文件失败: No such file or directory (os error 2)"},
  };
  for (const auto& [local, remote, text] : cases) EXPECT_EQ(error_text(upload(local, remote)), text) << remote;
  EXPECT_EQ(read_file(host_path("dir.txt.corvane.part")), "0123456789");  // kept for the next attempt
  EXPECT_FALSE(fs::exists(host_path("huge")) || fs::exists(host_path("huge.corvane.part")));
  EXPECT_FALSE(fs::exists(host_path("x.corvane.part")));
}

TEST_F(HostWorker, GoesOnAfterAnUnreadableTextAndAFailedStream) {
  support::ScopedLogCapture logs;
  write_file(host_path("ten"), "0123456789");
  run(must_ok(controller_file->send_text("not json")));
  run(must_ok(controller_file->send_text(rc::encode_file_response(rc::FileResponse::success("x")).value())));
  // What the channel puts in the place of a text with U+0000, which our end cannot send.
  run(must_ok(controller_file->send_text(std::string(rc::sctp::kTextWithNulMarker))));
  // An offset past the end: the answer comes, the stream fails before any byte.
  auto answer = exchange(rc::FileDownloadRequest{"d1", host_path("ten"), 11});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.data_size, 10u);
  auto entries = list(path("host"));
  ASSERT_TRUE(entries.has_value()) << error_text(entries);
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(logs.sink().texts(kFileTransferLogTarget),
            (std::vector<std::string>{"文件请求无效: 文件传输消息无效", "文件请求无效: 文件传输消息无效",
                                      "文件请求无效: " + std::string(rc::kTextWithNulText)}));
}

TEST_F(HostWorker, AnUploadWhoseBytesStopKeepsWhatArrived) {
  support::VirtualTime vt;
  write_file(path("ten"), "0123456789");
  // The request carries the file's time, as the controller's upload does.
  const auto local = platform::path_metadata(path("ten"), true).value();
  auto start = exchange(rc::FileUploadRequest{"u1", host_path("s.bin"), "", 10, 0, local.modified_at_ms});
  ASSERT_TRUE(start.ok);
  EXPECT_EQ(start.data_size, 0u);
  EXPECT_EQ(start.file_name, "s.bin");
  run(must_ok(controller_file->send_binary(bytes_of("0123"))));
  const std::string temp = host_path("s.bin.corvane.part");
  eventually([&] { return fs::exists(temp) && fs::file_size(temp) == 4; }, 10s);
  auto done = answer_after_the_data_wait(vt, "u1");
  ASSERT_TRUE(done.has_value()) << diagnostic_form(done.error());
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->message, "文件 DataChannel 读取失败: 等待文件数据超时");
  EXPECT_EQ(read_file(temp), "0123");
  EXPECT_EQ(read_partial_origin(temp),
            (PartialOrigin{std::string(kControllerDevice), host_path("s.bin"), 10, local.modified_at_ms}));
  // The next upload of that file to that path resumes at 4.
  EXPECT_EQ(upload(path("ten"), host_path("s.bin")).value(), 10u);
  EXPECT_EQ(read_file(host_path("s.bin")), "0123456789");
  EXPECT_FALSE(fs::exists(partial_origin_path(temp)));
}

// An upload whose rights ended keeps nothing on the host, however its bytes stop: the host may
// see the session end (its data wait running out, its channel closing) before any further chunk
// that it would have refused.
TEST_F(HostWorker, AnUploadStoppedByTheEndOfControlKeepsNothingWhateverEndsItsBytes) {
  const std::string refused_text = "当前会话没有控制权限，不能访问远端文件";
  const auto begin = [&](const std::string& id, const std::string& name) {
    grant->set_state(rc::SessionConnectionState::ConnectedWithControl);
    ASSERT_TRUE(exchange(rc::FileUploadRequest{id, host_path(name), "", 10, 0}).ok);
    run(must_ok(controller_file->send_binary(bytes_of("0123"))));
    const std::string temp = host_path(name + ".corvane.part");
    eventually([&] { return fs::exists(temp) && fs::file_size(temp) == 4; }, 10s);
    ASSERT_EQ(read_file(temp), "0123");
    grant->set_state(rc::SessionConnectionState::Closing);
  };
  {
    SCOPED_TRACE("the data wait runs out");
    support::VirtualTime vt;
    begin("u1", "w.bin");
    auto done = answer_after_the_data_wait(vt, "u1");
    ASSERT_TRUE(done.has_value()) << diagnostic_form(done.error());
    EXPECT_FALSE(done->ok);
    EXPECT_EQ(done->message, refused_text);
    EXPECT_FALSE(fs::exists(host_path("w.bin.corvane.part")));
  }
  {
    SCOPED_TRACE("the channel closes");
    begin("u2", "c.bin");
    controller_file->close();
    auto ended = run(support::with_timeout(std::chrono::seconds(20), worker.join()));
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(fs::exists(host_path("c.bin.corvane.part")));
  }
  EXPECT_FALSE(fs::exists(host_path("w.bin")) || fs::exists(host_path("c.bin")));
}

TEST_F(HostWorker, AListingAndADownloadStartedTogetherBothSucceed) {
  write_file(host_path("f.bin"), pattern(300000));
  auto listing = support::spawn(rt.executor(), list_remote_directory(service, std::string(kSession), path("host")));
  auto fetching = support::spawn(rt.executor(), download_to_local_directory(service, std::string(kSession),
                                                                            host_path("f.bin"), path("downloads")));
  auto l = run(listing.join()).value();
  auto d = run(fetching.join()).value();
  ASSERT_TRUE(l.has_value()) << error_text(l);
  ASSERT_TRUE(d.has_value()) << error_text(d);
  EXPECT_EQ(read_file(*d), pattern(300000));
}

TEST_F(HostWorker, WithoutControlNothingIsTouched) {
  write_file(path("ten"), "0123456789");
  write_file(host_path("existing"), "e");
  using S = rc::SessionConnectionState;
  const auto full = grant_of({domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse,
                              domain::RemoteCapability::ClipboardWrite},
                             1);
  const std::tuple<AuthorizationGrant, S, std::string> grants[] = {
      {grant_of({domain::RemoteCapability::ViewScreen, domain::RemoteCapability::ClipboardWrite}),
       S::ConnectedWithControl, "当前会话没有控制权限，不能访问远端文件"},
      {full, S::ConnectedWithControl, "授权已过期"},
      // The expiry is named before the state, as input names it.
      {full, S::ConnectedForViewing, "授权已过期"},
  };
  for (const auto& [g, state, text] : grants) {
    SCOPED_TRACE(text);
    grant->set(g);
    grant->set_state(state);
    EXPECT_EQ(error_text(list(path("host"))), text);
    EXPECT_EQ(error_text(upload(path("ten"), host_path("up/u.txt"))), text);
    EXPECT_EQ(error_text(download(host_path("existing"), path("downloads"))), text);
    auto prepared = exchange(rc::FileClipboardPrepareRequest{"clipboard-prepare-1", {{"a.txt", 3}}});
    EXPECT_EQ(prepared.message, text);
    auto committed = exchange(rc::FileClipboardCommitRequest{"clipboard-commit-1", {staging_root() + "/x/000_a.txt"}});
    EXPECT_EQ(committed.message, text);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(path("host")), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(path("cache")));
  EXPECT_FALSE(fs::exists(path("downloads/existing.corvane.part")));
  grant->set_state(S::ConnectedWithControl);
  // A commit also needs clipboard_write.
  grant->set(grant_of({domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse}));
  auto committed = exchange(rc::FileClipboardCommitRequest{"clipboard-commit-2", {staging_root() + "/x/000_a.txt"}});
  EXPECT_EQ(committed.message, "当前会话不允许剪贴板能力: ClipboardWrite");
}

// The worker serves only a session in control, as the input gate does: a state that leaves
// ConnectedWithControl (a revocation moves to Closing before its DECISION goes out) stops a
// running download or upload at its next chunk, though the grant is unchanged.
TEST_F(HostWorker, AStateThatLeavesControlStopsRunningTransfers) {
  const std::string big = pattern(64 * 1024 * 1024);
  write_file(host_path("big.bin"), big);
  write_file(path("big.bin"), big);
  const std::string refused_text = "当前会话没有控制权限，不能访问远端文件";
  struct Row {
    const char* name;
    bool download;
    std::string partial;  // the file that grows while the stream runs
  };
  const Row rows[] = {{"download", true, path("downloads/big.bin.corvane.part")},
                      {"upload", false, host_path("up/big.bin.corvane.part")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    grant->set_state(rc::SessionConnectionState::ConnectedWithControl);
    auto transfer =
        support::spawn(rt.executor(),
                       [](const FileTransferService& service, bool download, std::string local,
                          std::string remote) -> support::Awaitable<std::string> {
                         if (download) {
                           auto r = co_await download_to_local_directory(service, std::string(kSession), remote, local);
                           co_return r ? std::string("<success>") : display_message(r.error());
                         }
                         auto r = co_await upload_local_file(service, std::string(kSession), local, remote);
                         co_return r ? std::string("<success>") : display_message(r.error());
                       }(service, row.download, row.download ? path("downloads") : path("big.bin"),
                                              row.download ? host_path("big.bin") : host_path("up/big.bin")));
    // Control ends once the first bytes have been written.
    const auto started = [&] {
      std::error_code ec;
      return fs::exists(row.partial, ec) && fs::file_size(row.partial, ec) > 0;
    };
    eventually([&] { return started() || transfer.finished(); }, 10s);
    ASSERT_TRUE(started());
    grant->set_state(rc::SessionConnectionState::Closing);
    // The host's own text (the 30 s data wait running out would end it with another), once what
    // the channel already held has drained, which on a busy machine takes seconds (and for an
    // upload, once the controller has sent what it had).
    auto outcome = run(support::with_timeout(std::chrono::seconds(row.download ? 25 : 60), transfer.join()));
    ASSERT_TRUE(outcome.has_value()) << "no answer in time";
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, refused_text);
    if (row.download) {
      // Nothing follows the refusal on the channel.
      std::size_t binaries = 0;
      for (;;) {
        auto ev = run(support::with_timeout(std::chrono::milliseconds(300), controller_file->next_event()));
        if (!ev || !*ev) break;
        if ((*ev)->kind == rc::DataChannelEvent::Kind::Message && !(*ev)->is_text) ++binaries;
      }
      EXPECT_EQ(binaries, 0u);
      EXPECT_FALSE(fs::exists(path("downloads/big.bin")));
    } else {
      // The host stopped writing and kept nothing.
      EXPECT_FALSE(fs::exists(row.partial));
      EXPECT_FALSE(fs::exists(host_path("up/big.bin")));
    }
  }
  // Back in control, the worker serves again.
  grant->set_state(rc::SessionConnectionState::ConnectedWithControl);
  EXPECT_TRUE(list(host_path("")).has_value());
}

TEST_F(HostWorker, EndsWhenTheChannelCloses) {
  controller_file->close();
  auto ended = run(support::with_timeout(std::chrono::seconds(20), worker.join()));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());  // ended by itself, not cancelled
}

TEST_F(HostWorker, LargeListingsArriveWholeUpToTheMessageLimit) {
  auto fill = [](const std::string& folder, int count, std::size_t name_bytes) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      name += std::string(name_bytes - name.size(), 'n');
      std::ofstream(folder + "/" + name) << "";
    }
  };
  fill(host_path("many"), 2000, 100);  // about 0.5 MB of JSON, far past 65,536 bytes
  auto listed = list(host_path("many"));
  ASSERT_TRUE(listed.has_value()) << error_text(listed);
  EXPECT_EQ(listed->size(), 2000u);
  EXPECT_GT(rc::encode_file_response(rc::FileResponse{"r", true, {}, *listed, {}, {}, {}})->size(), 65536u);

  fill(host_path("too-many"), 9000, 200);  // past the 4 MiB a message may hold
  EXPECT_EQ(error_text(list(host_path("too-many"))), "文件传输消息过大");
  EXPECT_TRUE(list(host_path("many")).has_value());  // the worker goes on
}

// The controller's download against a host that answers as scripted and then closes.
class ScriptedHostDownload : public FileTransferSession {
 protected:
  static support::Awaitable<void> answer_then_close(rc::DataChannelPtr channel, std::optional<std::uint64_t> size,
                                                    std::string bytes,
                                                    std::optional<std::uint64_t> modified_at_ms = std::nullopt) {
    for (;;) {
      auto event = co_await channel->next_event();
      if (!event) co_return;
      if (event->kind != rc::DataChannelEvent::Kind::Message || !event->is_text) continue;
      auto request = rc::decode_file_request(
          std::string_view(reinterpret_cast<const char*>(event->payload.data()), event->payload.size()));
      if (!request) continue;
      rc::FileResponse ok = rc::FileResponse::success(rc::request_id_of(*request));
      ok.data_size = size;
      if (modified_at_ms)
        ok.entries = std::vector<rc::FileEntryView>{{"f.bin", "/r/f.bin", FileEntryType::File, size, modified_at_ms}};
      (void)co_await channel->send_text(rc::encode_file_response(ok).value());
      (void)co_await channel->send_binary(bytes_of(bytes));
      co_return;
    }
  }
  // The download's result once the scripted host has sent its bytes and closed.
  std::string download_then_close(std::optional<std::uint64_t> size, const std::string& bytes,
                                  std::optional<std::uint64_t> modified_at_ms = std::nullopt) {
    auto host_task = support::spawn(rt.executor(), answer_then_close(host_file, size, bytes, modified_at_ms));
    auto download = support::spawn(
        rt.executor(), download_to_local_directory(service, std::string(kSession), "/r/f.bin", path("downloads")));
    const std::string temp = path("downloads/f.bin.corvane.part");
    // Closed once the bytes are in the file: a close right after a send may lose them.
    eventually([&] { return fs::exists(temp) && fs::file_size(temp) == bytes.size(); }, 10s);
    run(host_task.join());
    host_file->close();
    auto result = run(download.join());
    return result ? error_text(*result) : diagnostic_form(result.error());
  }
};

TEST_F(ScriptedHostDownload, WithoutASizeTheChannelsCloseSavesNothing) {
  EXPECT_EQ(download_then_close(std::nullopt, "abcd"),
            "接收文件失败: 文件 DataChannel 读取失败: 远端未告知文件大小，无法确认文件完整");
  EXPECT_FALSE(fs::exists(path("downloads/f.bin")));
  EXPECT_EQ(read_file(path("downloads/f.bin.corvane.part")), "abcd");  // kept for a later resume
}

TEST_F(ScriptedHostDownload, AChannelThatClosesBeforeTheAnnouncedEndSavesNothing) {
  EXPECT_EQ(download_then_close(10, "abcd"), "接收文件失败: 文件传输不完整，预期 10 字节，实际收到 4 字节");
  EXPECT_FALSE(fs::exists(path("downloads/f.bin")));
  EXPECT_EQ(read_file(path("downloads/f.bin.corvane.part")), "abcd");
  // A host that gave no time leaves no record: the bytes are not resumed later.
  EXPECT_FALSE(read_partial_origin(path("downloads/f.bin.corvane.part")));
}

TEST_F(ScriptedHostDownload, ACutOffDownloadRecordsWhatItIsPartOf) {
  EXPECT_EQ(download_then_close(10, "abcd", 1734187654123),
            "接收文件失败: 文件传输不完整，预期 10 字节，实际收到 4 字节");
  const std::string temporary = path("downloads/f.bin.corvane.part");
  EXPECT_EQ(read_file(temporary), "abcd");
  EXPECT_EQ(read_partial_origin(temporary), (PartialOrigin{std::string(kHostDevice), "/r/f.bin", 10, 1734187654123}));
  EXPECT_EQ(read_file(partial_origin_path(temporary)),
            R"({"deviceId":"host-device-1","path":"/r/f.bin","size":10,"modifiedAtMs":1734187654123})");
}

}  // namespace
}  // namespace velmar::services::file_transfer
