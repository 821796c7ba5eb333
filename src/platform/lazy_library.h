// Shared libraries that only some starts need (the window's, the tar reader),
// loaded when first needed instead of by the dynamic loader at every start,
// where mapping and relocating them costs more than the rest of an
// up-to-date start does.
//
// The code that calls such a library is compiled against its headers as
// usual; it links, instead of the library, one stub per function it calls
// (ZEL_LAZY_STUBS below), which jumps through a slot that `load` fills from
// the library. Callers that can report a failure call `load` first and turn
// its error into their own; a stub reached before that loads the library
// itself and ends the process with a message when it cannot.
//
// x86-64 ELF only (the stubs are assembly); elsewhere the build links the
// libraries as before (ZEL_LAZY_LIBRARIES off) and `load` has nothing to do.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace zel::platform {

struct LazySymbol {
    const char* name;
    void** slot;
};

struct LazyLibraryPart {
    const char* soname;  // as the dynamic loader finds it, e.g. "libglfw.so.3"
    std::span<const LazySymbol> symbols;
};

class LazyLibraries {
  public:
    explicit LazyLibraries(std::span<const LazyLibraryPart> parts) : parts_(parts) {}

    // Loads every part once per process and fills its symbols' slots. Fails,
    // the same way at every call, with "{soname}: {the loader's message}".
    [[nodiscard]] Status load();

    // For the stubs: load, or end the process with the error on the
    // standard error stream.
    void load_or_abort();

  private:
    std::span<const LazyLibraryPart> parts_;
    std::once_flag once_;
    std::optional<std::string> error_;
};

}  // namespace zel::platform

// ZEL_LAZY_STUBS(resolve, "sym1 sym2 ..."): defines a stub for each listed
// function, jumping through the `void*` slot `zel_lazy_slot_<name>` (defined
// by the caller, extern "C", null until loaded); a stub that finds its slot
// empty calls `resolve` (extern "C", no arguments, fills the slots or ends
// the process) with the arguments' registers saved, and tries again. The
// stubs are hidden: a library loaded later never binds to them.
#define ZEL_LAZY_STUB_MACRO                                    \
    ".macro zel_lazy_stub name, resolve\n"                     \
    ".pushsection .text\n"                                     \
    ".globl \\name\n"                                          \
    ".hidden \\name\n"                                         \
    ".type \\name, @function\n"                                \
    ".p2align 4\n"                                             \
    "\\name:\n"                                                \
    "  movq zel_lazy_slot_\\name(%rip), %r11\n"                \
    "  testq %r11, %r11\n"                                     \
    "  jz 1f\n"                                                \
    "  jmpq *%r11\n"                                           \
    "1:\n"                                                     \
    "  pushq %rdi\n  pushq %rsi\n  pushq %rdx\n  pushq %rcx\n" \
    "  pushq %r8\n  pushq %r9\n  pushq %rax\n"                 \
    "  subq $128, %rsp\n"                                      \
    "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n"      \
    "  movdqu %xmm2, 32(%rsp)\n  movdqu %xmm3, 48(%rsp)\n"     \
    "  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n"     \
    "  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"    \
    "  call \\resolve\n"                                       \
    "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n"      \
    "  movdqu 32(%rsp), %xmm2\n  movdqu 48(%rsp), %xmm3\n"     \
    "  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n"     \
    "  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"    \
    "  addq $128, %rsp\n"                                      \
    "  popq %rax\n  popq %r9\n  popq %r8\n  popq %rcx\n"       \
    "  popq %rdx\n  popq %rsi\n  popq %rdi\n"                  \
    "  jmp \\name\n"                                           \
    ".size \\name, .-\\name\n"                                 \
    ".popsection\n"                                            \
    ".endm\n"

// Helpers for a list of names given as an X-macro `LIST(X)`.
#define ZEL_LAZY_SLOT_DEFINITION(name)    \
    extern "C" {                          \
    void* zel_lazy_slot_##name = nullptr; \
    }
#define ZEL_LAZY_SYMBOL_ENTRY(name) ::zel::platform::LazySymbol{#name, &zel_lazy_slot_##name},
