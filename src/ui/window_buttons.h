// The title-bar buttons of the progress window: close only. GLFW has no switch
// for minimize and zoom, so each window system gets its own small piece.
#pragma once

struct GLFWwindow;

namespace zel {

// Asks the window system not to offer minimize and maximize (zoom) for
// `window`, keeping move and close. Call before the window is shown; window
// managers read the request when they map the window. Best effort: a window
// manager may ignore it.
void keep_only_close_button(GLFWwindow* window);

}  // namespace zel
