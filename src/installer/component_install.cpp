// Putting a downloaded, verified component in place: an archive replaces its
// whole destination directory (ZIP through our own reader, gzip-compressed
// tar through libarchive), a single file is copied to its destination path,
// and programs in an unpacked tar tree are made executable. Every operation
// blocks on the file system; callers run it off the workflow's thread, one
// at a time, except that one installation may be staged while another
// commits. Every file opened here is closed on every path (RAII).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "archive/tar_extract.h"
#include "archive/texts.h"
#include "archive/zip_extract.h"
#include "archive/zip_reader.h"
#include "common/ascii.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/config.h"
#include "confined/confined_path.h"
#include "confined/space_budget.h"
#include "delta/delta.h"
#include "delta/texts.h"
#include "installer/component_install.h"
#include "installer/installed_files.h"
#include "installer/texts.h"
#include "platform/flush.h"
#include "platform/platform.h"

namespace zel::installer {

namespace {

// One installation's own folder in the staging area below the root, on the
// root's file system: "new" is what will replace the destination, "old" the
// destination set aside during the swap, and "destination" names the
// destination (relative to the root) for a recovery after a crash. The
// folder goes with everything in it when the stage is dropped, whether the
// installation succeeded or not.
class Stage {
  public:
    static constexpr const char* NEW = "new";
    static constexpr const char* OLD = "old";
    static constexpr const char* DESTINATION = "destination";

    [[nodiscard]] static Result<Stage> create(int root_fd, const fs::path& root,
                                              const fs::path& destination);
    Stage(Stage&&) = default;
    ~Stage() { remove(); }

    // Removes the stage's folder with everything in it (the set-aside old
    // destination too); the stage is empty afterwards.
    void remove();

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }

    // Names the files of the stage (by their path below it) whose data is on
    // disk already: links to and clones of installed files, not flushed again.
    using SharedFiles = std::function<bool(std::string_view)>;

    // Sets the destination `name` in `parent_fd` aside and renames "new" into
    // its place; on failure the destination is put back as it was.
    [[nodiscard]] Status swap_in(int parent_fd, const std::string& name,
                                 const fs::path& destination, const SharedFiles& shared = {});

    // Flushes what the stage holds to disk before it is published: the new
    // tree or file, the destination note, and the names leading to them.
    [[nodiscard]] Status make_durable(const fs::path& destination,
                                      const SharedFiles& shared = {}) const;
    // Flushes the directories a swap or rename into `parent_fd` changed, so
    // that the state saved next never describes a swap the disk has not seen.
    [[nodiscard]] Status make_swap_durable(int parent_fd, const fs::path& destination) const;

  private:
    Stage() = default;
    UniqueFd root_fd_;
    UniqueFd area_fd_;
    UniqueFd fd_;
    std::string name_;
    fs::path path_;
};

enum class ArchiveKind { Zip, TarGz, Unknown };

// Decided by the file's own name, which the launcher makes from the id and
// the URL's extension and which is therefore valid UTF-8: the folders above
// it (the home directory among them) may be any bytes at all.
ArchiveKind archive_kind(const fs::path& archive) {
    const std::string bytes = archive.filename().native();
    if (!is_valid_utf8(bytes)) {
        return ArchiveKind::Unknown;
    }
    const std::string lower = ascii_lower(bytes);
    if (lower.ends_with(".zip")) {
        return ArchiveKind::Zip;
    }
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) {
        return ArchiveKind::TarGz;
    }
    return ArchiveKind::Unknown;
}

std::string link_refused(const fs::path& relative) {
    return fmt::format(text::installer::DESTINATION_THROUGH_LINK, display_path(relative));
}

// The destination's named steps only: "./a/b/" is "a/b", so its last step is
// always a name.
fs::path named_steps(const fs::path& relative) {
    fs::path out;
    for (const fs::path& step : relative) {
        if (!step.empty() && step != ".") {
            out /= step;
        }
    }
    return out;
}

