/*
 * Turns a CodecError into text in two forms: a Chinese sentence for display and a one-line form
 * with the variant name for diagnostics. Both functions read the variant through value() and pass
 * it to std::visit with one lambda per alternative, so the type held by the error alone picks the
 * text. No state is shared and no call order is needed; each call builds a new string and leaves
 * the error unchanged. An alternative added to CodecError::Value needs a lambda in both functions,
 * or std::visit does not compile.
 */
#include "remote_control/video/codec_error.hpp"

#include <fmt/format.h>

#include "support/diagnostic.hpp"

namespace velmar::remote_control {

namespace {
// Merges several lambdas into one callable by inheriting from each of them. The using declaration
// brings their call operators into one overload set; without it, a call would be ambiguous between
// the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its base types from the lambdas, whose closure types have no name that
// could be written out.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string display_message(const CodecError& e) {
  using E = CodecError;
  // std::visit needs the same return type from every lambda. That is why the EncoderUnavailable
  // case wraps its literal in std::string: a bare literal would return const char* and break the
  // build.
  return std::visit(Overload{
                        [](const E::InvalidFrameDimensions& v) {
                          // A width of 641 and a height of 480 end the message with "641x480".
                          return fmt::format("视频帧尺寸必须是非零偶数，实际为 {}x{}", v.width, v.height);
                        },
                        [](const E::InvalidBufferLength& v) {
                          return fmt::format("BGRA8 缓冲区长度错误，预期 {} 字节，实际 {} 字节", v.expected, v.actual);
                        },
                        [](const E::FrameTooLarge& v) {
                          return fmt::format("视频帧尺寸过大，无法分配缓冲区: {}x{}", v.width, v.height);
                        },
                        [](const E::FrameSizeMismatch& v) {
                          // All four values have the same type, so swapped arguments would still
                          // compile. The expected pair must come first, then the actual pair, to
                          // match the placeholders.
                          return fmt::format("编码帧尺寸与会话不一致，预期 {}x{}，实际 {}x{}", v.expected_width,
                                             v.expected_height, v.actual_width, v.actual_height);
                        },
                        [](const E::InvalidStride& v) {
                          return fmt::format("NV12 行跨度错误，预期 {}，实际 {}", v.expected, v.actual);
                        },
                        [](const E::InvalidEncoderParameters& v) {
                          return fmt::format("H.264 编码参数无效: frame_rate={}, bit_rate={}", v.frame_rate,
                                             v.bit_rate);
                        },
                        [](const E::InvalidDecoderParameters& v) {
                          return fmt::format("H.264 解码参数无效: frame_rate={}", v.frame_rate);
                        },
                        [](const E::EncoderUnavailable&) { return std::string("H.264 编码器不可用"); },
                        [](const E::Initialization& v) { return "Media Foundation 初始化失败: " + v.text; },
                        [](const E::Query& v) { return "Media Foundation 查询失败: " + v.text; },
                        [](const E::MediaType& v) { return "Media Foundation H.264 媒体类型协商失败: " + v.text; },
                        [](const E::Encode& v) { return "Media Foundation H.264 编码失败: " + v.text; },
                        [](const E::Decode& v) { return "Media Foundation H.264 解码失败: " + v.text; },
                    },
                    e.value());
}

// Names are string literals that nothing ties to the types, so renaming an alternative or a field
// means editing its literal here too.
std::string diagnostic_form(const CodecError& e) {
  using E = CodecError;
  using support::diag_int;
  using support::diag_record;
  using support::diag_text;
  using support::diag_tuple;
  return std::visit(
      Overload{
          [](const E::InvalidFrameDimensions& v) {
            return diag_record("InvalidFrameDimensions",
                               {{"width", diag_int(v.width)}, {"height", diag_int(v.height)}});
          },
          [](const E::InvalidBufferLength& v) {
            return diag_record("InvalidBufferLength",
                               {{"expected", diag_int(v.expected)}, {"actual", diag_int(v.actual)}});
          },
          [](const E::FrameTooLarge& v) {
            return diag_record("FrameTooLarge", {{"width", diag_int(v.width)}, {"height", diag_int(v.height)}});
          },
          [](const E::FrameSizeMismatch& v) {
            return diag_record("FrameSizeMismatch", {{"expected_width", diag_int(v.expected_width)},
                                                     {"expected_height", diag_int(v.expected_height)},
                                                     {"actual_width", diag_int(v.actual_width)},
                                                     {"actual_height", diag_int(v.actual_height)}});
          },
          [](const E::InvalidStride& v) {
            return diag_record("InvalidStride", {{"expected", diag_int(v.expected)}, {"actual", diag_int(v.actual)}});
          },
          [](const E::InvalidEncoderParameters& v) {
            return diag_record("InvalidEncoderParameters",
                               {{"frame_rate", diag_int(v.frame_rate)}, {"bit_rate", diag_int(v.bit_rate)}});
          },
          [](const E::InvalidDecoderParameters& v) {
            // Uses the tuple form, so the frame rate is passed without a field name, unlike the
            // numeric cases above.
            return diag_tuple("InvalidDecoderParameters", diag_int(v.frame_rate));
          },
          [](const E::EncoderUnavailable&) { return std::string("EncoderUnavailable"); },
          [](const E::Initialization& v) { return diag_tuple("Initialization", diag_text(v.text)); },
          [](const E::Query& v) { return diag_tuple("Query", diag_text(v.text)); },
          [](const E::MediaType& v) { return diag_tuple("MediaType", diag_text(v.text)); },
          [](const E::Encode& v) { return diag_tuple("Encode", diag_text(v.text)); },
          [](const E::Decode& v) { return diag_tuple("Decode", diag_text(v.text)); },
      },
      e.value());
}

}  // namespace velmar::remote_control
