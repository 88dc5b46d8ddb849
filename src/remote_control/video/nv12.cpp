#include "remote_control/video/nv12.hpp"

#include <algorithm>
#include <cstring>

#include "support/row_pool.hpp"

namespace velmar::remote_control {

// ---- BGRA → NV12 -------------------------------------------------------------------------

namespace {

inline std::uint8_t luma_reference(int r, int g, int b) {
  return static_cast<std::uint8_t>((182586 * r + 614231 * g + 62007 * b + 500000) / 1000000 + 16);
}

inline std::int64_t round_million(std::int64_t v) {
  return v >= 0 ? (v + 500000) / 1000000 : -((500000 - v) / 1000000);
}

// floor(s / 1e6) for s < 2^28 in 32-bit lanes (AVX2 has no 64-bit multiply): 1e6 = 2^6 x 15625,
// so shift first; t x 537 / 2^23 over-estimates t / 15625 by less than one, and one compare
// corrects it. Checked against the division for every s below 2^28.
inline std::uint32_t div_million(std::uint32_t s) {
  const std::uint32_t t = s >> 6;
  std::uint32_t q = (t * 537u) >> 23;
  q -= q * 15625u > t ? 1u : 0u;
  return q;
}

// A pixel as one 32-bit word (B, G, R, X from the lowest byte up).
inline std::uint32_t pixel_word(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// One pair of rows: two rows of luma and one row of chroma.
// O3 for the loop vectoriser (the build is O2); the AVX2 clone takes 8 to 32 pixels a step, the
// AVX-512 one (x86-64-v4) about halves its time again. Each pixel is read as one word and its
// channels taken out by shifts and masks: the vectoriser then loads whole vectors of pixels,
// where byte-wise reads of the interleaved channels cost it a third more time.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default"), gnu::optimize("O3")]] void convert_row_pair(
    const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint8_t* __restrict y_top,
    std::uint8_t* __restrict y_bottom, std::uint8_t* __restrict uv, std::uint32_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t p = pixel_word(top + 4 * x);
    const std::uint32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    y_top[x] = static_cast<std::uint8_t>(div_million(182586 * r + 614231 * g + 62007 * b + 500000) + 16);
  }
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t p = pixel_word(bottom + 4 * x);
    const std::uint32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    y_bottom[x] = static_cast<std::uint8_t>(div_million(182586 * r + 614231 * g + 62007 * b + 500000) + 16);
  }
  for (std::size_t i = 0; i < width / 2; ++i) {
    const std::uint32_t a0 = pixel_word(top + 8 * i), a1 = pixel_word(top + 8 * i + 4);
    const std::uint32_t c0 = pixel_word(bottom + 8 * i), c1 = pixel_word(bottom + 8 * i + 4);
    // Blue and red summed side by side in one word's two halves (at most 1,020 each, so
    // neither reaches the other), green alone.
    const std::uint32_t br = (a0 & 0x00FF00FF) + (a1 & 0x00FF00FF) + (c0 & 0x00FF00FF) + (c1 & 0x00FF00FF);
    const std::uint32_t gs = ((a0 >> 8) & 0xFF) + ((a1 >> 8) & 0xFF) + ((c0 >> 8) & 0xFF) + ((c1 >> 8) & 0xFF);
    const auto bm = static_cast<std::int32_t>(((br & 0xFFFF) + 2) >> 2);
    const auto rm = static_cast<std::int32_t>(((br >> 16) + 2) >> 2);
    const auto gm = static_cast<std::int32_t>((gs + 2) >> 2);
    const std::int32_t u = 439216 * bm - 100644 * rm - 338572 * gm;
    const std::int32_t v = 439216 * rm - 398942 * gm - 40274 * bm;
    // Adding 128 x 1e6 first keeps everything non-negative; the one-off for negative values
    // turns round-half-up into round-half-away-from-zero.
    const auto wu = static_cast<std::uint32_t>(u + 128'500'000 - (u < 0 ? 1 : 0));
    const auto wv = static_cast<std::uint32_t>(v + 128'500'000 - (v < 0 ? 1 : 0));
    uv[2 * i] = static_cast<std::uint8_t>(div_million(wu));
    uv[2 * i + 1] = static_cast<std::uint8_t>(div_million(wv));
  }
}

std::expected<void, CodecError> check_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
    return std::unexpected(CodecError::InvalidFrameDimensions{width, height});
  if (static_cast<std::uint64_t>(width) * height >= (std::uint64_t{1} << 62))
    return std::unexpected(CodecError::FrameTooLarge{width, height});
  return {};
}

