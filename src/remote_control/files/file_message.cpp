/*
 * Turns file-transfer requests and responses into JSON text and back, and supplies the tags, error
 * texts and request ids that go with them. Encoding builds a JSON object and passes it through one
 * final size check. Decoding runs in the opposite direction: size check, strict parse, "type" tag,
 * then a reader for the fields that tag calls for. The readers report a JsonError internally,
 * which the public decoders reduce to FileMessageError::Invalid. No state is kept between calls,
 * so each message stands alone.
 */
#include "remote_control/files/file_message.hpp"

#include <chrono>

namespace velmar::remote_control {
namespace {

using support::Json;
using support::JsonError;
using support::JsonObject;

// Both message_tag and read_request use these constants, so the encoded tag and the decoded one
// cannot drift apart. Changing a text changes the wire format, and a peer still using the old text
// would be refused.
constexpr std::string_view kListTag = "FILE_LIST_REQUEST";
constexpr std::string_view kDownloadTag = "FILE_DOWNLOAD_REQUEST";
constexpr std::string_view kUploadTag = "FILE_UPLOAD_REQUEST";
constexpr std::string_view kPrepareTag = "FILE_CLIPBOARD_PREPARE_REQUEST";
constexpr std::string_view kCommitTag = "FILE_CLIPBOARD_COMMIT_REQUEST";

// An empty optional becomes an explicit null, so the key stays in the object instead of
// disappearing.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Shared last step of both encoders. The limit applies to the serialized text, so escaping and key
// names count towards it; a text of exactly kMaxFileMessageBytes still passes.
std::expected<std::string, FileMessageError> finish(const Json& value) {
  auto text = support::dump_json(value);
  if (!text) return std::unexpected(FileMessageError::Serialize);
  if (text->empty()) return std::unexpected(FileMessageError::Empty);
  if (text->size() > kMaxFileMessageBytes) return std::unexpected(FileMessageError::TooLarge);
  return std::move(*text);
}

// The size is tested before parsing, so an oversized text costs no parse work. Empty and TooLarge
// keep their own codes, while every parse failure, including nesting beyond kMaxFileMessageDepth,
// comes back as Invalid.
std::expected<Json, FileMessageError> parse(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(FileMessageError::Empty);
  if (bytes.size() > kMaxFileMessageBytes) return std::unexpected(FileMessageError::TooLarge);
  auto json = support::parse_json_strict(bytes, support::JsonLimits{kMaxFileMessageDepth});
  if (!json) return std::unexpected(FileMessageError::Invalid);
  return std::move(*json);
}

// A u64 field that reads as 0 when missing; present null is an error like any wrong type.
std::expected<std::uint64_t, JsonError> defaulted_u64(const JsonObject& o, std::string_view key) {
  if (!o.has(key)) return std::uint64_t{0};
  return o.integer<std::uint64_t>(key);
}

// One element that is not a string fails the whole list, so a caller never gets a partial one. An
// empty array is accepted and gives an empty vector.
std::expected<std::vector<std::string>, JsonError> string_list(const JsonObject& o, std::string_view key) {
  auto arr = o.array(key);
  if (!arr) return std::unexpected(arr.error());
  std::vector<std::string> out;
  out.reserve((*arr)->size());
  for (const auto& v : **arr) {
    if (!v.is_string()) return std::unexpected(JsonError{"expected strings in `" + std::string(key) + "`"});
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::expected<FileClipboardItem, JsonError> read_item(const Json& value) {
  auto o = JsonObject::from(value, "files");
  if (!o) return std::unexpected(o.error());
  auto name = o->string("name");
  if (!name) return std::unexpected(name.error());
  auto size = o->integer<std::uint64_t>("size");
  if (!size) return std::unexpected(size.error());
  return FileClipboardItem{std::move(*name), *size};
}

std::expected<FileEntryView, JsonError> read_entry(const Json& value) {
  auto o = JsonObject::from(value, "entries");
  if (!o) return std::unexpected(o.error());
  FileEntryView e;
  auto name = o->string("name");
  if (!name) return std::unexpected(name.error());
  auto path = o->string("path");
  if (!path) return std::unexpected(path.error());
  auto type = o->string("entryType");
  if (!type) return std::unexpected(type.error());
  // The match is exact and case-sensitive, and must stay the inverse of wire_name. An unknown type
  // fails the entry, and through read_response the whole response, rather than being taken for a
  // file.
  if (*type == "file")
    e.entry_type = FileEntryType::File;
  else if (*type == "folder")
    e.entry_type = FileEntryType::Folder;
  else
    return std::unexpected(JsonError{"unknown entryType"});
  auto size = o->optional_integer<std::uint64_t>("sizeBytes");
  if (!size) return std::unexpected(size.error());
  auto modified = o->optional_integer<std::uint64_t>("modifiedAtMs");
  if (!modified) return std::unexpected(modified.error());
  e.name = std::move(*name);
  e.path = std::move(*path);
  e.size_bytes = *size;
  e.modified_at_ms = *modified;
  return e;
}

// The tag picks both the fields to read and the variant alternative returned. Keys not asked for
// here are ignored, so an extra field does not fail a request.
std::expected<FileTransferRequest, JsonError> read_request(const JsonObject& o, std::string_view tag) {
  // Read before the tag is looked at, because every request carries an id. The branches may each
  // move it out since only one of them runs.
  auto id = o.string("request_id");
  if (!id) return std::unexpected(id.error());
  if (tag == kListTag) {
    auto path = o.string("path");
    if (!path) return std::unexpected(path.error());
    return FileListRequest{std::move(*id), std::move(*path)};
  }
  if (tag == kDownloadTag) {
    auto path = o.string("path");
    if (!path) return std::unexpected(path.error());
    // A request without "offset" decodes with offset 0, while one with a negative or textual
    // offset is refused.
    auto offset = defaulted_u64(o, "offset");
    if (!offset) return std::unexpected(offset.error());
    return FileDownloadRequest{std::move(*id), std::move(*path), *offset};
  }
  if (tag == kUploadTag) {
    auto path = o.string("path");
    if (!path) return std::unexpected(path.error());
    // "data" must be present even when it is an empty string; only "size" and "offset" may be left
    // out and count as 0.
    auto data = o.string("data");
    if (!data) return std::unexpected(data.error());
    auto size = defaulted_u64(o, "size");
    if (!size) return std::unexpected(size.error());
    auto offset = defaulted_u64(o, "offset");
    if (!offset) return std::unexpected(offset.error());
    auto modified = o.optional_integer<std::uint64_t>("modified_at_ms");
    if (!modified) return std::unexpected(modified.error());
    return FileUploadRequest{std::move(*id), std::move(*path), std::move(*data), *size, *offset, *modified};
  }
  if (tag == kPrepareTag) {
    auto arr = o.array("files");
    if (!arr) return std::unexpected(arr.error());
    FileClipboardPrepareRequest r{std::move(*id), {}};
    r.files.reserve((*arr)->size());
    for (const auto& v : **arr) {
      auto item = read_item(v);
      if (!item) return std::unexpected(item.error());
      r.files.push_back(std::move(*item));
    }
    return r;
  }
  if (tag == kCommitTag) {
    auto paths = string_list(o, "paths");
    if (!paths) return std::unexpected(paths.error());
    return FileClipboardCommitRequest{std::move(*id), std::move(*paths)};
  }
  return std::unexpected(JsonError{"unknown request type"});
}

// The object and its "type" text.
std::expected<std::pair<JsonObject, std::string>, JsonError> tagged(const Json& json) {
  auto o = JsonObject::from(json);
  if (!o) return std::unexpected(o.error());
  auto tag = o->string("type");
  if (!tag) return std::unexpected(tag.error());
  return std::pair{*o, std::move(*tag)};
}

// The fields are gathered first and moved into the result once all of them have been read, so a
// bad field yields an error and no half-filled response.
std::expected<FileResponse, JsonError> read_response(const JsonObject& o) {
  FileResponse r;
  auto id = o.string("request_id");
  if (!id) return std::unexpected(id.error());
  auto ok = o.boolean("ok");
  if (!ok) return std::unexpected(ok.error());
  auto message = o.optional_string("message");
  if (!message) return std::unexpected(message.error());
  auto file_name = o.optional_string("file_name");
  if (!file_name) return std::unexpected(file_name.error());
  auto data = o.optional_string("data");
  if (!data) return std::unexpected(data.error());
  // The wire keys mix two spellings, "dataSize" beside "file_name" and "request_id". They must
  // match encode_file_response letter for letter.
  auto data_size = o.optional_integer<std::uint64_t>("dataSize");
  if (!data_size) return std::unexpected(data_size.error());
  r.request_id = std::move(*id);
  r.ok = *ok;
  r.message = std::move(*message);
  r.file_name = std::move(*file_name);
  r.data = std::move(*data);
  r.data_size = *data_size;
  // Missing and null both leave `entries` unset, whereas an empty array sets it to an empty
  // vector. That keeps "no listing given" apart from "a listing with nothing in it". The has()
  // test comes first so that at() is only reached for a key that exists.
  if (o.has("entries") && !o.json().at("entries").is_null()) {
    auto arr = o.array("entries");
    if (!arr) return std::unexpected(arr.error());
    std::vector<FileEntryView> entries;
    entries.reserve((*arr)->size());
    for (const auto& v : **arr) {
      auto entry = read_entry(v);
      if (!entry) return std::unexpected(entry.error());
      entries.push_back(std::move(*entry));
    }
    r.entries = std::move(entries);
  }
  return r;
}

}  // namespace

std::string_view message_tag(const FileTransferRequest& request) {
  // Indexed by the variant's position, so the order here must follow the order of the alternatives
  // in FileTransferRequest. A new alternative needs its tag at the same position, or requests go
  // out under the wrong one.
  static constexpr std::string_view tags[] = {kListTag, kDownloadTag, kUploadTag, kPrepareTag, kCommitTag};
  return tags[request.index()];
}

const std::string& request_id_of(const FileTransferRequest& request) {
  // The spelled-out return type makes the lambda return a reference; without it the id would be
  // copied and the function would return a dangling reference. The result lives only as long as
  // `request`.
  return std::visit([](const auto& r) -> const std::string& { return r.request_id; }, request);
}

std::string_view wire_name(FileEntryType type) { return type == FileEntryType::Folder ? "folder" : "file"; }

std::string_view display_message(FileMessageError e) {
  switch (e) {
    case FileMessageError::Empty:
      return "文件传输消息为空";
    case FileMessageError::TooLarge:
      return "文件传输消息过大";
    case FileMessageError::Invalid:
      return "文件传输消息无效";
    case FileMessageError::Serialize:
      return "文件传输消息序列化失败";
  }
  // Reached only by a value outside the enumerators, which then reads as Invalid; stable_code
  // falls back the same way.
  return "文件传输消息无效";
}

std::string_view stable_code(FileMessageError e) {
  switch (e) {
    case FileMessageError::Empty:
      return "FILE_MESSAGE_EMPTY";
    case FileMessageError::TooLarge:
      return "FILE_MESSAGE_TOO_LARGE";
    case FileMessageError::Invalid:
      return "FILE_MESSAGE_INVALID";
    case FileMessageError::Serialize:
      return "FILE_MESSAGE_SERIALIZE";
  }
  return "FILE_MESSAGE_INVALID";
}

std::string new_file_request_id(std::string_view prefix, const support::WallClock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  // A clock reading before the epoch is clamped to 0 rather than wrapping to a huge unsigned
  // number.
  std::uint64_t value = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  std::string digits;
  // Digits come out lowest first and are inserted at the front: 507 gives "7", "07", "507", so
  // prefix "dl" makes "dl-507". Testing after the body lets 0 still produce "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::string out;
  out.reserve(prefix.size() + 1 + digits.size());
  out.append(prefix).append("-").append(digits);
  return out;
}

support::Json serialize_file_entry_view(const std::vector<FileEntryView>& entries) {
  // Starts as an array, so an empty listing is written as [] and not as null.
  Json out = Json::array();
  for (const auto& e : entries) {
    Json o = Json::object();
    o["name"] = e.name;
    o["path"] = e.path;
    o["entryType"] = wire_name(e.entry_type);
    o["sizeBytes"] = optional_json(e.size_bytes);
    o["modifiedAtMs"] = optional_json(e.modified_at_ms);
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::string, FileMessageError> encode_file_request(const FileTransferRequest& request) {
  Json o = Json::object();
  o["type"] = message_tag(request);
  std::visit(
      [&o](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        o["request_id"] = r.request_id;
        if constexpr (std::is_same_v<R, FileListRequest>) {
          o["path"] = r.path;
        } else if constexpr (std::is_same_v<R, FileDownloadRequest>) {
          o["path"] = r.path;
          o["offset"] = r.offset;
        } else if constexpr (std::is_same_v<R, FileUploadRequest>) {
          o["path"] = r.path;
          o["data"] = r.data;
          o["size"] = r.size;
          o["offset"] = r.offset;
          // Left out when unset, unlike the response's optional fields, which are written as null.
          if (r.modified_at_ms) o["modified_at_ms"] = *r.modified_at_ms;
        } else if constexpr (std::is_same_v<R, FileClipboardPrepareRequest>) {
          Json files = Json::array();
          for (const auto& f : r.files) {
            Json item = Json::object();
            item["name"] = f.name;
            item["size"] = f.size;
            files.push_back(std::move(item));
          }
          o["files"] = std::move(files);
        } else {
          // The remaining alternative is the clipboard commit. A request type added to the variant
          // would also land here, so it needs a branch of its own above.
          o["paths"] = r.paths;
        }
      },
      request);
  return finish(o);
}

std::expected<std::string, FileMessageError> encode_file_response(const FileTransferResponse& response) {
  Json o = Json::object();
  o["type"] = kFileResponseTag;
  o["request_id"] = response.request_id;
  o["ok"] = response.ok;
  o["message"] = optional_json(response.message);
  // Null when no listing is attached, [] for an empty one; read_response relies on that
  // difference.
  o["entries"] = response.entries ? serialize_file_entry_view(*response.entries) : Json(nullptr);
  o["file_name"] = optional_json(response.file_name);
  o["data"] = optional_json(response.data);
  o["dataSize"] = optional_json(response.data_size);
  return finish(o);
}

std::expected<FileTransferRequest, FileMessageError> decode_file_request(std::string_view bytes) {
  auto json = parse(bytes);
  if (!json) return std::unexpected(json.error());
  auto t = tagged(*json);
  // The reader's detailed text is dropped here, so callers see a single Invalid for a missing tag,
  // an unknown tag or a bad field.
  if (!t) return std::unexpected(FileMessageError::Invalid);
  auto r = read_request(t->first, t->second);
  if (!r) return std::unexpected(FileMessageError::Invalid);
  return std::move(*r);
}

std::expected<FileTransferResponse, FileMessageError> decode_file_response(std::string_view bytes) {
  auto json = parse(bytes);
  if (!json) return std::unexpected(json.error());
  auto t = tagged(*json);
  // Any other tag, a request's included, is Invalid. receive_file_to_temp depends on this failure
  // to skip text messages that are not responses.
  if (!t || t->second != kFileResponseTag) return std::unexpected(FileMessageError::Invalid);
  auto r = read_response(t->first);
  if (!r) return std::unexpected(FileMessageError::Invalid);
  return std::move(*r);
}

}  // namespace velmar::remote_control
