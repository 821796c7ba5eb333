// The staging area: one folder per installation below the data directory,
// the swap of what it holds into the destination's place, and the recovery
// of what a killed run left there. Every file opened here is closed on every
// path (RAII).
#include "installer/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/config.h"
#include "confined/confined_path.h"
#include "confined/directory.h"
#include "flush/flush.h"
#include "installer/installed_files.h"
#include "installer/stage.h"
#include "installer/texts.h"

namespace zel::installer {

fs::path named_steps(const fs::path& relative) {
    fs::path out;
    for (const fs::path& step : relative) {
        if (!step.empty() && step != ".") {
            out /= step;
        }
    }
    return out;
}

Destination Destination::of(const fs::path& root, const fs::path& relative) {
    Destination at;
    at.steps = named_steps(relative);
    at.path = root / at.steps;
    at.name = at.steps.filename().native();
    return at;
}

Status Destination::open(const fs::path& root, const fs::path& relative, bool create,
                         const std::function<std::string(int)>& failed) {
    auto opened_root = confined::open_directory_below(root, {}, create);
    if (!opened_root) {
        return fail(failed(opened_root.error().err));
    }
    auto parent =
        confined::open_directory_below(opened_root->get(), root, steps.parent_path(), create);
    if (!parent) {
        if (parent.error().through_link) {
            return fail(fmt::format(texts::DESTINATION_THROUGH_LINK, display_path(relative)));
        }
        return fail(failed(parent.error().err));
    }
    root_fd = std::move(*opened_root);
    parent_fd = std::move(*parent);
    return {};
}

void Stage::remove() {
    if (area_fd_.valid()) {
        (void)confined::remove_tree_at(area_fd_.get(), name_);
        area_fd_.close();
        // The area goes with its last installation; another one still in it
        // keeps it (ENOTEMPTY).
        ::unlinkat(root_fd_.get(), std::string(config::STAGING_DIR_NAME).c_str(), AT_REMOVEDIR);
    }
}

Result<Stage> Stage::create(int root_fd, const fs::path& root, const fs::path& destination) {
    Stage stage;
    stage.root_fd_ = UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    stage.path_ = root / std::string(config::STAGING_DIR_NAME);
    static std::atomic<unsigned> counter{0};
    std::optional<UniqueFd> area;
    // The last stage of another installation of this run, committing on its
    // own thread, removes the staging area as it goes: an area removed between
    // its making and its opening, or between its opening and the mkdir, is
    // made again (a few times, which one such removal never exceeds).
    constexpr int AREA_ATTEMPTS = 3;
    for (int attempt = 0; !area; ++attempt) {
        auto opened = confined::open_directory_below(root_fd, root,
                                                     std::string(config::STAGING_DIR_NAME), true);
        if (!opened) {
            if (!opened.error().through_link && opened.error().err == ENOENT &&
                attempt < AREA_ATTEMPTS) {
                continue;
            }
            return fail(opened.error().through_link ? os_error(ELOOP)
                                                    : os_error(opened.error().err));
        }
        stage.name_ = fmt::format("{}-{}", ::getpid(), counter++);
        if (::mkdirat(opened->get(), stage.name_.c_str(), 0700) == 0) {
            area = std::move(*opened);
        } else if (errno != EEXIST && (errno != ENOENT || attempt >= AREA_ATTEMPTS)) {
            return fail(os_error(errno));
        }
    }
    stage.area_fd_ = std::move(*area);
    stage.path_ /= stage.name_;
    stage.fd_ = UniqueFd(::openat(stage.area_fd_.get(), stage.name_.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage.fd_.valid()) {
        return fail(os_error(errno));
    }
    // Written before the old destination is ever set aside, so that a
    // recovery after a crash knows where to put it back.
    UniqueFd note(::openat(stage.fd_.get(), DESTINATION,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!note.valid()) {
        return fail(os_error(errno));
    }
    if (auto written = write_all(note.get(), destination.native()); !written) {
        return fail(std::move(written.error()));
    }
    if (note.close() != 0) {
        return fail(os_error(errno));
    }
    return stage;
}

std::expected<UniqueFd, int> Stage::make_new_directory() const {
    if (::mkdirat(fd_.get(), NEW, 0777) != 0) {
        return std::unexpected(errno);
    }
    UniqueFd new_fd(::openat(fd_.get(), NEW, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!new_fd.valid()) {
        return std::unexpected(errno);
    }
    return new_fd;
}

Status Stage::make_durable(const fs::path& destination, const SharedFiles& shared) const {
    using flush::Flush;
    auto flushed = shared ? flush::flush_tree(fd_.get(), Flush::Batched, shared)
                          : flush::flush_tree(fd_.get(), Flush::Batched);
    if (flushed) {
        flushed = flush::flush(area_fd_.get(), Flush::Batched);
    }
    if (flushed) {
        flushed = flush::flush(root_fd_.get(), Flush::Ordered);
    }
    if (!flushed) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(destination),
                                os_error(flushed.error())));
    }
    return {};
}

Status Stage::make_swap_durable(int parent_fd, const fs::path& destination) const {
    using flush::Flush;
    auto flushed = flush::flush(fd_.get(), Flush::Batched);
    if (flushed) {
        flushed = flush::flush(parent_fd, Flush::Ordered);
    }
    if (!flushed) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(destination),
                                os_error(flushed.error())));
    }
    return {};
}