// Row pairs [first_pair, end_pair) of `out`, which already has the picture's size.
void convert_pairs(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::size_t row_bytes,
                   std::uint32_t first_pair, std::uint32_t end_pair, Nv12Frame& out) {
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  std::uint8_t* y = out.data.data();
  std::uint8_t* uv = y + luma;
  // Row pairs are independent.
  support::RowPool::shared().run(end_pair - first_pair, 64, [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t j = first_pair + from; j != first_pair + to; ++j) {
      const std::uint8_t* top = bgra + static_cast<std::size_t>(2 * j) * row_bytes;
      convert_row_pair(top, top + row_bytes, y + static_cast<std::size_t>(2 * j) * width,
                       y + static_cast<std::size_t>(2 * j + 1) * width, uv + static_cast<std::size_t>(j) * width,
                       width);
    }
  });
}

Nv12Frame convert_rows(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::size_t row_bytes,
                       Nv12Frame out) {
  out.width = width;
  out.height = height;
  out.stride = width;
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  // A picture of the size before keeps its storage: no allocation, no zero fill, no page faults.
  out.data.resize(luma + luma / 2);
  convert_pairs(bgra, width, height, row_bytes, 0, height / 2, out);
  return out;
}

}  // namespace

Nv12Frame convert_bgra_to_nv12_reference(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                         std::uint32_t height) {
  Nv12Frame out;
  out.width = width;
  out.height = height;
  out.stride = width;
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  out.data.resize(luma + luma / 2);
  for (std::size_t p = 0; p < luma; ++p) out.data[p] = luma_reference(bgra[4 * p + 2], bgra[4 * p + 1], bgra[4 * p]);
  for (std::uint32_t j = 0; j < height / 2; ++j) {
    for (std::uint32_t i = 0; i < width / 2; ++i) {
      std::int64_t sum[3] = {0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx)
          for (int c = 0; c < 3; ++c)
            sum[c] +=
                bgra[(static_cast<std::size_t>(2 * j + dy) * width + 2 * i + dx) * 4 + static_cast<std::size_t>(c)];
      const std::int64_t bm = (sum[0] + 2) / 4, gm = (sum[1] + 2) / 4, rm = (sum[2] + 2) / 4;
      const std::int64_t u = round_million(439216 * bm - 100644 * rm - 338572 * gm);
      const std::int64_t v = round_million(439216 * rm - 398942 * gm - 40274 * bm);
      out.data[luma + static_cast<std::size_t>(j) * width + 2 * i] = static_cast<std::uint8_t>(u + 128);
      out.data[luma + static_cast<std::size_t>(j) * width + 2 * i + 1] = static_cast<std::uint8_t>(v + 128);
    }
  }
  return out;
}

std::expected<Nv12Frame, CodecError> convert_bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                          std::uint32_t height) {
  if (auto ok = check_dimensions(width, height); !ok) return std::unexpected(ok.error());
  const std::uint64_t expected = static_cast<std::uint64_t>(width) * height * 4;
  if (bgra.size() != expected) return std::unexpected(CodecError::InvalidBufferLength{expected, bgra.size()});
  return convert_rows(bgra.data(), width, height, static_cast<std::size_t>(width) * 4, Nv12Frame{});
}

std::expected<Nv12Frame, CodecError> convert_bgra_to_nv12_even(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                               std::uint32_t height, std::size_t row_bytes,
                                                               Nv12Frame recycled) {
  const std::uint32_t even_width = width & ~1u;
  const std::uint32_t even_height = height & ~1u;
  if (even_width == 0 || even_height == 0) return std::unexpected(CodecError::InvalidFrameDimensions{width, height});
  if (auto ok = check_dimensions(even_width, even_height); !ok) return std::unexpected(ok.error());
  const std::uint64_t expected = static_cast<std::uint64_t>(row_bytes) * height;
  if (row_bytes < static_cast<std::size_t>(width) * 4 || bgra.size() != expected)
    return std::unexpected(
        CodecError::InvalidBufferLength{static_cast<std::uint64_t>(width) * height * 4, bgra.size()});
  return convert_rows(bgra.data(), even_width, even_height, row_bytes, std::move(recycled));
}

