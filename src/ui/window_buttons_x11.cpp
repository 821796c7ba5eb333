// X11: the Motif window-manager hints, which most window managers honour,
// allow the window to be moved and closed and show a title and a menu, but no
// minimize, maximize or resize. (Not resizable already makes most managers
// drop maximize; this also covers minimize.) window_buttons_mac.mm is the
// macOS counterpart.
#include "ui/window_buttons.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// GLFW's native access for X11, as <GLFW/glfw3native.h> declares it; that
// header would also pull in the XRandR development headers for nothing.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace zel {

namespace {

// The layout of the _MOTIF_WM_HINTS property: five 32-bit items, passed to
// Xlib as longs.
struct MotifHints {
    unsigned long flags;
    unsigned long functions;
    unsigned long decorations;
    long input_mode;
    unsigned long status;
};

constexpr unsigned long HINTS_FUNCTIONS = 1UL << 0;
constexpr unsigned long HINTS_DECORATIONS = 1UL << 1;
constexpr unsigned long FUNCTION_MOVE = 1UL << 2;
constexpr unsigned long FUNCTION_CLOSE = 1UL << 5;
constexpr unsigned long DECORATION_BORDER = 1UL << 1;
constexpr unsigned long DECORATION_TITLE = 1UL << 3;
constexpr unsigned long DECORATION_MENU = 1UL << 4;

}  // namespace

void keep_only_close_button(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    ::Window handle = glfwGetX11Window(window);
    if (display == nullptr || handle == 0) {
        return;
    }
    Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    MotifHints hints{HINTS_FUNCTIONS | HINTS_DECORATIONS, FUNCTION_MOVE | FUNCTION_CLOSE,
                     DECORATION_BORDER | DECORATION_TITLE | DECORATION_MENU, 0, 0};
    XChangeProperty(display, handle, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&hints), 5);
    XFlush(display);
}

}  // namespace zel
