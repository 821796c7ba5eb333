// The window's shared libraries (GLFW, OpenGL, X11, stb), which a build with
// ZEL_LAZY_LIBRARIES loads only when a window is about to open.
#pragma once

#include "common/result.h"

namespace zel::ui {

// Loads them, once per process. Fails with the dynamic loader's message; a
// build that links them as usual always succeeds.
[[nodiscard]] Status load_window_libraries();

}  // namespace zel::ui
