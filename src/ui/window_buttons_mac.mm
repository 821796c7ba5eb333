// macOS: a window that may not be minimized or zoomed. GLFW already leaves the
// zoom button inactive for a window that cannot be resized; minimize goes with
// the style mask. Built only for macOS (not compiled on the Linux build).
#include "ui/window_buttons.h"

#import <Cocoa/Cocoa.h>

#define GLFW_INCLUDE_NONE
#define GLFW_EXPOSE_NATIVE_COCOA
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace zel {

void keep_only_close_button(GLFWwindow* window) {
    NSWindow* handle = glfwGetCocoaWindow(window);
    if (handle == nil) {
        return;
    }
    [handle setStyleMask:[handle styleMask] & ~NSWindowStyleMaskMiniaturizable];
    [[handle standardWindowButton:NSWindowZoomButton] setEnabled:NO];
}

}  // namespace zel
