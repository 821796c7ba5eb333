// ZIP extraction into a directory through our own reader: every entry's
// path confined to the destination, link targets checked before anything is
// written, and every entry weighed against the installation's space budget.
#include "archive/zip_extract.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/texts.h"
#include "archive/zip_write.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "confined/confined_path.h"

namespace zel::archive {

namespace fs = std::filesystem;

namespace {

using zip_write::entry_load;
using zip_write::entry_relative_path;

// Makes one link entry. A name that reduces to an empty relative path would name the destination
// itself, so it is refused as a directory. The target is read and checked again here because
// check_links looked at it on an earlier walk of the archive.
Status extract_zip_link(const zip::Archive& archive, const zip::Entry& entry, int destination_fd,
                        const fs::path& destination, const fs::path& relative) {
    if (relative.empty()) {
        return fail(fmt::format(texts::CANNOT_CREATE_FILE, os_error(EISDIR)));
    }
    auto target = zip_write::read_link_target(archive, entry);
    if (!target) {
        return fail(target.error());
    }
    if (!zip_write::link_stays_inside(relative, *target)) {  // the file changed since the check
        return fail(zip::invalid_archive(fmt::format(texts::LINK_OUTSIDE, lossy_utf8(entry.name))));
    }
    // The parent is reached through destination_fd rather than by a full path, and the link is
    // then made relative to that descriptor.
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
        // Each step's hash mixes in the hash of the folders above it, so a/b and c/b differ while
        // shared prefixes repeat: for a/b/f followed by a/c, folder a is charged once and a/b
        // once.
        std::uint64_t hash = 0;
        for (const fs::path& step : folder) {
            hash = (hash ^ std::hash<std::string>{}(step.native())) * 0x100000001b3ULL + 1;
            if (folders.insert(hash).second) {
                total += budget.directory();
            }
        }
        // A directory entry is charged only as the folder it names, and any other entry also adds
        // its own load.
        if (!entry->is_directory()) {
            total += entry_load(budget, *entry);
        }
    }
    // Only compares the sum; unlike extract_zip, nothing is taken from the budget.
    return budget.check(total);
}

Status extract_zip(const zip::Archive& archive, int destination_fd, const fs::path& destination,
                   confined::SpaceBudget& budget, FileHasher* hasher) {
    // Every link is checked before the loop writes anything, so a bad link fails with the
    // destination still untouched.
    if (auto st = zip_write::check_links(archive); !st) {
        return st;
    }
    // One copy buffer and one parent cache serve every file the loop writes.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[zip_write::COPY_BUFFER]);
    zip_write::ParentCache parent;
    for (auto cursor = archive.entries(); !cursor.done();) {
        auto entry = cursor.next();
        if (!entry) {
            // The directory was checked when opened; only a file changed
            // underneath us gets here.
            return fail(fmt::format(texts::CANNOT_READ_ZIP, entry.error()));
        }
        // A reader is opened for every entry, directories and links included, so an encrypted
        // entry or one with an unsupported method fails before its budget is taken.
        auto reader = archive.open_entry(*entry);
        if (!reader) {
            return fail(fmt::format(texts::ZIP_ENTRY_ERROR, reader.error()));
        }
        const fs::path relative = entry_relative_path(entry->name);
        // Taken before the entry is created, so an overrun stops extraction with nothing of that
        // entry on disk.
        if (auto taken = budget.take(entry->is_directory() ? budget.directory()
                                                           : entry_load(budget, *entry));
            !taken) {
            return taken;
        }
        // Links skip the file writer, and is_symlink is never true for a name ending in a
        // separator.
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
        if (auto st = zip_write::write_file(*entry, **reader, destination_fd, destination, relative,
                                            parent, buffer.get(), hasher);
            !st) {
            return st;
        }
    }
    return {};
}

}  // namespace zel::archive
