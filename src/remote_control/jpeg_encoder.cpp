/*
 * Converts between raw 32-bit pixels and JPEG bytes through TurboJPEG. Each call creates its own
 * codec handle, held by a unique_ptr, so no handle is shared between calls and early returns
 * release it. Failures come back as text: the size checks write their own, and the library's text
 * is copied out while the handle still exists.
 */
#include "remote_control/jpeg_encoder.hpp"

#include <memory>

#include <turbojpeg.h>

namespace velmar::remote_control {

namespace {
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferFree {
  void operator()(unsigned char* b) const { tjFree(b); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

std::string tj_message(void* handle) {
  const char* text = tjGetErrorStr2(handle);
  return text != nullptr ? text : "unknown error";
}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_jpeg(std::span<const std::uint8_t> pixels,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t row_stride, int quality) {
  if (width == 0 || height == 0 || width >= 65536 || height >= 65536) {
    return std::unexpected("JPEG 图像尺寸超出范围: " + std::to_string(width) + "x" + std::to_string(height));
  }
  // The products are taken in 64 bits so large sizes cannot wrap. A 1920x1080 image needs a stride
  // of at least 7680 and, at that stride, 8294400 bytes. The INT32_MAX bound is there because the
  // stride is passed on as an int.
  if (row_stride < std::uint64_t(width) * 4 || row_stride > std::uint32_t(INT32_MAX) ||
      pixels.size() < std::uint64_t(row_stride) * height) {
    return std::unexpected(std::string("JPEG 输入像素长度无效"));
  }
  TjHandle handle(tjInitCompress());
  if (!handle) return std::unexpected(tj_message(nullptr));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(handle.get(), pixels.data(), int(width), int(row_stride), int(height), TJPF_BGRX, &out,
                             &out_size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
  // With a null pointer passed in, TurboJPEG allocates the output itself. Taking ownership before
  // rc is tested frees the buffer on the failure path too.
  std::unique_ptr<unsigned char, TjBufferFree> owned(out);
  if (rc != 0) return std::unexpected(tj_message(handle.get()));
  std::vector<std::uint8_t> jpeg;
  // A starting guess of 3/4 byte per pixel, not a limit; assign grows the vector when the stream
  // is larger.
  jpeg.reserve(std::size_t(width) * height * 3 / 4);
  jpeg.assign(out, out + out_size);
  // The encoder writes JFIF 1.01; the stored stream announces 1.02 (same segment layout).
  if (jpeg.size() > 13 && jpeg[2] == 0xFF && jpeg[3] == 0xE0 && jpeg[6] == 'J' && jpeg[7] == 'F' && jpeg[8] == 'I' &&
      jpeg[9] == 'F' && jpeg[10] == 0 && jpeg[11] == 1) {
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
  // The header gives the size, so it must be read first. Rows are packed without padding, hence
  // the pitch of w * 4 below.
  DecodedJpeg out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
  if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.bgra.data(), w, w * 4, h,
                    TJPF_BGRA, TJFLAG_ACCURATEDCT) != 0) {
    return std::unexpected(tj_message(handle.get()));
  }
  return out;
}

}  // namespace velmar::remote_control
