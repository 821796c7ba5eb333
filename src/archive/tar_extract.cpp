// gzip-compressed tar unpacking. Paths are built from the canonical
// destination, and every directory on the way to an entry is walked
// component by component: a missing one is created, an existing symbolic link
// is followed only when its target resolves inside the destination. So an
// entry can never create or write anything outside, and the final name is
// always placed in a directory without links in its path. The process's
// working directory is never used or changed.
#include "archive/tar_extract.h"
#include "archive/texts.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive/archive_library.h"
#include "flush/flush.h"
#include "platform/platform.h"

namespace zel::archive {

namespace {

constexpr std::size_t READ_BLOCK = 256 * 1024;

using Components = std::vector<std::string>;

struct ArchiveFree {
    void operator()(::archive* a) const { archive_read_free(a); }
};

// The reader's text, or `otherwise` where it gives none.
std::string archive_text(::archive* a, std::string otherwise) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::move(otherwise);
}

// The bytes of data a sparse entry records, or nullopt when it has no holes
// (a map that covers the whole file, as some writers make, is no sparse
// file). libarchive drops a one-piece map that covers the file when counting.
std::optional<std::int64_t> sparse_data(archive_entry* e) {
    if (archive_entry_sparse_count(e) == 0) {
        return std::nullopt;
    }
    archive_entry_sparse_reset(e);
    std::int64_t data = 0;
    std::int64_t covered = 0;
    bool holes = false;
    la_int64_t offset = 0;
    la_int64_t length = 0;
    while (archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK) {
        holes = holes || offset > covered;
        std::int64_t end = 0;
        if (__builtin_add_overflow(offset, length, &end) ||
            __builtin_add_overflow(data, length, &data)) {
            return INT64_MAX;  // a map beyond any file is a sparse one all the same
        }
        covered = std::max(covered, end);
    }
    if (!holes && covered >= archive_entry_size(e)) {
        return std::nullopt;
    }
    return data;
}

// Splits an entry path into its ordinary components. Empty, "." and leading
// "/" parts are dropped; nullopt when a ".." component makes the entry one
// to skip.
std::optional<Components> sanitize(std::string_view path) {
    Components parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return std::nullopt;
        }
        parts.emplace_back(part);
    }
    return parts;
}

class Unpacker {
  public:
    Unpacker(::archive* a, std::string root, std::string shown_destination,
             confined::SpaceBudget* budget, FileHasher* hasher)
        : a_(a),
          root_(std::move(root)),
          shown_destination_(std::move(shown_destination)),
          budget_(budget),
          hasher_(hasher) {}

    Status entry(archive_entry* e);
    Status finish();

  private:
    struct Directory {
        Components parts;
        mode_t mode;
        timespec mtime;
    };

    bool inside(const std::string& path) const {
        return path == root_ || root_ == "/" ||
               (path.starts_with(root_) && path[root_.size()] == '/');
    }

    // A path below the root as the user knows it: below the destination
    // that the unpacked tree will become.
    std::string shown(const std::string& path) const {
        if (inside(path)) {
            return shown_destination_ + display_path(path.substr(root_.size()));
        }
        return display_path(path);
    }

    std::string outside() const {
        return fmt::format(texts::TAR_OUTSIDE_DESTINATION, shown_destination_);
    }

    Result<std::string> directory(const Components& parts, std::size_t count, bool create);
    Result<std::string> place(const Components& parts);
    Status file(archive_entry* e, const std::string& path);
    Status symlink(archive_entry* e, const std::string& path);
    Status hardlink(const char* target, const std::string& path);
    Status clear_for_link(const std::string& path);

    // Takes what is about to be written from the budget, when there is one.
    template <typename Weigh>
    Status take(Weigh weigh) {
        return budget_ != nullptr ? budget_->take(weigh(*budget_)) : Status{};
    }

    ::archive* a_;
    std::string root_;
    std::string shown_destination_;
    confined::SpaceBudget* budget_;
    FileHasher* hasher_;
    std::vector<Directory> directories_;
    std::unordered_set<std::string> directory_paths_;  // of directories_, "/" after each part
};