// Removes `name` in `parent_fd` with everything below it, never following a
// link: a link is removed as a link. Directories are made writable first, so
// a read-only one from an earlier archive cannot block every later update.
// One descriptor per level is held on the way down.
std::expected<void, int> remove_tree_at(int parent_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::expected<void, int>() : std::unexpected(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(errno);
        }
        return {};
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU &&
        ::fchmodat(parent_fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
        return std::unexpected(errno);
    }
    UniqueFd dir(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        return std::unexpected(errno);
    }
    std::vector<std::string> names;
    {
        const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
        if (listing < 0) {
            return std::unexpected(errno);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
        if (!entries) {
            const int err = errno;
            ::close(listing);
            return std::unexpected(err);
        }
        while (dirent* d = ::readdir(entries.get())) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
                names.emplace_back(d->d_name);
            }
        }
    }
    for (const std::string& child : names) {
        if (auto removed = remove_tree_at(dir.get(), child); !removed) {
            return removed;
        }
    }
    dir.close();
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(errno);
    }
    return {};
}

Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination,
                      const fs::path& shown_as, SpaceBudget& budget, FileHasher& hasher) {
    UniqueFd fd(open_retrying(archive_path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(
            fmt::format(text::installer::CANNOT_OPEN, display_path(archive_path), os_error(errno)));
    }
    if (auto st = unpack_tar_gz(fd.get(), destination, shown_as, &budget, &hasher); !st) {
        return budget.refused()
                   ? st
                   : fail(fmt::format(text::installer::CANNOT_EXTRACT_TAR_GZ, st.error()));
    }
    fd.close();
    mark_executables(destination);
    return {};
}

bool has_executable_signature(const std::array<std::uint8_t, 4>& b) {
    static constexpr std::array<std::array<std::uint8_t, 4>, 5> MAGIC = {{
        {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O 32-bit, little-endian
        {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O 64-bit, little-endian
        {0xFE, 0xED, 0xFA, 0xCF},  // Mach-O 64-bit, big-endian
        {0xCA, 0xFE, 0xBA, 0xBE},  // universal Mach-O
        {0x7F, 0x45, 0x4C, 0x46},  // ELF
    }};
    if (b[0] == '#' && b[1] == '!') {
        return true;
    }
    return std::find(MAGIC.begin(), MAGIC.end(), b) != MAGIC.end();
}

// Marks one non-directory entry if it is a regular file with a signature.
// O_NONBLOCK keeps a FIFO from stalling the walk; the mode is set through the
// open descriptor, so a name swapped for a link meanwhile is never followed.
void mark_file(const std::string& path) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    std::array<std::uint8_t, 4> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n =
            ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // shorter than four bytes, or unreadable
        }
        got += static_cast<std::size_t>(n);
    }
    if (has_executable_signature(head)) {
        ::fchmod(fd.get(), 0755);  // failure ignored
    }
}

// What stands at the destination of an archive: nothing, a directory or a
// link to one is replaced; a file is refused as removing it always was, and
// a dangling link, which the existence test does not see, blocks creation.
Status check_replaceable(int parent_fd, const std::string& name, const fs::path& destination) {
    struct stat own {};
    if (::fstatat(parent_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return fail(fmt::format(text::installer::CANNOT_REMOVE, display_path(destination),
                                os_error(errno)));
    }
    if (S_ISDIR(own.st_mode)) {
        return {};
    }
    if (!S_ISLNK(own.st_mode)) {
        return fail(fmt::format(text::installer::CANNOT_REMOVE, display_path(destination),
                                os_error(ENOTDIR)));
    }
    struct stat followed {};
    if (::fstatat(parent_fd, name.c_str(), &followed, 0) != 0) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(destination),
                                os_error(EEXIST)));
    }
    return {};
}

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
    auto parent = open_directory_below(root_fd, root, relative.parent_path(), true);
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

