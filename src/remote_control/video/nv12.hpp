#pragma once
// Both directions of the picture's colour conversion, BT.709 limited range in integer arithmetic:
// the host's BGRA → NV12 in front of the encoder and the controller's NV12 → BGRA behind the
// decoder. Rows are shared out over the process's row pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "remote_control/video/codec_error.hpp"

namespace velmar::remote_control {

// ---- BGRA → NV12 -------------------------------------------------------------------------

struct Nv12Frame {
  std::vector<std::uint8_t> data;  // Y plane (width x height), then interleaved U, V (width x height / 2)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // always width
};

// Exact conversion; width and height must be non-zero and even, the input exactly w x h x 4 bytes.
std::expected<Nv12Frame, CodecError> convert_bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                          std::uint32_t height);
// Same arithmetic, for a picture of any size: the encoded size is the largest even size that
// fits (the last column or row of an odd-sized display is left out). `row_bytes` is the
// source's bytes per row (at least width x 4). `recycled`, a picture no longer in use, lends its
// storage to the result.
std::expected<Nv12Frame, CodecError> convert_bgra_to_nv12_even(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                               std::uint32_t height, std::size_t row_bytes,
                                                               Nv12Frame recycled = {});
// Converts again only rows [first_row, end_row) of the source (whole row pairs) into `picture`,
// the conversion of the same-sized source before whose other rows have not changed.
std::expected<void, CodecError> update_nv12_rows(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                 std::uint32_t height, std::size_t row_bytes, std::uint32_t first_row,
                                                 std::uint32_t end_row, Nv12Frame& picture);
// The plain per-pixel form of the arithmetic, kept as the reference the fast path is tested against.
Nv12Frame convert_bgra_to_nv12_reference(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

// ---- NV12 → BGRA -------------------------------------------------------------------------

struct BgraFrameBuffer {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
};
struct BgraConversion {
  std::uint64_t bgra_bytes = 0;
  std::uint64_t nonzero_bytes = 0;
};
// NV12 of row stride S and row count R into the W x H buffer with the fixed-point limited-range
// conversion; the buffer's size is the picture's.
std::expected<BgraConversion, CodecError> convert_nv12_to_bgra(std::span<const std::uint8_t> nv12,
                                                               std::uint32_t row_stride, std::uint32_t row_count,
                                                               BgraFrameBuffer& out);

}  // namespace velmar::remote_control
