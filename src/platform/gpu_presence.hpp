#pragma once

#include <filesystem>

namespace velmar::platform {

// Whether the machine has a GPU that renders: a DRM render node (renderD*) in `dri`. Without
// one, the GL that a web view composites with is Mesa's software rasteriser.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace velmar::platform