// The canonical path of the directory named by the first `count` parts below
// the root, creating missing ones when `create` is set. A symbolic link on the
// way is followed only when it resolves to a directory inside the root.
Result<std::string> Unpacker::directory(const Components& parts, std::size_t count, bool create) {
    std::string current = root_;
    for (std::size_t i = 0; i < count; ++i) {
        std::string next = current + "/" + parts[i];
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT || !create) {
                return fail(fmt::format(texts::TAR_CANNOT_CREATE, shown(next), os_error(errno)));
            }
            if (auto st = take([](const confined::SpaceBudget& b) { return b.directory(); }); !st) {
                return fail(st.error());
            }
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) {
                return fail(fmt::format(texts::TAR_CANNOT_CREATE, shown(next), os_error(errno)));
            }
            if (::lstat(next.c_str(), &st) != 0) {
                return fail(fmt::format(texts::TAR_CANNOT_CREATE, shown(next), os_error(errno)));
            }
        }
        if (S_ISLNK(st.st_mode)) {
            // A relative target that climbs out is outside wherever the tree
            // lies, even where what it names happens not to exist.
            char target[PATH_MAX];
            const ssize_t length = ::readlink(next.c_str(), target, sizeof target - 1);
            if (length > 0 && target[0] != '/') {
                const std::filesystem::path joined =
                    (std::filesystem::path(current) / std::string(target, length))
                        .lexically_normal();
                std::string text = joined.native();
                while (text.size() > 1 && text.ends_with('/')) {
                    text.pop_back();
                }
                if (!inside(text)) {
                    return fail(outside());
                }
            }
            char resolved[PATH_MAX];
            if (::realpath(next.c_str(), resolved) == nullptr) {
                return fail(fmt::format(texts::TAR_CANNOT_CREATE, shown(next), os_error(errno)));
            }
            next = resolved;
            if (!inside(next)) {
                return fail(outside());
            }
            if (::stat(next.c_str(), &st) != 0) {
                return fail(fmt::format(texts::TAR_CANNOT_CREATE, shown(next), os_error(errno)));
            }
        }
        if (!S_ISDIR(st.st_mode)) {
            return fail(fmt::format(texts::TAR_CANNOT_CREATE, shown(next), os_error(ENOTDIR)));
        }
        current = std::move(next);
    }
    return current;
}

// Where a non-directory entry goes: its parent created and checked, its own
// name appended (that name itself is never followed).
Result<std::string> Unpacker::place(const Components& parts) {
    auto parent = directory(parts, parts.size() - 1, true);
    if (!parent) {
        return fail(parent.error());
    }
    return *parent + "/" + parts.back();
}

// Removes what stands at `path` so a file or link can take its place; a
// directory there is an error, as it may hold earlier entries.
Status Unpacker::clear_for_link(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(fmt::format(texts::TAR_CANNOT_UNPACK, shown(path), os_error(EISDIR)));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format(texts::TAR_CANNOT_UNPACK, shown(path), os_error(errno)));
    }
    return {};
}

