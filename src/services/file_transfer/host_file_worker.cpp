#include "services/file_transfer/host_file_worker.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>

#include "remote_control/files/file_channel.hpp"
#include "remote_control/files/file_message.hpp"
#include "services/file_transfer/file_names.hpp"
#include "services/file_transfer/host_file_ops.hpp"
#include "services/file_transfer/partial_download.hpp"
#include "support/log.hpp"
#include "support/unix_time.hpp"

namespace velmar::services::file_transfer {
namespace {

namespace rc = remote_control;
using rc::FileResponse;
using support::Awaitable;

const support::Logger& log() {
  static const support::Logger l = support::logger(kFileTransferLogTarget);
  return l;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

class Worker {
 public:
  explicit Worker(HostFileWorkerContext context) : c_(std::move(context)) {}

  Awaitable<void> run() {
    for (;;) {
      auto event = co_await c_.channel->next_event();
      using K = rc::DataChannelEvent::Kind;
      if (!event || event->kind == K::Error || event->kind == K::Closing || event->kind == K::Close) co_return;
      if (event->kind == K::Refused) {
        log()->warn("文件请求无效: {}", event->error);
        continue;
      }
      if (event->kind != K::Message || !event->is_text) continue;
      auto request = rc::decode_file_request(event->text());
      if (!request) {
        log()->warn("文件请求无效: {}", rc::display_message(request.error()));
        continue;
      }
      const rc::FileRequestsUnderWay::Hold held(c_.requests.get());
      if (!co_await carry_out(*request)) co_return;
    }
  }

 private:
  // False once the worker must end (an answer could not be sent).
  Awaitable<bool> carry_out(const rc::FileTransferRequest& request) {
    const bool commit = std::holds_alternative<rc::FileClipboardCommitRequest>(request);
    if (auto why = refusal(commit)) co_return co_await refuse(rc::request_id_of(request), *why);
    if (auto* r = std::get_if<rc::FileListRequest>(&request)) co_return co_await list(*r);
    if (auto* r = std::get_if<rc::FileDownloadRequest>(&request)) co_return co_await download(*r);
    if (auto* r = std::get_if<rc::FileUploadRequest>(&request)) co_return co_await upload(*r);
    if (auto* r = std::get_if<rc::FileClipboardPrepareRequest>(&request)) {
      FileResponse prepared = co_await prepare_clipboard_staging(*r, c_.folders, *c_.blocking);
      co_return co_await answer(std::move(prepared));
    }
    FileResponse committed =
        co_await commit_clipboard_files(std::get<rc::FileClipboardCommitRequest>(request), c_.folders, c_.clipboard);
    co_return co_await answer(std::move(committed));
  }

  // Host files are the controlling user's only while the session grants control.
  std::optional<std::string> refusal(bool needs_clipboard_write) const {
    const rc::SessionAuthorization authorization =
        c_.grant ? c_.grant->current_authorization() : rc::SessionAuthorization{};
    const rc::AuthorizationGrant& grant = authorization.grant;
    // As for input: only a session in control now is served.
    if (auto refused = rc::control_refusal(authorization, support::unix_seconds(*c_.clock).value_or(0))) {
      if (refused->kind() == rc::AuthorizationGrantError::Kind::Expired) return rc::display_message(*refused);
      return std::string("当前会话没有控制权限，不能访问远端文件");
    }
    if (needs_clipboard_write && !domain::holds(grant.capabilities, domain::RemoteCapability::ClipboardWrite))
      return rc::display_message(rc::AuthorizationGrantError::capability(
          rc::AuthorizationGrantError::Kind::ClipboardNotAllowed, domain::RemoteCapability::ClipboardWrite));
    return std::nullopt;
  }

  Awaitable<bool> refuse(std::string request_id, std::string message) {
    FileResponse failure = FileResponse::failure(std::move(request_id), std::move(message));
    co_return co_await answer(std::move(failure));
  }

  Awaitable<bool> answer(FileResponse response) {
    auto text = rc::encode_file_response(response);
    if (!text) co_return true;  // nothing to send; the request goes on as if it had been answered
    // An answer the channel cannot carry in one message (a huge listing) becomes a refusal
    // the controller can read, instead of a send failure that would end the worker.
    if (text->size() > rc::kMaxDataChannelMessageBytes) {
      text = rc::encode_file_response(
          FileResponse::failure(response.request_id, std::string(rc::display_message(rc::FileMessageError::TooLarge))));
      if (!text) co_return true;
    }
    auto sent = co_await c_.channel->send_text(std::move(*text));
    co_return sent.has_value();
  }

  Awaitable<bool> list(const rc::FileListRequest& r) {
    auto entries = co_await list_host_directory(r.path, *c_.blocking);
    if (!entries) co_return co_await refuse(r.request_id, entries.error());
    FileResponse ok = FileResponse::success(r.request_id);
    ok.entries = std::move(*entries);
    co_return co_await answer(ok);
  }

  Awaitable<bool> download(const rc::FileDownloadRequest& r) {
    auto meta = co_await read_path_metadata(r.path, true, *c_.blocking);
    if (!meta) co_return co_await refuse(r.request_id, "读取远端文件失败: " + meta.error().text);
    // FIFOs, sockets and devices are never opened: reading one could block the worker for good.
    if (meta->kind != platform::PathKind::Regular) co_return co_await refuse(r.request_id, "远端路径不是文件");
    FileResponse ok = FileResponse::success(r.request_id);
    ok.file_name = download_file_name(r.path);
    ok.data_size = meta->length;
    // The file itself as the one entry, so that the controller knows its time as well as its
    // size and resumes a partial copy only of this very file.
    ok.entries = std::vector<rc::FileEntryView>{
        {*ok.file_name, r.path, rc::FileEntryType::File, meta->length, meta->modified_at_ms}};
    if (!co_await answer(ok)) co_return false;
    // A failed stream ends this request only: the controller learns of it through its own
    // wait, and a later request (a retry from 0, say) is still served. Control is looked at
    // before every chunk: a revoked or expired grant stops the file where it is.
    std::optional<std::string> stopped;
    auto still_granted = [this, &stopped] {
      stopped = refusal(false);
      return !stopped;
    };
    co_await rc::stream_file_to_channel(c_.channel, r.path, r.offset, rc::kFileChunkBytes, *c_.blocking, still_granted);
    if (stopped) co_return co_await refuse(r.request_id, *stopped);
    co_return true;
  }

  Awaitable<bool> upload(const rc::FileUploadRequest& r) {
    if (r.size > rc::kMaxFileStreamBytes)
      co_return co_await refuse(r.request_id, rc::display_message(rc::FileChannelError::data_too_large(r.size)));
    const std::string temporary = r.path + std::string(rc::kTemporaryFileSuffix);
    auto claim = rc::TemporaryFileClaim::claim(temporary);
    if (!claim) co_return co_await refuse(r.request_id, "远端临时文件正在被另一个传输使用");
    if (const std::string parent = parent_of(temporary); !parent.empty()) {
      auto made = co_await create_folder_tree(parent, *c_.blocking);
      if (!made) co_return co_await refuse(r.request_id, "创建远端临时目录失败: " + made.error().text);
    }
    // The temporary file itself is looked at, not what a link there points to. It is resumed
    // only as the head of this very file: its record names this controller, this target, this
    // size and time. Anything else there (a link, a folder, an over-long file, a part of another
    // upload, one without a record) is removed and the upload starts again from 0.
    const PartialOrigin wanted{c_.controller_device_id, r.path, r.size, r.modified_at_ms};
    std::uint64_t resume = 0;
    auto kept = co_await support::run_blocking(*c_.blocking, [&] { return read_partial_origin(temporary); });
    auto meta = co_await read_path_metadata(temporary, false, *c_.blocking);
    if (meta && meta->kind == platform::PathKind::Regular && meta->length <= r.size && kept && *kept &&
        **kept == wanted && !wanted.host_device_id.empty()) {
      resume = meta->length;
    } else {
      // The record goes first, so that no record ever names bytes of another file.
      auto forgotten = co_await support::run_blocking(*c_.blocking, [&] { return forget_partial_origin(temporary); });
      if (!forgotten || !*forgotten) {
        const std::string why = forgotten ? display_message(forgotten->error()) : "background task failed";
        co_return co_await refuse(r.request_id, "清理无效临时文件失败: " + why);
      }
      if (meta) {
        if (auto removed = co_await remove_file_path(temporary, *c_.blocking); !removed)
          co_return co_await refuse(r.request_id, "清理无效临时文件失败: " + removed.error().text);
      }
      // Without a record a later attempt begins from nothing again, which is safe.
      auto recorded =
          co_await support::run_blocking(*c_.blocking, [&] { return write_partial_origin(temporary, wanted); });
      if (!recorded || !*recorded)
        log()->warn("记录上传临时文件来源失败: {}",
                    recorded ? display_message(recorded->error()) : "background task failed");
    }
    const std::optional<std::string> name = last_path_name(r.path);
    FileResponse start = FileResponse::success(r.request_id);
    start.file_name = name;
    start.data_size = resume;
    if (!co_await answer(start)) co_return false;

    // Control is looked at before every chunk is written, as for a download; what it stops
    // is not kept for a resume.
    std::optional<std::string> stopped;
    auto still_granted = [this, &stopped] {
      stopped = refusal(false);
      return !stopped;
    };
    auto received =
        co_await rc::receive_file_to_temp(c_.channel, temporary, resume, r.size, *c_.blocking, still_granted);
    // However the bytes ended (the last one, the channel's close, the data wait), an upload
    // whose rights have ended keeps nothing: a failure of the transport alone keeps the
    // temporary file for a resume.
    if (!stopped) stopped = refusal(false);
    if (stopped) {
      if (auto removed = co_await remove_file_path(temporary, *c_.blocking); !removed)
        log()->warn("删除被停止上传的临时文件失败: {}", removed.error().text);
      (void)co_await support::run_blocking(*c_.blocking, [&] { return forget_partial_origin(temporary); });
      co_return co_await refuse(r.request_id, *stopped);
    }
    if (!received) co_return co_await refuse(r.request_id, rc::display_message(received.error()));
    // One rename puts the file in place: the old file stays whole until the new one replaces it.
    if (auto moved = co_await rename_path(temporary, r.path, *c_.blocking); !moved) {
      const char* prefix = moved.error().code == EISDIR ? "替换远程文件失败: " : "保存远程文件失败: ";
      co_return co_await refuse(r.request_id, prefix + moved.error().text);
    }
    // The record goes with its temporary file; one left behind names a file that is gone.
    (void)co_await support::run_blocking(*c_.blocking, [&] { return forget_partial_origin(temporary); });
    FileResponse done = FileResponse::success(r.request_id);
    done.file_name = name;
    done.data_size = r.size;
    co_return co_await answer(done);
  }

  HostFileWorkerContext c_;
};

}  // namespace

Awaitable<void> file_request_worker(HostFileWorkerContext context) {
  Worker worker(std::move(context));
  co_await worker.run();
}

void spawn_file_request_worker(support::Executor executor, HostFileWorkerContext context) {
  support::spawn_detached(executor, file_request_worker(std::move(context)));
}

}  // namespace velmar::services::file_transfer
