// Installing a delta package: the new tree or file rebuilt in the stage's
// "new" from the installed destination and the package, committed like the
// full installation it stands in for.
#include "installer/delta_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "delta/delta.h"
#include "delta/texts.h"
#include "installer/installed_files.h"
#include "installer/stage.h"
#include "installer/texts.h"

namespace zel::installer {

namespace {

// The installed destination a delta is applied to: nothing on the way is
// created, since a delta needs what is installed.
Result<Destination> open_installed(const fs::path& root, const fs::path& relative) {
    Destination at = Destination::of(root, relative);
    const auto missing = [&](int err) {
        return fmt::format(delta::texts::CANNOT_UPDATE, display_path(at.path), os_error(err));
    };
    if (at.name.empty()) {
        return fail(missing(EINVAL));
    }
    if (auto opened = at.open(root, relative, false, missing); !opened) {
        return fail(std::move(opened.error()));
    }
    return at;
}

Result<Stage> stage_for(const fs::path& root, const Destination& at) {
    auto stage = Stage::create(at.root_fd.get(), root, at.steps);
    if (!stage) {
        return fail(
            fmt::format(installer::texts::CANNOT_CREATE, display_path(at.path), stage.error()));
    }
    return stage;
}

}  // namespace

Result<StagedInstall> stage_delta_tree(const fs::path& delta, const fs::path& root,
                                       const fs::path& relative) {
    auto in = open_installed(root, relative);
    if (!in) {
        return fail(std::move(in.error()));
    }
    Destination& at = *in;
    // The installed tree itself, never through a link standing in its place.
    UniqueFd installed(::openat(at.parent_fd.get(), at.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!installed.valid()) {
        return fail(
            fmt::format(delta::texts::CANNOT_UPDATE, display_path(at.path), os_error(errno)));
    }
    auto stage = stage_for(root, at);
    if (!stage) {
        return fail(std::move(stage.error()));
    }
    auto new_fd = stage->make_new_directory();
    if (!new_fd) {
        return fail(fmt::format(installer::texts::CANNOT_CREATE, display_path(at.path),
                                os_error(new_fd.error())));
    }
    delta::ApplyStats applied;
    const InstalledFiles recorded = InstalledFiles::load(at.root_fd.get(), at.steps);
    const delta::KnownDigest known = [&](std::string_view path, const struct stat& now) {
        return recorded.digest(path, now);
    };
    if (auto st =
            delta::apply_tree(delta, installed.get(), new_fd->get(), at.path, &applied, known);
        !st) {
        return fail(std::move(st.error()));
    }
    // Only what was written anew has data to flush.
    std::set<std::string, std::less<>> written(applied.written.begin(), applied.written.end());
    const std::string below_new = std::string(Stage::NEW) + "/";
    Stage::SharedFiles shared = [written = std::move(written), below_new](std::string_view path) {
        return path.starts_with(below_new) && !written.contains(path.substr(below_new.size()));
    };
    return StagedInstall(std::make_unique<StagedInstall::Parts>(StagedInstall::Parts{
        .stage = std::move(*stage),
        .at = std::move(at),
        .tree = true,
        .digests = std::move(applied.digests),
        .shared = std::move(shared),
        .source = {},
    }));
}

Result<StagedInstall> stage_delta_file(const fs::path& delta, const fs::path& root,
                                       const fs::path& relative) {
    auto in = open_installed(root, relative);
    if (!in) {
        return fail(std::move(in.error()));
    }
    Destination& at = *in;
    auto stage = stage_for(root, at);
    if (!stage) {
        return fail(std::move(stage.error()));
    }
    if (auto st =
            delta::apply_file(delta, at.parent_fd.get(), at.name, stage->fd(), Stage::NEW, at.path);
        !st) {
        return fail(std::move(st.error()));
    }
    // As for a file: a file or link at the destination is replaced, a
    // directory there refuses it.
    return StagedInstall(std::make_unique<StagedInstall::Parts>(StagedInstall::Parts{
        .stage = std::move(*stage),
        .at = std::move(at),
        .tree = false,
        .digests = {},
        .shared = {},
        .source = {},
    }));
}

Status install_delta_tree(const fs::path& delta, const fs::path& root, const fs::path& relative) {
    return committed(stage_delta_tree(delta, root, relative));
}

Status install_delta_file(const fs::path& delta, const fs::path& root, const fs::path& relative) {
    return committed(stage_delta_file(delta, root, relative));
}

}  // namespace zel::installer