Status Unpacker::file(archive_entry* e, const std::string& path) {
    // Weighed by the size its header declares, before a byte is written; the
    // data cannot run past it (see the loop below).
    const std::int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (auto st = take([&](const confined::SpaceBudget& b) {
            return b.file(static_cast<std::uint64_t>(std::max<std::int64_t>(declared, 0)));
        });
        !st) {
        return st;
    }
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int raw = ::open(path.c_str(), flags, 0600);
    if (raw < 0 && errno == EEXIST) {
        if (auto st = clear_for_link(path); !st) {
            return st;
        }
        raw = ::open(path.c_str(), flags, 0600);
    }
    if (raw < 0) {
        return fail(fmt::format(texts::TAR_CANNOT_UNPACK, shown(path), os_error(errno)));
    }
    UniqueFd fd(raw);
    flush::WriteBack writeback(fd.get());
    std::int64_t end = 0;
    for (;;) {
        const void* data = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a_, &data, &size, &offset);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return fail(archive_text(a_, fmt::format(texts::TAR_TRUNCATED_DATA, shown(path))));
        }
        // More data than the header declared is weighed as it comes.
        const std::int64_t beyond =
            offset + static_cast<std::int64_t>(size) - std::max(end, declared);
        if (beyond > 0) {
            if (auto st = take([&](const confined::SpaceBudget& b) {
                    return b.file(static_cast<std::uint64_t>(beyond));
                });
                !st) {
                return st;
            }
        }
        if (auto written = pwrite_all(fd.get(), data, size, static_cast<std::uint64_t>(offset));
            !written) {
            return fail(fmt::format(texts::TAR_CANNOT_UNPACK, shown(path), written.error()));
        }
        end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
        writeback.written_up_to(end);
    }
    // A sparse file may end in a hole that no data block covers.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
        ::ftruncate(fd.get(), archive_entry_size(e)) != 0) {
        return fail(fmt::format(texts::TAR_CANNOT_UNPACK, shown(path), os_error(errno)));
    }
    if (::fchmod(fd.get(), archive_entry_perm(e) & 0777) != 0) {
        return fail(fmt::format(texts::TAR_CANNOT_SET_PERMISSIONS, shown(path), os_error(errno)));
    }
    const timespec mtime{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    const timespec times[2] = {mtime, mtime};
    if (::futimens(fd.get(), times) != 0) {
        return fail(fmt::format(texts::TAR_CANNOT_SET_MTIME, shown(path), os_error(errno)));
    }
    writeback.finish();
    if (fd.close() != 0) {
        return fail(fmt::format(texts::TAR_CANNOT_UNPACK, shown(path), os_error(errno)));
    }
    if (hasher_ != nullptr && root_ != "/" && path.starts_with(root_ + "/")) {
        UniqueFd written(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (written.valid()) {
            hasher_->add(std::move(written), path.substr(root_.size() + 1));
        }
    }
    return {};
}

Status Unpacker::symlink(archive_entry* e, const std::string& path) {
    const char* target = archive_entry_symlink(e);
    if (target == nullptr) {
        target = archive_entry_symlink_utf8(e);
    }
    if (target == nullptr) {
        return fail(fmt::format(texts::TAR_LINK_WITHOUT_TARGET, shown(path)));
    }
    if (auto st =
            take([&](const confined::SpaceBudget& b) { return b.symlink(std::strlen(target)); });
        !st) {
        return st;
    }
    if (auto st = clear_for_link(path); !st) {
        return st;
    }
    if (::symlink(target, path.c_str()) != 0) {
        return fail(fmt::format(texts::TAR_CANNOT_CREATE_SYMLINK, shown(path), os_error(errno)));
    }
    const timespec mtime{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    const timespec times[2] = {mtime, mtime};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);  // best effort
    return {};
}

// A hard link's target is another entry of the archive: it must name
// something inside the destination, reached without leaving it. The target
// itself is linked, never what it may point to.
Status Unpacker::hardlink(const char* target, const std::string& path) {
    auto parts = sanitize(target);
    if (!parts || parts->empty()) {
        return fail(outside());
    }
    auto parent = directory(*parts, parts->size() - 1, false);
    if (!parent) {
        return fail(parent.error());
    }
    const std::string source = *parent + "/" + parts->back();
    if (auto st = take([](const confined::SpaceBudget& b) { return b.hard_link(); }); !st) {
        return st;
    }
    if (auto st = clear_for_link(path); !st) {
        return st;
    }
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
        return fail(fmt::format(texts::TAR_CANNOT_CREATE_HARD_LINK, shown(path), shown(source),
                                os_error(errno)));
    }
    return {};
}

Status Unpacker::entry(archive_entry* e) {
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) {
        name = archive_entry_pathname_utf8(e);
    }
    if (name == nullptr) {
        return fail("entry without a path");
    }
    auto parts = sanitize(name);
    if (!parts || parts->empty()) {
        return {};  // a ".." component, or nothing but the destination itself
    }
    if (const char* target = archive_entry_hardlink(e); target != nullptr) {
        auto path = place(*parts);
        if (!path) {
            return fail(path.error());
        }
        return hardlink(target, *path);
    }
    switch (archive_entry_filetype(e)) {
        case AE_IFDIR: {
            // Kept once per path: an archive may repeat one directory millions
            // of times. The first entry's mode and time are the ones that
            // finish() applied last when every repeat was kept, so it stays.
            std::string key;
            for (const std::string& part : *parts) {
                key += part;
                key += '/';
            }
            if (directory_paths_.insert(std::move(key)).second) {
                directories_.push_back(
                    {std::move(*parts), static_cast<mode_t>(archive_entry_perm(e) & 0777),
                     timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)}});
            }
            return {};
        }
        case AE_IFREG: {
            // Refused before anything is taken or written: its apparent size
            // (60 GB from a tar.gz of 164 bytes) is what every later reader
            // of the tree, the digest of the installed files first, goes
            // through, and it may be far more than the disk holds.
            if (auto data = sparse_data(e)) {
                return fail(
                    fmt::format(texts::TAR_SPARSE_FILE,
                                shown(root_ + "/" + fmt::format("{}", fmt::join(*parts, "/"))),
                                archive_entry_size(e), *data));
            }
            auto path = place(*parts);
            if (!path) {
                return fail(path.error());
            }
            return file(e, *path);
        }
        case AE_IFLNK: {
            auto path = place(*parts);
            if (!path) {
                return fail(path.error());
            }
            return symlink(e, *path);
        }
        default:
            return {};  // devices, FIFOs and sockets are not unpacked
    }
}

