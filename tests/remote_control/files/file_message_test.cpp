/*
 * Tests the JSON form of file requests and responses in both directions, and the ids given to
 * requests. Encoders are held to exact bytes, key order included, and their output is decoded
 * again and compared with the value it came from. Decoders take keys in another order, skip
 * unknown ones and fill in some missing ones, yet refuse wrong types, repeated known keys and
 * unknown tags with one general error. Empty text has an error of its own.
 */
#include "remote_control/files/file_message.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

// The innermost "0" is a plain value and adds no level; the outer object is one and the loop adds
// levels - 1 arrays. nested(127) therefore has 126 brackets on each side and is accepted, while
// nested(128) is refused.
std::string nested(std::size_t levels) {
  std::string inner = "0";
  for (std::size_t i = 1; i < levels; ++i) inner = "[" + inner + "]";
  return R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"/","x":)" + inner + "}";
}

TEST(FileMessage, RequestsAreWrittenByteExact) {
  struct Case {
    FileTransferRequest request;
    std::string bytes;
  };
  // The rows cover escaping (a quote or backslash gains a backslash, non-ASCII stays as it is),
  // the largest unsigned 64-bit size, and an empty list, written as []. An unset modification time
  // drops its key altogether, unlike the null fields of a response.
  const Case cases[] = {
      {FileListRequest{"list-1", "/home/u"}, R"({"type":"FILE_LIST_REQUEST","request_id":"list-1","path":"/home/u"})"},
      {FileDownloadRequest{"d", "C:\\a \"b\".txt", 7},
       R"({"type":"FILE_DOWNLOAD_REQUEST","request_id":"d","path":"C:\\a \"b\".txt","offset":7})"},
      {FileUploadRequest{"u", "/t/文件", "", 18446744073709551615ull, 0, std::nullopt},
       R"({"type":"FILE_UPLOAD_REQUEST","request_id":"u","path":"/t/文件","data":"","size":18446744073709551615,"offset":0})"},
      {FileUploadRequest{"u", "/t/a", "", 63, 0, 1734187654123},
       R"({"type":"FILE_UPLOAD_REQUEST","request_id":"u","path":"/t/a","data":"","size":63,"offset":0,)"
       R"("modified_at_ms":1734187654123})"},
      {FileClipboardPrepareRequest{"p", {{"a.txt", 3}, {"b", 0}}},
       R"({"type":"FILE_CLIPBOARD_PREPARE_REQUEST","request_id":"p","files":[{"name":"a.txt","size":3},{"name":"b","size":0}]})"},
      {FileClipboardCommitRequest{"c", {"/x/000_a", "/x/001_b"}},
       R"({"type":"FILE_CLIPBOARD_COMMIT_REQUEST","request_id":"c","paths":["/x/000_a","/x/001_b"]})"},
      {FileClipboardCommitRequest{"c\n", {}},
       R"({"type":"FILE_CLIPBOARD_COMMIT_REQUEST","request_id":"c\n","paths":[]})"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_file_request(c.request);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.bytes);
    // Reading the bytes back shows that nothing was lost: a size of 18446744073709551615, for
    // instance, would be rounded if it passed through a double.
    auto back = decode_file_request(*bytes);
    ASSERT_TRUE(back.has_value()) << c.bytes;
    EXPECT_EQ(*back, c.request);
  }
  // The byte 0xff never occurs in UTF-8, so this path has no JSON text and the encoder reports an
  // error instead of writing altered bytes.
  EXPECT_EQ(encode_file_request(FileListRequest{"r", std::string("\xff")}).error(), FileMessageError::Serialize);
}

