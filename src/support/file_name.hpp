#pragma once
// How a taken file name is numbered: "name (n).ext", the extension being what follows the last
// dot ("a.tar.gz" numbers as "a.tar (1).gz"); a leading dot is part of the stem (".bashrc (1)").

#include <string>
#include <string_view>

namespace velmar::support {

struct FileNameParts {
  std::string stem;
  std::string extension;  // with its dot; empty when there is none
};
FileNameParts split_file_name(std::string_view name);

// "stem (n).ext" of the name.
std::string numbered_file_name(std::string_view name, int n);

}  // namespace velmar::support
