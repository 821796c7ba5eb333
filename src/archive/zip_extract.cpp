// ZIP extraction into a directory through our own reader: every entry's
// path confined to the destination, link targets checked before anything is
// written, and every entry weighed against the installation's space budget.
#include "archive/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/texts.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "confined/confined_path.h"
#include "flush/flush.h"
#include "platform/platform.h"

namespace zel::archive {

namespace fs = std::filesystem;

namespace {

// Size of the buffer through which entry data flows.
constexpr std::size_t COPY_BUFFER = 256 * 1024;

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

// The directory of the last file entry, kept open: entries usually come
// directory by directory, so most need no walk at all.
struct ParentCache {
    fs::path relative;
    UniqueFd fd;
};

// One file entry: parent, file, data, mode, close. Every step below the
// destination is opened without following links.
Status extract_zip_file(const zip::Entry& entry, zip::EntryReader& reader, int destination_fd,
                        const fs::path& destination, const fs::path& relative, ParentCache& parent,
                        std::uint8_t* buffer, FileHasher* hasher) {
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

// Longest link target read from an entry; a real one is a short path.
constexpr std::size_t MAX_LINK_TARGET = 4096;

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

Status extract_zip_link(const zip::Archive& archive, const zip::Entry& entry, int destination_fd,
                        const fs::path& destination, const fs::path& relative) {
    if (relative.empty()) {
        return fail(fmt::format(texts::CANNOT_CREATE_FILE, os_error(EISDIR)));
    }
    auto target = read_link_target(archive, entry);
    if (!target) {
        return fail(target.error());
    }
    if (!link_stays_inside(relative, *target)) {  // the file changed since the check
        return fail(zip::invalid_archive(fmt::format(texts::LINK_OUTSIDE, lossy_utf8(entry.name))));
    }
    auto parent =
        confined::open_directory_below(destination_fd, destination, relative.parent_path(), true);
    if (!parent) {
        return fail(fmt::format(texts::CANNOT_CREATE_PARENT_DIR, os_error(parent.error().err)));
    }
    if (::symlinkat(target->c_str(), parent->get(), relative.filename().c_str()) != 0) {
        return fail(fmt::format(texts::CANNOT_CREATE_FILE, os_error(errno)));
    }
    return {};
}

}  // namespace

// Folders are told apart by a hash of their path, built step by step, so a
// name of thousands of steps costs no more than its length.
Status weigh_zip(const zip::Archive& archive, const confined::SpaceBudget& budget) {
    confined::SpaceBudget::Load total;
    std::unordered_set<std::uint64_t> folders;
    for (auto cursor = archive.entries(); !cursor.done();) {
        auto entry = cursor.next();
        if (!entry) {
            return fail(fmt::format(texts::CANNOT_READ_ZIP, entry.error()));
        }
        const fs::path relative = entry_relative_path(entry->name);
        const fs::path folder = entry->is_directory() ? relative : relative.parent_path();
        std::uint64_t hash = 0;
        for (const fs::path& step : folder) {
            hash = (hash ^ std::hash<std::string>{}(step.native())) * 0x100000001b3ULL + 1;
            if (folders.insert(hash).second) {
                total += budget.directory();
            }
        }
        if (!entry->is_directory()) {
            total += entry_load(budget, *entry);
        }
    }
    return budget.check(total);
}

Status extract_zip(const zip::Archive& archive, int destination_fd, const fs::path& destination,
                   confined::SpaceBudget& budget, FileHasher* hasher) {
    if (auto st = check_links(archive); !st) {
        return st;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[COPY_BUFFER]);
    ParentCache parent;
    for (auto cursor = archive.entries(); !cursor.done();) {
        auto entry = cursor.next();
        if (!entry) {
            // The directory was checked when opened; only a file changed
            // underneath us gets here.
            return fail(fmt::format(texts::CANNOT_READ_ZIP, entry.error()));
        }
        auto reader = archive.open_entry(*entry);
        if (!reader) {
            return fail(fmt::format(texts::ZIP_ENTRY_ERROR, reader.error()));
        }
        const fs::path relative = entry_relative_path(entry->name);
        if (auto taken = budget.take(entry->is_directory() ? budget.directory()
                                                           : entry_load(budget, *entry));
            !taken) {
            return taken;
        }
        if (entry->is_symlink()) {
            if (auto st = extract_zip_link(archive, *entry, destination_fd, destination, relative);
                !st) {
                return st;
            }
            continue;
        }
        if (entry->is_directory()) {
            auto made = confined::open_directory_below(destination_fd, destination, relative, true);
            if (!made) {
                return fail(fmt::format(texts::CANNOT_CREATE_DIR, os_error(made.error().err)));
            }
            continue;
        }
        if (auto st = extract_zip_file(*entry, **reader, destination_fd, destination, relative,
                                       parent, buffer.get(), hasher);
            !st) {
            return st;
        }
    }
    return {};
}

}  // namespace zel::archive
