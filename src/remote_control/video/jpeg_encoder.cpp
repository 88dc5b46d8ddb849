/*
 * Encodes BGRA pictures to JPEG through libturbojpeg and decodes them back. A picture with enough
 * rows is cut into strips, which compress() codes in parallel as separate JPEGs; layout_of() then
 * locates the sections of each stream, and encode_bgra_jpeg() joins their coded data behind the
 * first strip's headers. Other pictures take a single pass of compress(). Each pass creates its
 * own library handle, so parallel strips share no codec state.
 */
#include "remote_control/video/jpeg_encoder.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <turbojpeg.h>

#include "support/row_pool.hpp"

namespace velmar::remote_control {

namespace {
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
// The library allocates the output buffer, so it has to go back through tjFree.
struct TjBufferFree {
  void operator()(unsigned char* b) const { tjFree(b); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// A null handle asks for the error of a failed init call, when there is no instance to query.
std::string tj_message(void* handle) {
  const char* text = tjGetErrorStr2(handle);
  return text != nullptr ? text : "unknown error";
}
}  // namespace

namespace {

// One pass of the library over `height` rows.
std::expected<std::vector<std::uint8_t>, std::string> compress(const std::uint8_t* pixels, std::uint32_t width,
                                                               std::uint32_t height, std::uint32_t row_stride,
                                                               int quality) {
  TjHandle handle(tjInitCompress());
  if (!handle) return std::unexpected(tj_message(nullptr));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // BGRX makes the library skip the fourth byte. With 4:4:4 a coded unit covers 8x8 pixels, which
  // the strip height and restart interval in encode_bgra_jpeg() depend on.
  const int rc = tjCompress2(handle.get(), pixels, int(width), int(row_stride), int(height), TJPF_BGRX, &out, &out_size,
                             TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
  // Ownership is taken before rc is checked, so a buffer left by a failed call is freed too.
  std::unique_ptr<unsigned char, TjBufferFree> owned(out);
  if (rc != 0) return std::unexpected(tj_message(handle.get()));
  std::vector<std::uint8_t> jpeg;
  jpeg.reserve(std::size_t(out_size) + 64);
  jpeg.assign(out, out + out_size);
  return jpeg;
}

// Where a one-scan stream's markers are: SOF0's height field, the SOS segment, and the
// entropy-coded data between it and the closing EOI.
struct StreamLayout {
  std::size_t sof_height = 0, sos = 0, data = 0, data_end = 0;
};
// Gives nullopt when no SOF0 precedes the scan, when the marker chain breaks off, or when the
// stream does not end in FF D9.
std::optional<StreamLayout> layout_of(const std::vector<std::uint8_t>& j) {
  StreamLayout l;
  std::size_t at = 2;  // after SOI
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const std::uint8_t marker = j[at + 1];
    const std::size_t length = std::size_t(j[at + 2]) << 8 | j[at + 3];
    // Marker, length and the precision byte take 5 bytes, then comes the two-byte height. Zero
    // stands for not found.
    if (marker == 0xC0) l.sof_height = at + 5;
    if (marker == 0xDA) {
      l.sos = at;
      l.data = at + 2 + length;
      if (l.sof_height == 0 || l.data + 2 > j.size() || j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9)
        return std::nullopt;
      l.data_end = j.size() - 2;
      return l;
    }
    // The length field counts itself but not the two marker bytes.
    at += 2 + length;
  }
  return std::nullopt;
}

constexpr std::uint32_t kRowsPerStrip = 136;  // 17 rows of 8x8 blocks; 1080 rows make 8 strips

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_jpeg(std::span<const std::uint8_t> pixels,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t row_stride, int quality,
                                                                       std::uint32_t max_strips) {
  if (width == 0 || height == 0 || width >= 65536 || height >= 65536) {
    return std::unexpected("JPEG 图像尺寸超出范围: " + std::to_string(width) + "x" + std::to_string(height));
  }
  // The library takes the stride as an int, hence the upper limit. The last row must be present at
  // its full stride as well.
  if (row_stride < std::uint64_t(width) * 4 || row_stride > std::uint32_t(INT32_MAX) ||
      pixels.size() < std::uint64_t(row_stride) * height) {
    return std::unexpected(std::string("JPEG 输入像素长度无效"));
  }
  std::uint32_t strips = (height + kRowsPerStrip - 1) / kRowsPerStrip;
  if (max_strips != 0) strips = std::min(strips, max_strips);
  // Strips are whole rows of 8x8 blocks; the restart interval (blocks per strip) is 16 bits.
  const std::uint32_t strip_rows = ((height + strips - 1) / strips + 7) / 8 * 8;
  // A 1920x1080 picture gets strips of 136 rows, so the interval is 17 x 240 = 4080 blocks. At
  // that strip height, pictures wider than 30840 pixels exceed 16 bits and are coded in one pass.
  const std::uint64_t interval = std::uint64_t(strip_rows / 8) * ((width + 7) / 8);
  // Rounding strip_rows up can let fewer strips cover the height; without the recount a strip
  // could begin past the last row and height - first would wrap.
  if (strips > 1 && interval <= 0xFFFF) strips = (height + strip_rows - 1) / strip_rows;
  std::vector<std::uint8_t> jpeg;
  if (strips <= 1 || interval > 0xFFFF) {
    auto whole = compress(pixels.data(), width, height, row_stride, quality);
    if (!whole) return std::unexpected(whole.error());
    jpeg = std::move(*whole);
  } else {
    // Each task writes only the slots of its own strips, so no lock is needed; the results are
    // read after run() returns.
    std::vector<std::expected<std::vector<std::uint8_t>, std::string>> parts(strips, std::unexpected(std::string()));
    support::RowPool::shared().run(strips, 1, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i != end; ++i) {
        // The last strip takes what remains: 1080 - 7 x 136 = 128 rows.
        const std::uint32_t first = std::uint32_t(i) * strip_rows, rows = std::min(strip_rows, height - first);
        parts[i] = compress(pixels.data() + std::size_t(first) * row_stride, width, rows, row_stride, quality);
      }
    });
    for (const auto& part : parts)
      if (!part) return std::unexpected(part.error());
    // Each strip starts its DC prediction from zero and ends padded to a whole byte, which is
    // what a restart marker asks of the data around it: the strips' data joined by RST0..RST7,
    // behind the first strip's headers (its SOF given the whole height, and a DRI segment).
    std::vector<StreamLayout> layouts;
    for (const auto& part : parts) {
      auto l = layout_of(*part);
      if (!l) return std::unexpected(std::string("JPEG 分段编码结果无法拼接"));
      layouts.push_back(*l);
    }
    const auto& head = *parts[0];
    // An upper bound for the reserve: the headers, the 6-byte DRI segment, and two bytes per strip
    // for the restart markers and the EOI.
    std::size_t total = layouts[0].data + 8;
    for (std::uint32_t i = 0; i < strips; ++i) total += layouts[i].data_end - layouts[i].data + 2;
    jpeg.reserve(total);
    jpeg.assign(head.begin(), head.begin() + std::ptrdiff_t(layouts[0].sos));
    // The first strip's header states only its own rows. The height is big-endian: 1080 is stored
    // as 04 38.
    jpeg[layouts[0].sof_height] = std::uint8_t(height >> 8);
    jpeg[layouts[0].sof_height + 1] = std::uint8_t(height);
    // The DRI segment has to come before SOS to apply to the scan; an interval of 4080 is written
    // as 0F F0.
    jpeg.insert(jpeg.end(), {0xFF, 0xDD, 0x00, 0x04, std::uint8_t(interval >> 8), std::uint8_t(interval)});
    jpeg.insert(jpeg.end(), head.begin() + std::ptrdiff_t(layouts[0].sos),
                head.begin() + std::ptrdiff_t(layouts[0].data));
    for (std::uint32_t i = 0; i < strips; ++i) {
      // Restart markers count modulo 8: strip 1 follows D0, strip 8 follows D7 and strip 9 follows
      // D0 again.
      if (i > 0) jpeg.insert(jpeg.end(), {0xFF, std::uint8_t(0xD0 + (i - 1) % 8)});
      const auto& part = *parts[i];
      jpeg.insert(jpeg.end(), part.begin() + std::ptrdiff_t(layouts[i].data),
                  part.begin() + std::ptrdiff_t(layouts[i].data_end));
    }
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  }
  // The encoder writes JFIF 1.01; the stored stream announces 1.02 (same segment layout).
  if (jpeg.size() > 13 && jpeg[2] == 0xFF && jpeg[3] == 0xE0 && jpeg[6] == 'J' && jpeg[7] == 'F' && jpeg[8] == 'I' &&
      jpeg[9] == 'F' && jpeg[10] == 0 && jpeg[11] == 1) {
    // Byte 11 is the major version and byte 12 the minor one; a stream that does not open with a
    // JFIF segment is left as it is.
    jpeg[12] = 2;
  }
  return jpeg;
}

std::expected<DecodedJpeg, std::string> decode_jpeg_to_bgra(std::span<const std::uint8_t> jpeg) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return std::unexpected(tj_message(nullptr));
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &subsampling,
                          &colorspace) != 0) {
    return std::unexpected(tj_message(handle.get()));
  }
  // The size comes from the stream's header, and the buffer must have it before decoding, as the
  // library writes h rows of w * 4 bytes straight into it.
  DecodedJpeg out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
  if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.bgra.data(), w, w * 4, h,
                    TJPF_BGRA, TJFLAG_ACCURATEDCT) != 0) {
    return std::unexpected(tj_message(handle.get()));
  }
  return out;
}

}  // namespace velmar::remote_control