void Stage::remove() {
    if (area_fd_.valid()) {
        (void)remove_tree_at(area_fd_.get(), name_);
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
    // its opening and the mkdir is made again (a few times, which one such
    // removal never exceeds).
    for (int attempt = 0; !area; ++attempt) {
        auto opened =
            open_directory_below(root_fd, root, std::string(config::STAGING_DIR_NAME), true);
        if (!opened) {
            return fail(opened.error().through_link ? os_error(ELOOP)
                                                    : os_error(opened.error().err));
        }
        stage.name_ = fmt::format("{}-{}", ::getpid(), counter++);
        if (::mkdirat(opened->get(), stage.name_.c_str(), 0700) == 0) {
            area = std::move(*opened);
        } else if (errno != EEXIST && (errno != ENOENT || attempt >= 3)) {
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

Status Stage::make_durable(const fs::path& destination, const SharedFiles& shared) const {
    using platform::Flush;
    auto flushed = shared ? platform::flush_tree(fd_.get(), Flush::Batched, shared)
                          : platform::flush_tree(fd_.get(), Flush::Batched);
    if (flushed) {
        flushed = platform::flush(area_fd_.get(), Flush::Batched);
    }
    if (flushed) {
        flushed = platform::flush(root_fd_.get(), Flush::Ordered);
    }
    if (!flushed) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(destination),
                                os_error(flushed.error())));
    }
    return {};
}

Status Stage::make_swap_durable(int parent_fd, const fs::path& destination) const {
    using platform::Flush;
    auto flushed = platform::flush(fd_.get(), Flush::Batched);
    if (flushed) {
        flushed = platform::flush(parent_fd, Flush::Ordered);
    }
    if (!flushed) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(destination),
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
            return fail(fmt::format(text::installer::CANNOT_REMOVE, display_path(destination),
                                    os_error(errno)));
        }
    } else if (present && ::renameat(parent_fd, name.c_str(), fd_.get(), OLD) != 0) {
        return fail(fmt::format(text::installer::CANNOT_REMOVE, display_path(destination),
                                os_error(errno)));
    }
    if (::renameat(fd_.get(), NEW, parent_fd, name.c_str()) != 0) {
        const int err = errno;
        if (present && !S_ISLNK(own.st_mode)) {
            ::renameat(fd_.get(), OLD, parent_fd, name.c_str());
        }
        return fail(
            fmt::format(text::installer::CANNOT_CREATE, display_path(destination), os_error(err)));
    }
    return make_swap_durable(parent_fd, destination);  // the old tree goes with the stage
}

namespace {

// Swaps the stage's tree in as the destination `name` in `parent_fd` and
// records its files' digests for later delta updates. The record of the old
// tree goes first, and the new one is made only once the old tree is gone:
// removing it changes the change time of every inode the two trees share.
Status swap_in_and_record(Stage& stage, int root_fd, int parent_fd, const std::string& name,
                          const fs::path& steps, const fs::path& destination,
                          const std::vector<PathDigest>& digests,
                          const Stage::SharedFiles& shared = {}) {
    InstalledFiles::forget(root_fd, steps);
    if (auto swapped = stage.swap_in(parent_fd, name, destination, shared); !swapped) {
        return swapped;
    }
    stage.remove();
    UniqueFd tree(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tree.valid()) {
        InstalledFiles::record(root_fd, steps, tree.get(), digests);
    }
    return {};
}

}  // namespace

// What commit() puts in place: the stage's "new", a whole tree with its
// record of digests, or one file.
struct StagedInstall::Parts {
    Stage stage;
    UniqueFd root_fd;
    UniqueFd parent_fd;
    std::string name;
    fs::path steps;
    fs::path destination;
    bool tree = true;
    std::vector<PathDigest> digests;  // of a tree
    fs::path source;                  // of a file, named if its rename fails
};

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
    if (p->tree) {
        return swap_in_and_record(p->stage, p->root_fd.get(), p->parent_fd.get(), p->name, p->steps,
                                  p->destination, p->digests);
    }
    if (auto durable = p->stage.make_durable(p->destination); !durable) {
        return durable;
    }
    // The rename replaces a file or a link at the destination (never what a
    // link points to); a directory there refuses it.
    if (::renameat(p->stage.fd(), Stage::NEW, p->parent_fd.get(), p->name.c_str()) != 0) {
        return fail(fmt::format(text::installer::CANNOT_COPY, display_path(p->source),
                                display_path(p->destination), os_error(errno)));
    }
    return p->stage.make_swap_durable(p->parent_fd.get(), p->destination);
}

bool nested(const fs::path& a, const fs::path& b) {
    const fs::path x = named_steps(a);
    const fs::path y = named_steps(b);
    // Compared step by step, so that "java" holds "java/x.jar" and not "javafx".
    return std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first == x.end() ||
           std::mismatch(y.begin(), y.end(), x.begin(), x.end()).first == y.end();
}

namespace {

// A staging that succeeded, committed at once.
Status committed(Result<StagedInstall> staged) {
    if (!staged) {
        return fail(std::move(staged.error()));
    }
    return staged->commit();
}

}  // namespace

Status install_archive(const fs::path& archive, const fs::path& root, const fs::path& relative,
                       SourceAfterUse source) {
    return committed(stage_archive(archive, root, relative, source));
}

