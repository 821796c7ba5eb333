// Installing a single file: moved or copied into the stage's "new" with its
// permission bits, and renamed into place by the commit.
#include "installer/file_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "flush/flush.h"
#include "installer/stage.h"
#include "installer/texts.h"

namespace zel::installer {

namespace {

// Moves the source into the stage, only while its name still leads to the
// file `st` describes and it lies on the stage's file system.
bool moved_into(const Stage& stage, const fs::path& source, const struct stat& st) {
    struct stat named {};
    return ::fstatat(AT_FDCWD, source.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == st.st_dev && named.st_ino == st.st_ino && S_ISREG(named.st_mode) &&
           ::renameat(AT_FDCWD, source.c_str(), stage.fd(), Stage::NEW) == 0;
}

// Copies the file open on `in_fd` into the stage's "new" with `perms`;
// `cannot_copy` words a failure from why it failed.
Status copy_into(const Stage& stage, int in_fd, mode_t perms,
                 const std::function<std::string(std::string_view)>& cannot_copy) {
    const auto copy_failed = [&](int err) { return cannot_copy(os_error(err)); };
    UniqueFd out(::openat(stage.fd(), Stage::NEW,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
    if (!out.valid()) {
        return fail(copy_failed(errno));
    }
    if (auto copied = copy_fd(in_fd, out.get()); !copied) {
        return fail(cannot_copy(copied.error()));
    }
    // The umask must not narrow the source's bits.
    if (::fchmod(out.get(), perms) != 0) {
        return fail(copy_failed(errno));
    }
    flush::start_writeback(out.get());
    if (out.close() != 0) {
        return fail(copy_failed(errno));
    }
    return {};
}

}  // namespace

Status install_file(const fs::path& source, const fs::path& root, const fs::path& relative,
                    SourceAfterUse after_use) {
    return committed(stage_file(source, root, relative, after_use));
}

Status install_file(const fs::path& source, const fs::path& destination) {
    const auto [root, relative] = split_destination(destination);
    return install_file(source, root, relative);
}

Result<StagedInstall> stage_file(const fs::path& source, const fs::path& root,
                                 const fs::path& relative, SourceAfterUse after_use) {
    Destination at = Destination::of(root, relative);
    const auto cannot_copy = [&](std::string_view why) {
        return fmt::format(texts::CANNOT_COPY, display_path(source), display_path(at.path), why);
    };
    const auto copy_failed = [&](int err) { return cannot_copy(os_error(err)); };
    if (at.name.empty()) {
        return fail(copy_failed(EISDIR));
    }
    if (auto opened = at.open(root, relative, true,
                              [&](int err) {
                                  return fmt::format(texts::CANNOT_CREATE_DIR,
                                                     display_path(at.path.parent_path()),
                                                     os_error(err));
                              });
        !opened) {
        return fail(std::move(opened.error()));
    }
    UniqueFd in(open_retrying(source.c_str(), O_RDONLY));
    if (!in.valid()) {
        return fail(copy_failed(errno));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return fail(copy_failed(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(copy_failed(EISDIR));
    }
    auto stage = Stage::create(at.root_fd.get(), root, at.steps);
    if (!stage) {
        return fail(cannot_copy(stage.error()));
    }
    if (after_use == SourceAfterUse::Remove && moved_into(*stage, source, st)) {
        flush::start_writeback(in.get());  // the download's pages are not on disk yet
    } else {
        if (auto copied = copy_into(*stage, in.get(), st.st_mode & 07777, cannot_copy); !copied) {
            return fail(std::move(copied.error()));
        }
        if (after_use == SourceAfterUse::Remove) {
            in.close();
            ::unlink(source.c_str());
        }
    }
    return staged_file(std::move(*stage), std::move(at), source);
}

}  // namespace zel::installer