TEST(FileMessage, ResponseAlwaysCarriesEightKeys) {
  // Unset fields are written as null instead of being left out, so a failed answer has the same
  // eight keys as a full one.
  EXPECT_EQ(encode_file_response(FileResponse{"r", false, {}, {}, {}, {}, {}}).value(),
            R"({"type":"FILE_RESPONSE","request_id":"r","ok":false,"message":null,"entries":null,)"
            R"("file_name":null,"data":null,"dataSize":null})");
  // The two entries mirror each other: a modification time of 0 has to stay 0 while an unset size
  // becomes null, then the reverse field is unset. data carries JSON as text, so its quotes are
  // escaped, and dataSize 2 passes through without being compared with the five characters of
  // data.
  FileResponse full{"list-9",
                    true,
                    {},
                    std::vector<FileEntryView>{{"sub", "/d/sub", FileEntryType::Folder, {}, 0},
                                               {"a.txt", "/d/a.txt", FileEntryType::File, 3, {}}},
                    "n",
                    "[\"x\"]",
                    2};
  auto bytes = encode_file_response(full).value();
  EXPECT_EQ(bytes, R"({"type":"FILE_RESPONSE","request_id":"list-9","ok":true,"message":null,"entries":[)"
                   R"({"name":"sub","path":"/d/sub","entryType":"folder","sizeBytes":null,"modifiedAtMs":0},)"
                   R"({"name":"a.txt","path":"/d/a.txt","entryType":"file","sizeBytes":3,"modifiedAtMs":null}],)"
                   R"("file_name":"n","data":"[\"x\"]","dataSize":2})");
  EXPECT_EQ(decode_file_response(bytes).value(), full);
}