Result<StagedInstall> stage_archive(const fs::path& archive, const fs::path& root,
                                    const fs::path& relative, SourceAfterUse source) {
    const fs::path steps = named_steps(relative);
    const fs::path destination = root / steps;
    const std::string name = steps.filename().native();
    if (name.empty()) {
        return fail(fmt::format(text::installer::CANNOT_REMOVE, display_path(destination),
                                os_error(EINVAL)));
    }
    auto root_fd = open_directory_below(root, {}, true);
    if (!root_fd) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(destination),
                                os_error(root_fd.error().err)));
    }
    auto parent = open_directory_below(root_fd->get(), root, steps.parent_path(), true);
    if (!parent) {
        if (parent.error().through_link) {
            return fail(link_refused(relative));
        }
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(destination),
                                os_error(parent.error().err)));
    }
    // What stands at the destination decides before anything is unpacked.
    if (auto st = check_replaceable(parent->get(), name, destination); !st) {
        return fail(std::move(st.error()));
    }
    auto stage = Stage::create(root_fd->get(), root, steps);
    if (!stage) {
        return fail(
            fmt::format(text::installer::CANNOT_CREATE, display_path(destination), stage.error()));
    }
    const ArchiveKind kind = archive_kind(archive);
    SpaceBudget budget = SpaceBudget::of(stage->fd(), destination);

    // A ZIP is read and weighed before anything is written; a tar.gz is
    // weighed entry by entry as it streams.
    UniqueFd zip_fd;
    std::optional<zip::Archive> zip_archive;
    if (kind == ArchiveKind::Zip) {
        zip_fd = UniqueFd(open_retrying(archive.c_str(), O_RDONLY));
        if (!zip_fd.valid()) {
            return fail(
                fmt::format(text::installer::CANNOT_OPEN, display_path(archive), os_error(errno)));
        }
        auto opened = zip::Archive::open(zip_fd.get());
        if (!opened) {
            return fail(fmt::format(text::archive::CANNOT_READ_ZIP, opened.error()));
        }
        zip_archive.emplace(std::move(*opened));
        if (auto st = weigh_zip(*zip_archive, budget); !st) {
            return fail(std::move(st.error()));
        }
    }

    if (::mkdirat(stage->fd(), Stage::NEW, 0777) != 0) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(destination),
                                os_error(errno)));
    }
    UniqueFd new_fd(
        ::openat(stage->fd(), Stage::NEW, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!new_fd.valid()) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(destination),
                                os_error(errno)));
    }
    Status unpacked;
    FileHasher hasher;
    switch (kind) {
        case ArchiveKind::Zip:
            unpacked = extract_zip(*zip_archive, new_fd.get(), destination, budget, &hasher);
            break;
        case ArchiveKind::TarGz:
            unpacked =
                extract_tar_gz(archive, stage->path() / Stage::NEW, destination, budget, hasher);
            break;
        case ArchiveKind::Unknown:
            unpacked =
                fail(fmt::format(text::installer::UNKNOWN_ARCHIVE_FORMAT, display_path(archive)));
            break;
    }
    if (!unpacked) {
        return fail(std::move(unpacked.error()));
    }
    if (source == SourceAfterUse::Remove) {
        zip_archive.reset();
        zip_fd.close();
        ::unlink(archive.c_str());
    }
    return StagedInstall(std::make_unique<StagedInstall::Parts>(StagedInstall::Parts{
        .stage = std::move(*stage),
        .root_fd = std::move(*root_fd),
        .parent_fd = std::move(*parent),
        .name = name,
        .steps = steps,
        .destination = destination,
        .tree = true,
        .digests = hasher.finish(),
        .source = {},
    }));
}

Status install_archive(const fs::path& archive, const fs::path& destination) {
    const fs::path named = destination.has_filename() ? destination : destination.parent_path();
    return install_archive(archive, named.parent_path(), named.filename());
}

Status install_file(const fs::path& source, const fs::path& root, const fs::path& relative,
                    SourceAfterUse after_use) {
    return committed(stage_file(source, root, relative, after_use));
}

