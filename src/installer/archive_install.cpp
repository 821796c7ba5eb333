// Installing an archive: a ZIP through our own reader, a gzip-compressed tar
// through libarchive, unpacked into the stage's "new" and swapped in whole
// for the destination directory; programs in an unpacked tar tree are made
// executable. Every file opened here is closed on every path (RAII).
#include "installer/archive_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "archive/file_hasher.h"
#include "archive/tar_extract.h"
#include "archive/texts.h"
#include "archive/zip_extract.h"
#include "archive/zip_reader.h"
#include "archive/zip_stream.h"
#include "common/ascii.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "confined/directory.h"
#include "confined/space_budget.h"
#include "installer/stage.h"
#include "installer/texts.h"

namespace zel::installer {

namespace {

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

Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination,
                      const fs::path& shown_as, confined::SpaceBudget& budget,
                      archive::FileHasher& hasher) {
    UniqueFd fd(open_retrying(archive_path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(fmt::format(texts::CANNOT_OPEN, display_path(archive_path), os_error(errno)));
    }
    if (auto st = archive::unpack_tar_gz(fd.get(), destination, shown_as, &budget, &hasher); !st) {
        return budget.refused() ? st : fail(fmt::format(texts::CANNOT_EXTRACT_TAR_GZ, st.error()));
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
        return fail(fmt::format(texts::CANNOT_REMOVE, display_path(destination), os_error(errno)));
    }
    if (S_ISDIR(own.st_mode)) {
        return {};
    }
    if (!S_ISLNK(own.st_mode)) {
        return fail(
            fmt::format(texts::CANNOT_REMOVE, display_path(destination), os_error(ENOTDIR)));
    }
    struct stat followed {};
    if (::fstatat(parent_fd, name.c_str(), &followed, 0) != 0) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(destination), os_error(EEXIST)));
    }
    return {};
}

// A ZIP opened, read and weighed before anything is written; a tar.gz is
// weighed entry by entry as it streams, so it has nothing here.
struct OpenedZip {
    UniqueFd fd;
    std::optional<archive::zip::Archive> archive;
};

Result<OpenedZip> open_zip(const fs::path& archive, const confined::SpaceBudget& budget) {
    OpenedZip zip;
    zip.fd = UniqueFd(open_retrying(archive.c_str(), O_RDONLY));
    if (!zip.fd.valid()) {
        return fail(fmt::format(texts::CANNOT_OPEN, display_path(archive), os_error(errno)));
    }
    auto opened = archive::zip::Archive::open(zip.fd.get());
    if (!opened) {
        return fail(fmt::format(archive::texts::CANNOT_READ_ZIP, opened.error()));
    }
    zip.archive.emplace(std::move(*opened));
    if (auto st = archive::weigh_zip(*zip.archive, budget); !st) {
        return fail(std::move(st.error()));
    }
    return zip;
}

// Unpacks the archive into the stage's "new", open on `new_fd`.
Status unpack(ArchiveKind kind, const fs::path& archive, OpenedZip& zip, const Stage& stage,
              int new_fd, const fs::path& destination, confined::SpaceBudget& budget,
              archive::FileHasher& hasher) {
    switch (kind) {
        case ArchiveKind::Zip:
            return archive::extract_zip(*zip.archive, new_fd, destination, budget, &hasher);
        case ArchiveKind::TarGz:
            return extract_tar_gz(archive, stage.path() / Stage::NEW, destination, budget, hasher);
        case ArchiveKind::Unknown:
            break;
    }
    return fail(fmt::format(texts::UNKNOWN_ARCHIVE_FORMAT, display_path(archive)));
}

}  // namespace

Status install_archive(const fs::path& archive, const fs::path& root, const fs::path& relative,
                       SourceAfterUse source) {
    return committed(stage_archive(archive, root, relative, source));
}

Status install_archive(const fs::path& archive, const fs::path& destination) {
    const auto [root, relative] = split_destination(destination);
    return install_archive(archive, root, relative);
}

Result<StagedInstall> stage_archive(const fs::path& archive, const fs::path& root,
                                    const fs::path& relative, SourceAfterUse source) {
    Destination at = Destination::of(root, relative);
    const auto cannot_create = [&](int err) {
        return fmt::format(texts::CANNOT_CREATE, display_path(at.path), os_error(err));
    };
    if (at.name.empty()) {
        return fail(fmt::format(texts::CANNOT_REMOVE, display_path(at.path), os_error(EINVAL)));
    }
    if (auto opened = at.open(root, relative, true, cannot_create); !opened) {
        return fail(std::move(opened.error()));
    }
    // What stands at the destination decides before anything is unpacked.
    if (auto st = check_replaceable(at.parent_fd.get(), at.name, at.path); !st) {
        return fail(std::move(st.error()));
    }
    auto stage = Stage::create(at.root_fd.get(), root, at.steps);
    if (!stage) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(at.path), stage.error()));
    }
    const ArchiveKind kind = archive_kind(archive);
    confined::SpaceBudget budget = confined::SpaceBudget::of(stage->fd(), at.path);
    OpenedZip zip;
    if (kind == ArchiveKind::Zip) {
        auto opened = open_zip(archive, budget);
        if (!opened) {
            return fail(std::move(opened.error()));
        }
        zip = std::move(*opened);
    }
    auto new_fd = stage->make_new_directory();
    if (!new_fd) {
        return fail(cannot_create(new_fd.error()));
    }
    archive::FileHasher hasher;
    if (auto st = unpack(kind, archive, zip, *stage, new_fd->get(), at.path, budget, hasher); !st) {
        return fail(std::move(st.error()));
    }
    if (source == SourceAfterUse::Remove) {
        zip.archive.reset();
        zip.fd.close();
        ::unlink(archive.c_str());
    }
    return staged_tree(std::move(*stage), std::move(at), hasher.finish());
}