std::expected<void, CodecError> update_nv12_rows(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                 std::uint32_t height, std::size_t row_bytes, std::uint32_t first_row,
                                                 std::uint32_t end_row, Nv12Frame& picture) {
  const std::uint32_t even_width = width & ~1u;
  const std::uint32_t even_height = height & ~1u;
  if (picture.width != even_width || picture.height != even_height || even_width == 0 || even_height == 0 ||
      picture.data.size() != static_cast<std::size_t>(even_width) * even_height * 3 / 2)
    return std::unexpected(CodecError::InvalidFrameDimensions{width, height});
  const std::uint64_t expected = static_cast<std::uint64_t>(row_bytes) * height;
  if (row_bytes < static_cast<std::size_t>(width) * 4 || bgra.size() != expected)
    return std::unexpected(
        CodecError::InvalidBufferLength{static_cast<std::uint64_t>(width) * height * 4, bgra.size()});
  // The pairs that hold a changed row; a last odd row is not part of the picture.
  const std::uint32_t first_pair = std::min(first_row, even_height) / 2;
  const std::uint32_t end_pair = (std::min(end_row, even_height) + 1) / 2;
  if (first_pair < end_pair)
    convert_pairs(bgra.data(), even_width, even_height, row_bytes, first_pair, end_pair, picture);
  return {};
}

// ---- NV12 → BGRA -------------------------------------------------------------------------

namespace {

// One row. (v + 512) >> 10 differs from the division by 1024 only for negative v, which the
// clamp turns into 0 either way; the shift lets the loop vectorise (O3: the build is O2; the
// AVX2 clone takes 16 pixels a step). A pixel goes out as one little-endian word B, G, R, 255.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default"), gnu::optimize("O3")]] std::uint32_t convert_nv12_row(
    const std::uint8_t* __restrict yrow, const std::uint8_t* __restrict uvrow, std::uint32_t* __restrict dst,
    std::uint32_t width) {
  const auto pixel = [](std::int32_t luma, std::int32_t d, std::int32_t e, std::uint32_t& nonzero) {
    const std::int32_t c = 1164 * (luma - 16);
    const std::int32_t r = std::clamp((c + 1793 * e + 512) >> 10, 0, 255);
    const std::int32_t g = std::clamp((c - 213 * d - 533 * e + 512) >> 10, 0, 255);
    const std::int32_t b = std::clamp((c + 2112 * d + 512) >> 10, 0, 255);
    nonzero += std::uint32_t(b != 0) + std::uint32_t(g != 0) + std::uint32_t(r != 0) + 1;
    return std::uint32_t(b) | std::uint32_t(g) << 8 | std::uint32_t(r) << 16 | 0xFF000000u;
  };
  std::uint32_t nonzero = 0;
  const std::uint32_t pairs = width / 2;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::int32_t d = std::int32_t(uvrow[2 * i]) - 128;
    const std::int32_t e = std::int32_t(uvrow[2 * i + 1]) - 128;
    dst[2 * i] = pixel(yrow[2 * i], d, e, nonzero);
    dst[2 * i + 1] = pixel(yrow[2 * i + 1], d, e, nonzero);
  }
  if (width % 2 != 0) {
    const std::uint32_t x = width - 1;
    dst[x] = pixel(yrow[x], std::int32_t(uvrow[x]) - 128, std::int32_t(uvrow[x + 1]) - 128, nonzero);
  }
  return nonzero;
}

}  // namespace

std::expected<BgraConversion, CodecError> convert_nv12_to_bgra(std::span<const std::uint8_t> nv12, std::uint32_t S,
                                                               std::uint32_t R, BgraFrameBuffer& out) {
  const std::uint32_t W = out.width, H = out.height;
  if (S % 2 != 0 || S == 0 || R == 0 || W > S || R % 2 != 0 || H > R) {
    return std::unexpected(CodecError::InvalidFrameDimensions{S, R});
  }
  std::uint64_t luma = 0, expected = 0;
  if (__builtin_mul_overflow(std::uint64_t(S), std::uint64_t(R), &luma) ||
      __builtin_add_overflow(luma, luma / 2, &expected)) {
    return std::unexpected(CodecError::FrameTooLarge{S, R});
  }
  if (nv12.size() != expected) return std::unexpected(CodecError::InvalidBufferLength{expected, nv12.size()});
  const std::size_t needed = std::size_t(W) * H * 4;
  if (out.bytes.size() != needed) out.bytes.assign(needed, 0);
  // Rows are independent; a 1920x1080 picture takes a few milliseconds on one core.
  const std::uint64_t nonzero = support::parallel_sum(H, 64, [&](std::size_t begin, std::size_t end) {
    std::uint64_t sum = 0;
    for (std::size_t y = begin; y != end; ++y) {
      std::uint32_t* dst = reinterpret_cast<std::uint32_t*>(out.bytes.data() + y * W * 4);
      sum += convert_nv12_row(nv12.data() + y * S, nv12.data() + (std::size_t(R) + y / 2) * S, dst, W);
    }
    return sum;
  });
  return BgraConversion{needed, nonzero};
}

}  // namespace velmar::remote_control