TEST(FileMessage, ReadersApplyDefaultsAndIgnoreUnknownKeys) {
  auto d = decode_file_request(R"( {"path":"/a","request_id":"r","type":"FILE_DOWNLOAD_REQUEST"} )");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::get<FileDownloadRequest>(*d).offset, 0u);
  auto u = decode_file_request(R"({"type":"FILE_UPLOAD_REQUEST","request_id":"r","path":"/a","data":"x"})");
  ASSERT_TRUE(u.has_value());
  // A missing size or offset reads as 0 and a missing modification time stays unset. The length of
  // data does not replace the missing size.
  EXPECT_EQ(std::get<FileUploadRequest>(*u), (FileUploadRequest{"r", "/a", "x", 0, 0, std::nullopt}));
  // "files" belongs to another request type, so its value 7 is skipped along with "extra". The
  // empty request id is accepted as well.
  auto l = decode_file_request(R"({"type":"FILE_LIST_REQUEST","request_id":"","path":"/","files":7,"extra":{}})");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(std::get<FileListRequest>(*l), (FileListRequest{"", "/"}));
  auto r = decode_file_response(R"({"type":"FILE_RESPONSE","request_id":"r","ok":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, FileResponse::success("r"));
  // sizeBytes is null and modifiedAtMs is missing; both read as unset.
  auto nulls = decode_file_response(
      R"({"type":"FILE_RESPONSE","request_id":"r","ok":true,"entries":[{"name":"a","path":"p","entryType":"file","sizeBytes":null}]})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE((*nulls->entries)[0].size_bytes.has_value());
  EXPECT_FALSE((*nulls->entries)[0].modified_at_ms.has_value());
  EXPECT_TRUE(decode_file_request(nested(127)).has_value());
}

TEST(FileMessage, ReadersRefuseAnythingElse) {
  struct Case {
    const char* what;
    std::string text;
    FileMessageError error;
  };
  // An open object ending in a comma, to which a row appends the last member and the closing
  // brace. One request row uses it too, to show that the request reader refuses a response tag.
  const std::string response_head = R"({"type":"FILE_RESPONSE","request_id":"r","ok":true,)";
  // Numbers must be plain unsigned integers, so even 1e3, whole in value, is refused, and
  // 18446744073709551616 is one past the largest 64-bit value. A null offset is an error although
  // a missing one reads as 0.
  const Case requests[] = {
      {"empty", "", FileMessageError::Empty},
      {"not json", "hello", FileMessageError::Invalid},
      {"path twice", R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"a","path":"b"})",
       FileMessageError::Invalid},
      {"type twice", R"({"type":"FILE_LIST_REQUEST","type":"FILE_LIST_REQUEST","request_id":"r","path":"a"})",
       FileMessageError::Invalid},
      {"128 levels", nested(128), FileMessageError::Invalid},
      {"negative", R"({"type":"FILE_DOWNLOAD_REQUEST","request_id":"r","path":"a","offset":-1})",
       FileMessageError::Invalid},
      {"fraction", R"({"type":"FILE_DOWNLOAD_REQUEST","request_id":"r","path":"a","offset":1.5})",
       FileMessageError::Invalid},
      {"exponent", R"({"type":"FILE_DOWNLOAD_REQUEST","request_id":"r","path":"a","offset":1e3})",
       FileMessageError::Invalid},
      {"beyond u64",
       R"({"type":"FILE_UPLOAD_REQUEST","request_id":"r","path":"a","data":"","size":18446744073709551616})",
       FileMessageError::Invalid},
      {"null offset", R"({"type":"FILE_DOWNLOAD_REQUEST","request_id":"r","path":"a","offset":null})",
       FileMessageError::Invalid},
      {"upload without data", R"({"type":"FILE_UPLOAD_REQUEST","request_id":"r","path":"a","size":1})",
       FileMessageError::Invalid},
      {"item without size", R"({"type":"FILE_CLIPBOARD_PREPARE_REQUEST","request_id":"r","files":[{"name":"a"}]})",
       FileMessageError::Invalid},
      {"commit path not text", R"({"type":"FILE_CLIPBOARD_COMMIT_REQUEST","request_id":"r","paths":[1]})",
       FileMessageError::Invalid},
      {"response tag", response_head + R"("message":null})", FileMessageError::Invalid},
      {"unknown tag", R"({"type":"FILE_DELETE_REQUEST","request_id":"r","path":"a"})", FileMessageError::Invalid},
      {"tag not text", R"({"type":1,"request_id":"r","path":"a"})", FileMessageError::Invalid},
      {"no tag", R"({"request_id":"r","path":"a"})", FileMessageError::Invalid},
      {"array form", R"(["FILE_LIST_REQUEST","r","a"])", FileMessageError::Invalid},
      {"second value", R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"a"} {})", FileMessageError::Invalid},
  };
  for (const auto& c : requests) {
    auto r = decode_file_request(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A response needs ok as a real boolean. Optional fields may be null or missing, but a value of
  // another type fails the entire message, as does a repeated key inside an entry.
  const Case responses[] = {
      {"empty", "", FileMessageError::Empty},
      {"request tag", R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"a"})", FileMessageError::Invalid},
      {"ok missing", R"({"type":"FILE_RESPONSE","request_id":"r"})", FileMessageError::Invalid},
      {"ok not boolean", R"({"type":"FILE_RESPONSE","request_id":"r","ok":1})", FileMessageError::Invalid},
      {"size -1", response_head + R"("entries":[{"name":"a","path":"p","entryType":"file","sizeBytes":-1}]})",
       FileMessageError::Invalid},
      {"size 1.5", response_head + R"("entries":[{"name":"a","path":"p","entryType":"file","sizeBytes":1.5}]})",
       FileMessageError::Invalid},
      {"entry type", response_head + R"("entries":[{"name":"a","path":"p","entryType":"link"}]})",
       FileMessageError::Invalid},
      {"entry key twice", response_head + R"("entries":[{"name":"a","name":"b","path":"p","entryType":"file"}]})",
       FileMessageError::Invalid},
      {"dataSize text", response_head + R"("dataSize":"1"})", FileMessageError::Invalid},
      {"message number", response_head + R"("message":5})", FileMessageError::Invalid},
      {"second value", response_head + R"("data":null} 1)", FileMessageError::Invalid},
  };
  for (const auto& c : responses) {
    auto r = decode_file_response(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(FileMessage, RequestIdsCountNanosecondsFromTheEpoch) {
  using std::chrono::system_clock;
  support::ManualWallClock clock(system_clock::time_point{std::chrono::nanoseconds(1734187654123456700)});
  EXPECT_EQ(new_file_request_id("download", clock), "download-1734187654123456700");
  // A clock set before the epoch gives 0 rather than a negative or wrapped number.
  clock.set(system_clock::time_point{} - std::chrono::seconds(5));
  EXPECT_EQ(new_file_request_id("list", clock), "list-0");
  clock.set(system_clock::time_point{});
  EXPECT_EQ(new_file_request_id("file", clock), "file-0");
  // With no clock passed, the count comes from a default one. A 19-digit count begins with 1 as
  // long as it is below 2·10^18 ns, about 63 years after the epoch.
  EXPECT_TRUE(new_file_request_id("upload").starts_with("upload-1"));
  EXPECT_EQ(display_message(FileMessageError::Invalid), "文件传输消息无效");
}

}  // namespace
}  // namespace velmar::remote_control