struct StreamedStage::State {
    fs::path archive;
    fs::path root;
    fs::path relative;
    ArchiveKind kind = ArchiveKind::Unknown;
    Destination at;
    std::optional<Stage> stage;
    UniqueFd new_fd;
    confined::SpaceBudget budget;
    // As it was before anything was written, for the checks of a ZIP's
    // complete archive.
    confined::SpaceBudget budget_at_start;
    std::optional<archive::ZipStream> zip;
    archive::FileHasher hasher;
    bool unpacked = false;
    std::string unusable;
};

StreamedStage::StreamedStage(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamedStage::StreamedStage(StreamedStage&&) noexcept = default;
StreamedStage& StreamedStage::operator=(StreamedStage&&) noexcept = default;
StreamedStage::~StreamedStage() = default;

Result<StreamedStage> StreamedStage::open(const fs::path& archive, const fs::path& root,
                                          const fs::path& relative, std::uint64_t archive_size) {
    auto state = std::make_unique<State>();
    state->archive = archive;
    state->root = root;
    state->relative = relative;
    state->kind = archive_kind(archive);
    if (state->kind == ArchiveKind::Unknown) {
        return fail(fmt::format(texts::UNKNOWN_ARCHIVE_FORMAT, display_path(archive)));
    }
    Destination& at = state->at;
    at = Destination::of(root, relative);
    const auto cannot_create = [&](int err) {
        return fmt::format(texts::CANNOT_CREATE, display_path(at.path), os_error(err));
    };
    if (at.name.empty()) {
        return fail(fmt::format(texts::CANNOT_REMOVE, display_path(at.path), os_error(EINVAL)));
    }
    if (auto opened = at.open(root, relative, true, cannot_create); !opened) {
        return fail(std::move(opened.error()));
    }
    if (auto st = check_replaceable(at.parent_fd.get(), at.name, at.path); !st) {
        return fail(std::move(st.error()));
    }
    auto stage = Stage::create(at.root_fd.get(), root, at.steps);
    if (!stage) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(at.path), stage.error()));
    }
    state->stage.emplace(std::move(*stage));
    state->budget = confined::SpaceBudget::of(state->stage->fd(), at.path);
    // The rest of the download lands on the same disk meanwhile: the budget
    // is what unpacking the complete file would find free.
    std::error_code ec;
    std::uint64_t held = fs::file_size(archive, ec);
    if (ec) {
        held = 0;
    }
    if (archive_size > held) {
        if (auto st = state->budget.take(state->budget.file(archive_size - held)); !st) {
            return fail(std::move(st.error()));
        }
    }
    state->budget_at_start = state->budget;
    auto new_fd = state->stage->make_new_directory();
    if (!new_fd) {
        return fail(cannot_create(new_fd.error()));
    }
    state->new_fd = std::move(*new_fd);
    if (state->kind == ArchiveKind::Zip) {
        state->zip.emplace(state->new_fd.get(), at.path, state->budget);
    }
    return StreamedStage(std::move(state));
}

void StreamedStage::unpack(ByteSource& source) {
    State& s = *state_;
    Status st;
    if (s.kind == ArchiveKind::Zip) {
        st = s.zip->unpack(source);
    } else {
        st = archive::unpack_tar_gz(source, s.stage->path() / Stage::NEW, s.at.path, &s.budget,
                                    &s.hasher);
    }
    s.unpacked = true;
    if (!st) {
        s.unusable = std::move(st.error());
    }
}

const std::string& StreamedStage::unusable() const {
    return state_->unusable;
}

Result<StagedInstall> StreamedStage::complete(SourceAfterUse source) {
    State& s = *state_;
    if (!s.unpacked && s.unusable.empty()) {
        s.unusable = "the archive was not unpacked";
    }
    if (s.unusable.empty() && s.kind == ArchiveKind::Zip) {
        UniqueFd fd(open_retrying(s.archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            s.unusable = fmt::format(texts::CANNOT_OPEN, display_path(s.archive), os_error(errno));
        } else if (auto st = s.zip->finish(fd.get(), s.budget_at_start, &s.hasher); !st) {
            s.unusable = std::move(st.error());
        }
    }
    if (!s.unusable.empty()) {
        // The streamed tree and its space go before the complete file is unpacked.
        s.zip.reset();
        s.new_fd = UniqueFd();
        s.stage.reset();
        (void)s.hasher.finish();
        return stage_archive(s.archive, s.root, s.relative, source);
    }
    s.zip.reset();
    s.new_fd = UniqueFd();
    if (s.kind == ArchiveKind::TarGz) {
        mark_executables(s.stage->path() / Stage::NEW);
    }
    if (source == SourceAfterUse::Remove) {
        ::unlink(s.archive.c_str());
    }
    Stage stage = std::move(*s.stage);
    s.stage.reset();
    return staged_tree(std::move(stage), std::move(s.at), s.hasher.finish());
}

void mark_executables(const fs::path& directory) {
    // The listing is taken whole and closed before descending, so the walk
    // holds one directory handle at a time however deep the tree is.
    std::vector<std::string> names;
    {
        UniqueFd dir(open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY));
        if (!dir.valid()) {
            return;
        }
        auto listed = confined::list_directory(dir.get());
        if (!listed) {
            return;
        }
        names = std::move(*listed);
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
