// Stubs for every function of the window's libraries that the window (and
// Dear ImGui's GLFW and OpenGL back ends) calls. A function missing here is
// a link error of the launcher, never a failure at run time.
#include "ui/window_libraries.h"

#ifdef ZEL_LAZY_LIBRARIES

#include "platform/lazy_library.h"

// clang-format off
#define ZEL_GLFW_SYMBOLS(X)       \
    X(glfwCreateStandardCursor)   \
    X(glfwCreateWindow)           \
    X(glfwDestroyCursor)          \
    X(glfwDestroyWindow)          \
    X(glfwGetClipboardString)     \
    X(glfwGetCursorPos)           \
    X(glfwGetFramebufferSize)     \
    X(glfwGetInputMode)           \
    X(glfwGetJoystickAxes)        \
    X(glfwGetJoystickButtons)     \
    X(glfwGetMouseButton)         \
    X(glfwGetTime)                \
    X(glfwGetWindowAttrib)        \
    X(glfwGetWindowContentScale)  \
    X(glfwGetWindowSize)          \
    X(glfwGetX11Display)          \
    X(glfwGetX11Window)           \
    X(glfwHideWindow)             \
    X(glfwInit)                   \
    X(glfwInitHint)               \
    X(glfwMakeContextCurrent)     \
    X(glfwPollEvents)             \
    X(glfwSetCharCallback)        \
    X(glfwSetClipboardString)     \
    X(glfwSetCursor)              \
    X(glfwSetCursorEnterCallback) \
    X(glfwSetCursorPos)           \
    X(glfwSetErrorCallback)       \
    X(glfwSetInputMode)           \
    X(glfwSetKeyCallback)         \
    X(glfwSetMonitorCallback)     \
    X(glfwSetMouseButtonCallback) \
    X(glfwSetScrollCallback)      \
    X(glfwSetWindowFocusCallback) \
    X(glfwSetWindowIcon)          \
    X(glfwSetWindowShouldClose)   \
    X(glfwShowWindow)             \
    X(glfwSwapBuffers)            \
    X(glfwSwapInterval)           \
    X(glfwTerminate)              \
    X(glfwWaitEventsTimeout)      \
    X(glfwWindowHint)             \
    X(glfwWindowHintString)       \
    X(glfwWindowShouldClose)
// clang-format on
// clang-format off
#define ZEL_OPENGL_SYMBOLS(X) \
    X(glBindTexture)          \
    X(glClear)                \
    X(glClearColor)           \
    X(glDeleteTextures)       \
    X(glGenTextures)          \
    X(glGetError)             \
    X(glGetIntegerv)          \
    X(glPixelStorei)          \
    X(glTexImage2D)           \
    X(glTexParameteri)        \
    X(glViewport)
// clang-format on
#define ZEL_X11_SYMBOLS(X) X(XChangeProperty) X(XFlush) X(XInternAtom)
// clang-format off
#define ZEL_STB_SYMBOLS(X)                 \
    X(stbi_failure_reason)                 \
    X(stbi_image_free)                     \
    X(stbi_load_from_memory)               \
    X(stbrp_pack_rects)                    \
    X(stbtt_FindGlyphIndex)                \
    X(stbtt_GetFontOffsetForIndex)         \
    X(stbtt_GetFontVMetrics)               \
    X(stbtt_GetGlyphBitmapBoxSubpixel)     \
    X(stbtt_GetPackedQuad)                 \
    X(stbtt_InitFont)                      \
    X(stbtt_PackBegin)                     \
    X(stbtt_PackEnd)                       \
    X(stbtt_PackFontRangesRenderIntoRects) \
    X(stbtt_ScaleForMappingEmToPixels)     \
    X(stbtt_ScaleForPixelHeight)
// clang-format on
// clang-format off
#define ZEL_WINDOW_SYMBOLS(X) \
    ZEL_GLFW_SYMBOLS(X) ZEL_OPENGL_SYMBOLS(X) ZEL_X11_SYMBOLS(X) ZEL_STB_SYMBOLS(X)
// clang-format on

ZEL_WINDOW_SYMBOLS(ZEL_LAZY_SLOT_DEFINITION)

