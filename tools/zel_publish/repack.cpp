// Entry by entry, from libarchive's reader to its writer: nothing is
// unpacked to disk, so modes, times and links stay exactly as packed.
#include "repack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/platform.h"

namespace zel::publish {

namespace {

namespace fs = std::filesystem;

// Frees the reader through archive_read_free when the unique_ptr drops it, so each early return in
// repack_without_top_folder releases the reader.
struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no message set; the fallback keeps fmt::format from getting a null pointer.
std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// `path` without its first step, or nothing for the folder itself; `top`
// is set by the first entry and every later one must share it.
Result<std::optional<std::string>> strip_first(const std::string& path,
                                               std::optional<std::string>& top) {
    // For example "./jdk/bin/java" gives "bin/java" with top "jdk", while "jdk/" and "jdk" both
    // give nothing because they name the folder itself.
    std::string rest = path;
    while (rest.starts_with("./"))
        rest.erase(0, 2);
    // Repeated "./" prefixes are all removed, so "././x" is treated like "x".
    if (rest.empty() || rest == ".")
        return std::optional<std::string>();  // the archive's root ("./")
    const std::size_t slash = rest.find('/');
    const std::string first = rest.substr(0, slash);
    if (!top)
        top = first;
    // An absolute path such as "/etc/x" has an empty first step and is refused here, even when it
    // is the first entry and set `top` to empty.
    if (first != *top || first.empty()) {
        return fail(
            fmt::format("the archive holds more than one top-level entry (\"{}\" and "
                        "\"{}\"): only an archive whose entries all lie in one folder can "
                        "be published without it",
                        lossy_utf8(*top), lossy_utf8(first)));
    }
    if (slash == std::string::npos || slash + 1 == rest.size())
        return std::optional<std::string>();
    return std::optional<std::string>(rest.substr(slash + 1));
}

}  // namespace

Status repack_without_top_folder(const fs::path& source, const fs::path& repacked, bool zip) {
    // Reads any compression filter libarchive knows, but only tar, GNU tar and seekable ZIP
    // formats; other formats fail at open or at the first header.
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    archive_read_support_format_zip_seekable(in.get());
    // 1 << 16 is the read block size in bytes (64 KiB).
    if (archive_read_open_filename(in.get(), source.c_str(), 1 << 16) != ARCHIVE_OK) {
        return fail(fmt::format("cannot read {}: {}", display_path(source), error_of(in.get())));
    }
    std::unique_ptr<archive, WriteCloser> out(archive_write_new());
    if (zip) {
        archive_write_set_format_zip(out.get());
    } else {
        // The gzip filter is added before the pax format; together they produce a gzip-compressed
        // tar.
        archive_write_add_filter_gzip(out.get());
        archive_write_set_format_pax_restricted(out.get());
    }
    if (archive_write_open_filename(out.get(), repacked.c_str()) != ARCHIVE_OK) {
        return fail(
            fmt::format("cannot write {}: {}", display_path(repacked), error_of(out.get())));
    }
    std::optional<std::string> top;
    std::size_t written = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // Warnings are accepted and the entry is still copied; only ARCHIVE_FAILED and
        // ARCHIVE_FATAL stop the repack.
        if (r < ARCHIVE_WARN) {
            return fail(
                fmt::format("cannot read {}: {}", display_path(source), error_of(in.get())));
        }
        const char* name = archive_entry_pathname(entry);
        auto stripped = strip_first(name != nullptr ? name : "", top);
        if (!stripped)
            return fail(stripped.error());
        // An entry that strips to nothing must be the root or the top folder. A regular file in
        // that place means the archive holds a single file rather than a folder to strip.
        if (!*stripped) {
            if (archive_entry_filetype(entry) != AE_IFDIR) {
                return fail(fmt::format("\"{}\" is a file, not a folder to strip",
                                        lossy_utf8(top.value_or(""))));
            }
            continue;  // the archive's root or the folder itself
        }
        archive_entry_set_pathname(entry, (*stripped)->c_str());
        // Hard link targets are stripped against the same `top`. A link to the folder itself or
        // into another top folder is refused, because its target would not exist in the repacked
        // archive.
        if (const char* link = archive_entry_hardlink(entry)) {
            auto target = strip_first(link, top);
            if (!target || !*target)
                return fail(fmt::format("hard link \"{}\" leads outside \"{}\"", lossy_utf8(name),
                                        lossy_utf8(*top)));
            archive_entry_set_hardlink(entry, (*target)->c_str());
        }
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            return fail(
                fmt::format("cannot write {}: {}", display_path(repacked), error_of(out.get())));
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int data;
        // Data is copied block by block until the reader stops returning ARCHIVE_OK; the `offset`
        // it reports is not used.
        while ((data = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data(out.get(), block, size) < 0) {
                return fail(fmt::format("cannot write {}: {}", display_path(repacked),
                                        error_of(out.get())));
            }
        }
        // The loop also ends on a warning or an error, and only ARCHIVE_EOF means the entry's data
        // is complete.
        if (data != ARCHIVE_EOF) {
            return fail(
                fmt::format("cannot read {}: {}", display_path(source), error_of(in.get())));
        }
        ++written;
    }
    // Counts only entries kept below the top folder, so an archive that holds just the folder, or
    // nothing at all, is refused.
    if (written == 0) {
        return fail("the archive holds nothing below its top-level folder");
    }
    // Closing writes the gzip trailer or the ZIP central directory, so a failure here leaves an
    // unusable archive and is reported.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return fail(
            fmt::format("cannot write {}: {}", display_path(repacked), error_of(out.get())));
    }
    return {};
}

}  // namespace zel::publish
