// The rules that unpacking a ZIP from its complete file and from its front
// share: names, budget loads, file writes and link targets.
#include "archive/zip_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "archive/texts.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "confined/confined_path.h"
#include "flush/flush.h"

namespace zel::archive::zip_write {

// The path below the destination that a ZIP entry name stands for: cut at
// the first NUL, backslashes taken as separators, and only ordinary named
// components kept (root, "." and ".." dropped). May be empty.
fs::path entry_relative_path(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    fs::path relative;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (!part.empty() && part != "." && part != "..") {
            relative /= fs::path(std::string(part));
        }
    }
    return relative;
}

// What a file or link entry of a ZIP takes on disk.
confined::SpaceBudget::Load entry_load(const confined::SpaceBudget& budget,
                                       const zip::Entry& entry) {
    return entry.is_symlink() ? budget.symlink(entry.uncompressed_size)
                              : budget.file(entry.uncompressed_size);
}

// One file entry: parent, file, data, mode, close. Every step below the
// destination is opened without following links.
Status write_file(const zip::Entry& entry, zip::EntryReader& reader, int destination_fd,
                  const fs::path& destination, const fs::path& relative, ParentCache& parent,
                  std::uint8_t* buffer, FileHasher* hasher, bool* replaced) {
    if (relative.empty()) {
        return fail(fmt::format(texts::CANNOT_CREATE_FILE, os_error(EISDIR)));
    }
    const fs::path parent_relative = relative.parent_path();
    if (!parent.fd.valid() || parent.relative != parent_relative) {
        auto opened =
            confined::open_directory_below(destination_fd, destination, parent_relative, true);
        if (!opened) {
            return fail(fmt::format(texts::CANNOT_CREATE_PARENT_DIR, os_error(opened.error().err)));
        }
        parent = {parent_relative, std::move(*opened)};
    }
    if (replaced != nullptr) {
        struct stat there {};
        *replaced = ::fstatat(parent.fd.get(), relative.filename().c_str(), &there,
                              AT_SYMLINK_NOFOLLOW) == 0;
    }
    UniqueFd file(::openat(parent.fd.get(), relative.filename().c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return fail(fmt::format(texts::CANNOT_CREATE_FILE, os_error(errno)));
    }
    flush::WriteBack writeback(file.get());
    std::int64_t written_bytes = 0;
    for (;;) {
        auto n = reader.read({buffer, COPY_BUFFER});
        if (!n) {
            return fail(fmt::format(texts::CANNOT_EXTRACT_FILE, n.error()));
        }
        if (*n == 0) {
            break;
        }
        if (auto written = write_all(file.get(), buffer, *n); !written) {
            return fail(fmt::format(texts::CANNOT_EXTRACT_FILE, written.error()));
        }
        written_bytes += static_cast<std::int64_t>(*n);
        writeback.written_up_to(written_bytes);
    }
    // Permission bits only: an archive never makes a set-user-ID,
    // set-group-ID or sticky file.
    if (auto mode = entry.mode()) {
        ::fchmod(file.get(), static_cast<mode_t>(*mode & 0777));  // failure ignored
    }
    writeback.finish();
    if (file.close() != 0) {
        return fail(fmt::format(texts::CANNOT_EXTRACT_FILE, os_error(errno)));
    }
    if (hasher != nullptr) {
        UniqueFd written(::openat(parent.fd.get(), relative.filename().c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (written.valid()) {
            hasher->add(std::move(written), relative.native());
        }
    }
    return {};
}

// The target of a link entry, read whole.
Result<std::string> read_link_target(const zip::Archive& archive, const zip::Entry& entry) {
    auto reader = archive.open_entry(entry);
    if (!reader) {
        return fail(fmt::format(texts::ZIP_ENTRY_ERROR, reader.error()));
    }
    std::string target(MAX_LINK_TARGET + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        auto n = (*reader)->read(
            {reinterpret_cast<std::uint8_t*>(target.data()) + got, target.size() - got});
        if (!n) {
            return fail(fmt::format(texts::CANNOT_EXTRACT_FILE, n.error()));
        }
        if (*n == 0 || got + *n == target.size()) {
            got += *n;
            break;
        }
        got += *n;
    }
    target.resize(got);
    return target;
}

// A link may only lead to what the tree itself holds: its target is
// relative, climbs with leading ".." steps at most to the destination, and
// then only descends. No ".." after a name: that name may be a link itself
// ("l" -> "." then "m" -> "l/.."), and every link obeying the rule keeps
// every path through links inside.
bool link_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.size() > MAX_LINK_TARGET || target.starts_with('/') ||
        target.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t depth = 0;
    for (const fs::path& step : link.parent_path()) {
        if (!step.empty()) {
            ++depth;
        }
    }
    bool descending = false;
    for (const fs::path& step : fs::path(target)) {
        if (step.empty() || step == ".") {
            continue;
        }
        if (step == "..") {
            if (descending || depth == 0) {
                return false;
            }
            --depth;
        } else {
            descending = true;
        }
    }
    return true;
}

// Every link entry is checked before anything is written, so an archive
// with one bad link leaves nothing behind.
Status check_links(const zip::Archive& archive) {
    for (auto cursor = archive.entries(); !cursor.done();) {
        auto entry = cursor.next();
        if (!entry) {
            return fail(fmt::format(texts::CANNOT_READ_ZIP, entry.error()));
        }
        if (!entry->is_symlink()) {
            continue;
        }
        auto target = read_link_target(archive, *entry);
        if (!target) {
            return fail(target.error());
        }
        if (!link_stays_inside(entry_relative_path(entry->name), *target)) {
            return fail(fmt::format(
                texts::CANNOT_READ_ZIP,
                zip::invalid_archive(fmt::format(texts::LINK_OUTSIDE, lossy_utf8(entry->name)))));
        }
    }
    return {};
}

}  // namespace zel::archive::zip_write
