/*
 * Splits a name at its last dot and puts the number between the halves, or at the end when no dot
 * follows the first character.
 */
#include "support/file_name.hpp"

namespace velmar::support {

FileNameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered_file_name(std::string_view name, int n) {
  auto parts = split_file_name(name);
  return parts.stem + " (" + std::to_string(n) + ")" + parts.extension;
}

}  // namespace velmar::support