// Directories come last: all are created first, then modes and times are
// set from the deepest entries up, so no later step needs to write into a
// directory that has already been made read-only or to touch its time.
Status Unpacker::finish() {
    std::vector<std::string> paths;
    paths.reserve(directories_.size());
    for (const Directory& d : directories_) {
        auto path = directory(d.parts, d.parts.size(), true);
        if (!path) {
            return fail(path.error());
        }
        paths.push_back(std::move(*path));
    }
    for (std::size_t i = directories_.size(); i-- > 0;) {
        const Directory& d = directories_[i];
        if (::chmod(paths[i].c_str(), d.mode) != 0) {
            return fail(
                fmt::format(texts::TAR_CANNOT_SET_PERMISSIONS, shown(paths[i]), os_error(errno)));
        }
        const timespec times[2] = {d.mtime, d.mtime};
        if (::utimensat(AT_FDCWD, paths[i].c_str(), times, 0) != 0) {
            return fail(fmt::format(texts::TAR_CANNOT_SET_MTIME, shown(paths[i]), os_error(errno)));
        }
    }
    return {};
}

// Unpacks what `a`, with its input set up by `open`, reads.
Status unpack_opened(const std::function<int(::archive*)>& open,
                     const std::filesystem::path& destination,
                     const std::filesystem::path& shown_as, confined::SpaceBudget* budget,
                     FileHasher* hasher, const std::string* source_error) {
    char resolved[PATH_MAX];
    if (::realpath(destination.c_str(), resolved) == nullptr) {
        return fail(
            fmt::format(texts::TAR_CANNOT_RESOLVE, display_path(destination), os_error(errno)));
    }
    if (auto loaded = load_archive_library(); !loaded) {
        return fail(fmt::format("cannot load the tar reader: {}", loaded.error()));
    }
    std::unique_ptr<::archive, ArchiveFree> a(archive_read_new());
    if (!a) {
        return fail("cannot create archive reader");
    }
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // A failure of the source itself is told in its own words.
    const auto reader_text = [&](std::string otherwise) {
        if (source_error != nullptr && !source_error->empty()) {
            return *source_error;
        }
        return archive_text(a.get(), std::move(otherwise));
    };
    if (open(a.get()) != ARCHIVE_OK) {
        return fail(reader_text(std::string(texts::TAR_UNREADABLE)));
    }
    Unpacker unpacker(a.get(), resolved, display_path(shown_as.empty() ? destination : shown_as),
                      budget, hasher);
    bool first = true;
    for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return fail(reader_text(std::string(texts::TAR_TRUNCATED_HEADER)));
        }
        // libarchive reads uncompressed tar as well; the archive must be gzip.
        if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return fail("invalid gzip header");
        }
        first = false;
        if (auto st = unpacker.entry(e); !st) {
            if (source_error != nullptr && !source_error->empty()) {
                return fail(*source_error);
            }
            return st;
        }
    }
    return unpacker.finish();
}

// Hands libarchive what the source gives, one buffer at a time.
struct SourceReader {
    ByteSource& source;
    std::vector<std::uint8_t> buffer;
    std::string error;

    static la_ssize_t read(::archive* a, void* client, const void** out) {
        auto* self = static_cast<SourceReader*>(client);
        auto got = self->source.read(self->buffer);
        if (!got) {
            self->error = std::move(got.error());
            archive_set_error(a, EIO, "%s", self->error.c_str());
            return -1;
        }
        *out = self->buffer.data();
        return static_cast<la_ssize_t>(*got);
    }
};

}  // namespace

Status unpack_tar_gz(int fd, const std::filesystem::path& destination,
                     const std::filesystem::path& shown_as, confined::SpaceBudget* budget,
                     FileHasher* hasher) {
    return unpack_opened([fd](::archive* a) { return archive_read_open_fd(a, fd, READ_BLOCK); },
                         destination, shown_as, budget, hasher, nullptr);
}

Status unpack_tar_gz(ByteSource& source, const std::filesystem::path& destination,
                     const std::filesystem::path& shown_as, confined::SpaceBudget* budget,
                     FileHasher* hasher) {
    SourceReader reader{source, std::vector<std::uint8_t>(READ_BLOCK), {}};
    return unpack_opened(
        [&reader](::archive* a) {
            return archive_read_open(a, &reader, nullptr, &SourceReader::read, nullptr);
        },
        destination, shown_as, budget, hasher, &reader.error);
}

}  // namespace zel::archive
