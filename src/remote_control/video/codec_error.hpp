#pragma once
// The error of the H.264 encoder and decoder sessions and of the NV12 picture checks, shared by
// the host's encode path and the controller's decode path.

#include <cstdint>
#include <string>
#include <variant>

namespace velmar::remote_control {

class CodecError {
 public:
  struct InvalidFrameDimensions {
    std::uint32_t width, height;
  };
  struct InvalidBufferLength {
    std::uint64_t expected, actual;
  };
  struct FrameTooLarge {
    std::uint32_t width, height;
  };
  struct FrameSizeMismatch {
    std::uint32_t expected_width, expected_height, actual_width, actual_height;
  };
  struct InvalidStride {
    std::uint32_t expected, actual;
  };
  struct InvalidEncoderParameters {
    std::uint32_t frame_rate, bit_rate;
  };
  struct InvalidDecoderParameters {
    std::uint32_t frame_rate;
  };
  struct EncoderUnavailable {};
  struct Initialization {
    std::string text;
  };
  struct Query {
    std::string text;
  };
  struct MediaType {
    std::string text;
  };
  struct Encode {
    std::string text;
  };
  struct Decode {
    std::string text;
  };
  // Variant order is fixed.
  using Value = std::variant<InvalidFrameDimensions, InvalidBufferLength, FrameTooLarge, FrameSizeMismatch,
                             InvalidStride, InvalidEncoderParameters, InvalidDecoderParameters, EncoderUnavailable,
                             Initialization, Query, MediaType, Encode, Decode>;

  template <typename V>
  requires std::is_constructible_v<Value, V> CodecError(V v)
      : value_(std::move(v)) {}  // NOLINT: implicit from a variant alternative

  const Value& value() const { return value_; }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

 private:
  Value value_;
};

// The Chinese display text of the error.
std::string display_message(const CodecError& e);
// Variant name and values on one line.
std::string diagnostic_form(const CodecError& e);

}  // namespace velmar::remote_control