namespace {

using zel::platform::LazyLibraryPart;
using zel::platform::LazySymbol;

// Each table is built from the same X-macro list as the slots above and the stubs below, so a name
// added to one list gets its slot, its table entry and its stub together.
constexpr LazySymbol GLFW_SYMBOLS[] = {ZEL_GLFW_SYMBOLS(ZEL_LAZY_SYMBOL_ENTRY)};
constexpr LazySymbol OPENGL_SYMBOLS[] = {ZEL_OPENGL_SYMBOLS(ZEL_LAZY_SYMBOL_ENTRY)};
constexpr LazySymbol X11_SYMBOLS[] = {ZEL_X11_SYMBOLS(ZEL_LAZY_SYMBOL_ENTRY)};
constexpr LazySymbol STB_SYMBOLS[] = {ZEL_STB_SYMBOLS(ZEL_LAZY_SYMBOL_ENTRY)};

// GLFW first: it brings X11 with it, and a system without it has no window.
constexpr LazyLibraryPart WINDOW_PARTS[] = {
    {ZEL_SONAME_GLFW, GLFW_SYMBOLS},
    {ZEL_SONAME_OPENGL, OPENGL_SYMBOLS},
    {ZEL_SONAME_X11, X11_SYMBOLS},
};
// stb forms its own group so the logo's decoder and the fonts' rasterizer can be loaded without
// GLFW, OpenGL or X11.
constexpr LazyLibraryPart IMAGE_PARTS[] = {{ZEL_SONAME_STB, STB_SYMBOLS}};

// A function-local static is constructed on the first call, once per process, with thread-safe
// initialisation. The explicit load and the stubs' resolver reach this same object, so they share
// one loading state.
zel::platform::LazyLibraries& window_libraries() {
    static zel::platform::LazyLibraries loaded(WINDOW_PARTS);
    return loaded;
}
// The same pattern as window_libraries, for the single stb part, kept apart so each group loads on
// its own.
zel::platform::LazyLibraries& image_library() {
    static zel::platform::LazyLibraries loaded(IMAGE_PARTS);
    return loaded;
}

}  // namespace

// The stubs name this function by its plain symbol in the assembler text, so it must be extern "C"
// to keep that name unmangled.
extern "C" void zel_lazy_resolve_window() {
    window_libraries().load_or_abort();
}
// The resolver for the stb stubs only; calling any stb function reaches this one and never the
// window group's.
extern "C" void zel_lazy_resolve_image() {
    image_library().load_or_abort();
}

// Each expands to one line of assembler text that invokes zel_lazy_stub with the symbol and its
// resolver; the string literals are concatenated into the single asm block below.
#define ZEL_WINDOW_STUB(name) "zel_lazy_stub " #name ", zel_lazy_resolve_window\n"
#define ZEL_IMAGE_STUB(name) "zel_lazy_stub " #name ", zel_lazy_resolve_image\n"
// The GLFW, OpenGL and X11 names take the window resolver and the stb names take the image
// resolver, so the two groups can each be loaded without the other.
asm(ZEL_LAZY_STUB_MACRO ZEL_GLFW_SYMBOLS(ZEL_WINDOW_STUB) ZEL_OPENGL_SYMBOLS(ZEL_WINDOW_STUB)
        ZEL_X11_SYMBOLS(ZEL_WINDOW_STUB) ZEL_STB_SYMBOLS(ZEL_IMAGE_STUB));

namespace zel::ui {

// The explicit path: it hands the loader's failure back as a Status instead of going through
// load_or_abort, so a caller can test it before opening a window.
Status load_image_library() {
    return image_library().load();
}

// Same as load_image_library, for the window group.
Status load_window_libraries() {
    return window_libraries().load();
}

}  // namespace zel::ui

#else

namespace zel::ui {

// Without ZEL_LAZY_LIBRARIES the libraries are linked as usual and there is nothing to load, so
// this always reports success.
Status load_image_library() {
    return {};
}

// Same as load_image_library in this build: always success.
Status load_window_libraries() {
    return {};
}

}  // namespace zel::ui

#endif