Result<StagedInstall> stage_file(const fs::path& source, const fs::path& root,
                                 const fs::path& relative, SourceAfterUse after_use) {
    const fs::path steps = named_steps(relative);
    const fs::path destination = root / steps;
    auto copy_failed = [&](int err) {
        return fail(fmt::format(text::installer::CANNOT_COPY, display_path(source),
                                display_path(destination), os_error(err)));
    };
    const std::string name = steps.filename().native();
    if (name.empty()) {
        return copy_failed(EISDIR);
    }
    auto root_fd = open_directory_below(root, {}, true);
    if (!root_fd) {
        return fail(fmt::format(text::installer::CANNOT_CREATE_DIR,
                                display_path(destination.parent_path()),
                                os_error(root_fd.error().err)));
    }
    auto parent = open_directory_below(root_fd->get(), root, steps.parent_path(), true);
    if (!parent) {
        if (parent.error().through_link) {
            return fail(link_refused(relative));
        }
        return fail(fmt::format(text::installer::CANNOT_CREATE_DIR,
                                display_path(destination.parent_path()),
                                os_error(parent.error().err)));
    }
    UniqueFd in(open_retrying(source.c_str(), O_RDONLY));
    if (!in.valid()) {
        return copy_failed(errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return copy_failed(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return copy_failed(EISDIR);
    }
    auto stage = Stage::create(root_fd->get(), root, steps);
    if (!stage) {
        return fail(fmt::format(text::installer::CANNOT_COPY, display_path(source),
                                display_path(destination), stage.error()));
    }
    const mode_t perms = st.st_mode & 07777;
    // Moved only while the name still leads to the file checked above.
    struct stat named {};
    const bool moved = after_use == SourceAfterUse::Remove &&
                       ::fstatat(AT_FDCWD, source.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       named.st_dev == st.st_dev && named.st_ino == st.st_ino &&
                       S_ISREG(named.st_mode) &&
                       ::renameat(AT_FDCWD, source.c_str(), stage->fd(), Stage::NEW) == 0;
    if (moved) {
        platform::start_writeback(in.get());  // the download's pages are not on disk yet
    } else {
        UniqueFd out(::openat(stage->fd(), Stage::NEW,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
        if (!out.valid()) {
            return copy_failed(errno);
        }
        if (auto copied = copy_fd(in.get(), out.get()); !copied) {
            return fail(fmt::format(text::installer::CANNOT_COPY, display_path(source),
                                    display_path(destination), copied.error()));
        }
        // The umask must not narrow the source's bits.
        if (::fchmod(out.get(), perms) != 0) {
            return copy_failed(errno);
        }
        platform::start_writeback(out.get());
        if (out.close() != 0) {
            return copy_failed(errno);
        }
        if (after_use == SourceAfterUse::Remove) {
            in.close();
            ::unlink(source.c_str());
        }
    }
    return StagedInstall(std::make_unique<StagedInstall::Parts>(StagedInstall::Parts{
        .stage = std::move(*stage),
        .root_fd = std::move(*root_fd),
        .parent_fd = std::move(*parent),
        .name = name,
        .steps = steps,
        .destination = destination,
        .tree = false,
        .digests = {},
        .source = source,
    }));
}

Status install_file(const fs::path& source, const fs::path& destination) {
    const fs::path named = destination.has_filename() ? destination : destination.parent_path();
    return install_file(source, named.parent_path(), named.filename());
}

// The parent of an installed destination and its last name; nothing is
// created, since a delta needs what is installed.
struct Installed {
    UniqueFd root_fd;
    UniqueFd parent_fd;
    std::string name;
    fs::path steps;
    fs::path destination;
};

Result<Installed> open_installed(const fs::path& root, const fs::path& relative) {
    Installed in;
    in.steps = named_steps(relative);
    in.destination = root / in.steps;
    in.name = in.steps.filename().native();
    const auto missing = [&](int err) {
        return fail(
            fmt::format(delta::text::CANNOT_UPDATE, display_path(in.destination), os_error(err)));
    };
    if (in.name.empty()) {
        return missing(EINVAL);
    }
    auto root_fd = open_directory_below(root, {}, false);
    if (!root_fd) {
        return missing(root_fd.error().err);
    }
    auto parent = open_directory_below(root_fd->get(), root, in.steps.parent_path(), false);
    if (!parent) {
        if (parent.error().through_link) {
            return fail(link_refused(relative));
        }
        return missing(parent.error().err);
    }
    in.root_fd = std::move(*root_fd);
    in.parent_fd = std::move(*parent);
    return in;
}

Status install_delta_tree(const fs::path& delta, const fs::path& root, const fs::path& relative) {
    auto in = open_installed(root, relative);
    if (!in) {
        return fail(in.error());
    }
    // The installed tree itself, never through a link standing in its place.
    UniqueFd installed(::openat(in->parent_fd.get(), in->name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!installed.valid()) {
        return fail(fmt::format(delta::text::CANNOT_UPDATE, display_path(in->destination),
                                os_error(errno)));
    }
    auto stage = Stage::create(in->root_fd.get(), root, in->steps);
    if (!stage) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(in->destination),
                                stage.error()));
    }
    if (::mkdirat(stage->fd(), Stage::NEW, 0777) != 0) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(in->destination),
                                os_error(errno)));
    }
    UniqueFd new_fd(
        ::openat(stage->fd(), Stage::NEW, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!new_fd.valid()) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(in->destination),
                                os_error(errno)));
    }
    delta::ApplyStats applied;
    const InstalledFiles recorded = InstalledFiles::load(in->root_fd.get(), in->steps);
    const delta::KnownDigest known = [&](std::string_view path, const struct stat& now) {
        return recorded.digest(path, now);
    };
    if (auto st = delta::apply_tree(delta, installed.get(), new_fd.get(), in->destination, &applied,
                                    known);
        !st) {
        return st;
    }
    installed.close();
    // Only what was written anew has data to flush.
    const std::unordered_set<std::string_view> written(applied.written.begin(),
                                                       applied.written.end());
    const std::string below_new = std::string(Stage::NEW) + "/";
    const auto shared = [&](std::string_view path) {
        return path.starts_with(below_new) && !written.contains(path.substr(below_new.size()));
    };
    return swap_in_and_record(*stage, in->root_fd.get(), in->parent_fd.get(), in->name, in->steps,
                              in->destination, applied.digests, shared);
}

