// Stubs for every libarchive function the tar reader calls. A function
// missing here is a link error, never a failure at run time.
#include "archive/archive_library.h"

#ifdef ZEL_LAZY_LIBRARIES

#include "platform/lazy_library.h"

// clang-format off
#define ZEL_ARCHIVE_SYMBOLS(X)          \
    X(archive_entry_filetype)           \
    X(archive_entry_hardlink)           \
    X(archive_entry_mtime)              \
    X(archive_entry_mtime_nsec)         \
    X(archive_entry_pathname)           \
    X(archive_entry_pathname_utf8)      \
    X(archive_entry_perm)               \
    X(archive_entry_size)               \
    X(archive_entry_size_is_set)        \
    X(archive_entry_sparse_count)       \
    X(archive_entry_sparse_next)        \
    X(archive_entry_sparse_reset)       \
    X(archive_entry_symlink)            \
    X(archive_entry_symlink_utf8)       \
    X(archive_error_string)             \
    X(archive_filter_code)              \
    X(archive_read_data_block)          \
    X(archive_read_free)                \
    X(archive_read_new)                 \
    X(archive_read_next_header)         \
    X(archive_read_open)                \
    X(archive_read_open_fd)             \
    X(archive_read_support_filter_gzip) \
    X(archive_read_support_format_tar)  \
    X(archive_set_error)
// clang-format on

ZEL_ARCHIVE_SYMBOLS(ZEL_LAZY_SLOT_DEFINITION)

namespace {

// One entry for each name in ZEL_ARCHIVE_SYMBOLS, all bound to the libarchive library named by
// ZEL_SONAME_ARCHIVE.
constexpr zel::platform::LazySymbol SYMBOLS[] = {ZEL_ARCHIVE_SYMBOLS(ZEL_LAZY_SYMBOL_ENTRY)};
constexpr zel::platform::LazyLibraryPart PARTS[] = {{ZEL_SONAME_ARCHIVE, SYMBOLS}};

// Created on first use and shared by the stubs' resolver and load_archive_library, so the library
// is loaded once per process.
zel::platform::LazyLibraries& library() {
    static zel::platform::LazyLibraries loaded(PARTS);
    return loaded;
}

}  // namespace

// Named as the resolver in each stub emitted below, so the first call through any stub loads the
// library.
extern "C" void zel_lazy_resolve_archive() {
    library().load_or_abort();
}

// Expands to one zel_lazy_stub line per symbol, each naming zel_lazy_resolve_archive; the asm
// assembles them after ZEL_LAZY_STUB_MACRO.
#define ZEL_ARCHIVE_STUB(name) "zel_lazy_stub " #name ", zel_lazy_resolve_archive\n"
asm(ZEL_LAZY_STUB_MACRO ZEL_ARCHIVE_SYMBOLS(ZEL_ARCHIVE_STUB));

namespace zel::archive {

// Loading through here first lets a failure come back as a Status.
Status load_archive_library() {
    return library().load();
}

}  // namespace zel::archive

#else

namespace zel::archive {

// Without ZEL_LAZY_LIBRARIES the library is linked as usual, so there is nothing to load.
Status load_archive_library() {
    return {};
}

}  // namespace zel::archive

#endif
