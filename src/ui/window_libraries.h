// The window's shared libraries (GLFW, OpenGL, X11, stb), which a build with
// ZEL_LAZY_LIBRARIES loads only when a window is about to open.
#pragma once

#include "common/result.h"

namespace zel::ui {

// Each loads its part once per process: stb (the logo's PNG decoder, the
// fonts' rasterizer) and the window system's (GLFW, OpenGL, X11). Fails with
// the dynamic loader's message; a build that links them as usual always
// succeeds.
[[nodiscard]] Status load_image_library();
[[nodiscard]] Status load_window_libraries();

}  // namespace zel::ui