Status install_delta_file(const fs::path& delta, const fs::path& root, const fs::path& relative) {
    auto in = open_installed(root, relative);
    if (!in) {
        return fail(in.error());
    }
    auto stage = Stage::create(in->root_fd.get(), root, in->steps);
    if (!stage) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(in->destination),
                                stage.error()));
    }
    if (auto st = delta::apply_file(delta, in->parent_fd.get(), in->name, stage->fd(), Stage::NEW,
                                    in->destination);
        !st) {
        return st;
    }
    if (auto durable = stage->make_durable(in->destination); !durable) {
        return durable;
    }
    // As for install_file: a file or link at the destination is replaced, a
    // directory there refuses it.
    if (::renameat(stage->fd(), Stage::NEW, in->parent_fd.get(), in->name.c_str()) != 0) {
        return fail(fmt::format(text::installer::CANNOT_CREATE, display_path(in->destination),
                                os_error(errno)));
    }
    return stage->make_swap_durable(in->parent_fd.get(), in->destination);
}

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
        if (errno != ENOENT && remove_tree_at(root_fd.get(), area_name)) {
            done.push_back({RecoveryNote::Level::Info,
                            fmt::format(text::installer::REMOVED, display_path(area_path))});
        }
        return done;
    }
    std::vector<std::string> names;
    {
        const int listing = ::fcntl(area.get(), F_DUPFD_CLOEXEC, 0);
        std::unique_ptr<DIR, int (*)(DIR*)> entries(listing >= 0 ? ::fdopendir(listing) : nullptr,
                                                    ::closedir);
        if (!entries) {
            if (listing >= 0) {
                ::close(listing);
            }
            return done;
        }
        while (dirent* d = ::readdir(entries.get())) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
                names.emplace_back(d->d_name);
            }
        }
    }
    for (const std::string& name : names) {
        const SetAside set_aside = restore_set_aside(root_fd.get(), root, area.get(), name);
        if (set_aside.outcome == SetAside::Outcome::Kept) {
            done.push_back({RecoveryNote::Level::Warn,
                            fmt::format(text::installer::CANNOT_RESTORE,
                                        display_path(root / set_aside.relative),
                                        display_path(area_path / name), os_error(set_aside.err))});
            continue;
        }
        if (set_aside.outcome == SetAside::Outcome::Restored) {
            done.push_back(
                {RecoveryNote::Level::Info,
                 fmt::format(text::installer::RESTORED, display_path(root / set_aside.relative))});
        }
        if (remove_tree_at(area.get(), name)) {
            done.push_back(
                {RecoveryNote::Level::Info,
                 fmt::format(text::installer::REMOVED_LEFTOVER, display_path(area_path / name))});
        }
    }
    area.close();
    ::unlinkat(root_fd.get(), area_name.c_str(), AT_REMOVEDIR);
    return done;
}

void mark_executables(const fs::path& directory) {
    // The listing is taken whole and closed before descending, so the walk
    // holds one directory handle at a time however deep the tree is.
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
        if (!dir) {
            return;
        }
        while (dirent* d = ::readdir(dir.get())) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
                names.emplace_back(d->d_name);
            }
        }
    }
    for (const std::string& name : names) {
        const fs::path path = directory / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            mark_executables(path);
        } else {
            mark_file(path.native());
        }
    }
}

}  // namespace zel::installer
