#pragma once
// The bytes a transfer test sends: a text of lower-case letters or binary bytes, neither
// repeating within a short span, so that a part lost, doubled or moved shows.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar::testing {

inline std::vector<std::uint8_t> pattern(std::size_t size, bool text) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i)
    v[i] = text ? std::uint8_t('a' + (i * 7 + i / 26) % 26) : std::uint8_t(i * 13 + i / 251);
  return v;
}

}  // namespace velmar::testing
