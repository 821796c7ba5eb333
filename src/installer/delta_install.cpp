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

// The installed destination, the installed tree itself where the delta is
// one of a tree, and a stage to rebuild it in.
struct Rebuild {
    Destination at;
    UniqueFd installed;
    Stage stage;
};

Result<Rebuild> prepare_rebuild(const fs::path& root, const fs::path& relative, bool tree) {
    auto at = open_installed(root, relative);
    if (!at) {
        return fail(std::move(at.error()));
    }
    UniqueFd installed;
    if (tree) {
        // Never through a link standing in its place.
        installed = UniqueFd(::openat(at->parent_fd.get(), at->name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!installed.valid()) {
            return fail(
                fmt::format(delta::texts::CANNOT_UPDATE, display_path(at->path), os_error(errno)));
        }
    }
    auto stage = Stage::create(at->root_fd.get(), root, at->steps);
    if (!stage) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(at->path), stage.error()));
    }
    return Rebuild{std::move(*at), std::move(installed), std::move(*stage)};
}

}  // namespace

Result<StagedInstall> stage_delta_tree(const fs::path& delta, const fs::path& root,
                                       const fs::path& relative) {
    auto rebuild = prepare_rebuild(root, relative, true);
    if (!rebuild) {
        return fail(std::move(rebuild.error()));
    }
    auto& [at, installed, stage] = *rebuild;
    auto new_fd = stage.make_new_directory();
    if (!new_fd) {
        return fail(
            fmt::format(texts::CANNOT_CREATE, display_path(at.path), os_error(new_fd.error())));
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
    return staged_tree(std::move(stage), std::move(at), std::move(applied.digests),
                       std::move(shared));
}

Result<StagedInstall> stage_delta_file(const fs::path& delta, const fs::path& root,
                                       const fs::path& relative) {
    auto rebuild = prepare_rebuild(root, relative, false);
    if (!rebuild) {
        return fail(std::move(rebuild.error()));
    }
    auto& [at, installed, stage] = *rebuild;
    if (auto st =
            delta::apply_file(delta, at.parent_fd.get(), at.name, stage.fd(), Stage::NEW, at.path);
        !st) {
        return fail(std::move(st.error()));
    }
    // As for a file: a file or link at the destination is replaced, a
    // directory there refuses it.
    return staged_file(std::move(stage), std::move(at));
}

Status install_delta_tree(const fs::path& delta, const fs::path& root, const fs::path& relative) {
    return committed(stage_delta_tree(delta, root, relative));
}

Status install_delta_file(const fs::path& delta, const fs::path& root, const fs::path& relative) {
    return committed(stage_delta_file(delta, root, relative));
}

}  // namespace zel::installer