Status Stage::swap_in(int parent_fd, const std::string& name, const fs::path& destination,
                      const SharedFiles& shared) {
    if (auto durable = make_durable(destination, shared); !durable) {
        return durable;
    }
    struct stat own {};
    const bool present = ::fstatat(parent_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && S_ISLNK(own.st_mode)) {
        // A link is replaced as a link; what it points to stays.
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0) {
            return fail(
                fmt::format(texts::CANNOT_REMOVE, display_path(destination), os_error(errno)));
        }
    } else if (present && ::renameat(parent_fd, name.c_str(), fd_.get(), OLD) != 0) {
        return fail(fmt::format(texts::CANNOT_REMOVE, display_path(destination), os_error(errno)));
    }
    if (::renameat(fd_.get(), NEW, parent_fd, name.c_str()) != 0) {
        const int err = errno;
        if (present && !S_ISLNK(own.st_mode)) {
            ::renameat(fd_.get(), OLD, parent_fd, name.c_str());
        }
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(destination), os_error(err)));
    }
    return make_swap_durable(parent_fd, destination);  // the old tree goes with the stage
}

namespace {

// Swaps the stage's tree in as the destination and records its files'
// digests for later delta updates. The record of the old tree goes first,
// and the new one is made only once the old tree is gone: removing it
// changes the change time of every inode the two trees share.
Status swap_in_and_record(StagedInstall::Parts& p) {
    InstalledFiles::forget(p.at.root_fd.get(), p.at.steps);
    if (auto swapped = p.stage.swap_in(p.at.parent_fd.get(), p.at.name, p.at.path, p.shared);
        !swapped) {
        return swapped;
    }
    p.stage.remove();
    UniqueFd tree(::openat(p.at.parent_fd.get(), p.at.name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tree.valid()) {
        InstalledFiles::record(p.at.root_fd.get(), p.at.steps, tree.get(), p.digests);
    }
    return {};
}

// Renames the stage's file into place. The rename replaces a file or a link
// at the destination (never what a link points to); a directory there
// refuses it.
Status rename_in(StagedInstall::Parts& p) {
    if (auto durable = p.stage.make_durable(p.at.path); !durable) {
        return durable;
    }
    if (::renameat(p.stage.fd(), Stage::NEW, p.at.parent_fd.get(), p.at.name.c_str()) != 0) {
        return fail(
            p.source ? fmt::format(texts::CANNOT_COPY, display_path(*p.source),
                                   display_path(p.at.path), os_error(errno))
                     : fmt::format(texts::CANNOT_CREATE, display_path(p.at.path), os_error(errno)));
    }
    return p.stage.make_swap_durable(p.at.parent_fd.get(), p.at.path);
}

}  // namespace

StagedInstall::StagedInstall(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StagedInstall::StagedInstall(StagedInstall&&) noexcept = default;
StagedInstall& StagedInstall::operator=(StagedInstall&&) noexcept = default;
StagedInstall::~StagedInstall() = default;

Status StagedInstall::commit() {
    // Consumed whatever happens: the stage goes with it, on this thread.
    const std::unique_ptr<Parts> p = std::move(parts_);
    if (!p) {
        throw std::logic_error("an installation committed twice");
    }
    return p->tree ? swap_in_and_record(*p) : rename_in(*p);
}

StagedInstall staged_tree(Stage stage, Destination at, std::vector<confined::PathDigest> digests,
                          Stage::SharedFiles shared) {
    return StagedInstall(std::make_unique<StagedInstall::Parts>(StagedInstall::Parts{
        .stage = std::move(stage),
        .at = std::move(at),
        .tree = true,
        .digests = std::move(digests),
        .shared = std::move(shared),
        .source = {},
    }));
}

StagedInstall staged_file(Stage stage, Destination at, std::optional<fs::path> source) {
    return StagedInstall(std::make_unique<StagedInstall::Parts>(StagedInstall::Parts{
        .stage = std::move(stage),
        .at = std::move(at),
        .tree = false,
        .digests = {},
        .shared = {},
        .source = std::move(source),
    }));
}

std::pair<fs::path, fs::path> split_destination(const fs::path& destination) {
    const fs::path named = destination.has_filename() ? destination : destination.parent_path();
    return {named.parent_path(), named.filename()};
}

Status committed(Result<StagedInstall> staged) {
    if (!staged) {
        return fail(std::move(staged.error()));
    }
    return staged->commit();
}

bool nested(const fs::path& a, const fs::path& b) {
    const fs::path x = named_steps(a);
    const fs::path y = named_steps(b);
    // Compared step by step, so that "java" holds "java/x.jar" and not "javafx".
    return std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first == x.end() ||
           std::mismatch(y.begin(), y.end(), x.begin(), x.end()).first == y.end();
}

// ---------------------------------------------------------------- recovery

namespace {

// What became of the destination that a stage left by a killed run set aside.
struct SetAside {
    enum class Outcome {
        Nothing,     // nothing set aside (or no note of ours): the stage goes
        Restored,    // put back in its place
        Superseded,  // a whole installation took its place since: it goes
        Kept,        // could not be put back: the stage stays for the next start
    } outcome = Outcome::Nothing;
    fs::path relative;  // the destination, relative to the root
    int err = 0;        // why it was kept
};

// Puts the destination that the stage `name` set aside back in its place
// when nothing took that place: the run was killed between the two renames
// of a swap. The set-aside tree may be the only copy of that destination, so
// whatever stops it from going back keeps the stage.
SetAside restore_set_aside(int root_fd, const fs::path& root, int area_fd,
                           const std::string& name) {
    using Outcome = SetAside::Outcome;
    UniqueFd stage(
        ::openat(area_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!stage.valid() || ::fstatat(stage.get(), Stage::OLD, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};
    }
    UniqueFd note(::openat(stage.get(), Stage::DESTINATION, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!note.valid()) {
        return {};
    }
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::read(note.get(), text.data(), text.size());
    if (n <= 0) {
        return {};
    }
    text.resize(static_cast<std::size_t>(n));
    // Written by us, but checked as any destination before it is used.
    if (!config::check_destination(text)) {
        return {};
    }
    const fs::path relative = named_steps(text);
    // Folders on the way that were removed since are made again (no-follow,
    // as for any destination).
    auto parent = confined::open_directory_below(root_fd, root, relative.parent_path(), true);
    if (!parent) {
        return {Outcome::Kept, relative, parent.error().through_link ? ELOOP : parent.error().err};
    }
    const std::string last = relative.filename().native();
    if (::fstatat(parent->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only a swap puts anything here, and a swap renames a whole tree
        // into place: the set-aside version is no longer needed.
        return {Outcome::Superseded, relative};
    }
    if (errno != ENOENT) {
        return {Outcome::Kept, relative, errno};
    }
    if (::renameat(stage.get(), Stage::OLD, parent->get(), last.c_str()) != 0) {
        return {Outcome::Kept, relative, errno};
    }
    return {Outcome::Restored, relative};
}

}  // namespace

std::vector<RecoveryNote> recover_interrupted_installs(const fs::path& root) {
    std::vector<RecoveryNote> done;
    UniqueFd root_fd(open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY));
    if (!root_fd.valid()) {
        return done;
    }
    const std::string area_name(config::STAGING_DIR_NAME);
    const fs::path area_path = root / area_name;
    UniqueFd area(::openat(root_fd.get(), area_name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!area.valid()) {
        if (errno != ENOENT && confined::remove_tree_at(root_fd.get(), area_name)) {
            done.push_back(
                {RecoveryNote::Level::Info, fmt::format(texts::REMOVED, display_path(area_path))});
        }
        return done;
    }
    auto names = confined::list_directory(area.get());
    if (!names) {
        return done;
    }
    for (const std::string& name : *names) {
        const SetAside set_aside = restore_set_aside(root_fd.get(), root, area.get(), name);
        if (set_aside.outcome == SetAside::Outcome::Kept) {
            done.push_back(
                {RecoveryNote::Level::Warn,
                 fmt::format(texts::CANNOT_RESTORE, display_path(root / set_aside.relative),
                             display_path(area_path / name), os_error(set_aside.err))});
            continue;
        }
        if (set_aside.outcome == SetAside::Outcome::Restored) {
            done.push_back({RecoveryNote::Level::Info,
                            fmt::format(texts::RESTORED, display_path(root / set_aside.relative))});
        }
        if (confined::remove_tree_at(area.get(), name)) {
            done.push_back({RecoveryNote::Level::Info,
                            fmt::format(texts::REMOVED_LEFTOVER, display_path(area_path / name))});
        }
    }
    area.close();
    ::unlinkat(root_fd.get(), area_name.c_str(), AT_REMOVEDIR);
    return done;
}

}  // namespace zel::installer
