// Keeping staged installations for a later start, and swapping them in by
// renames only. Every file opened here is closed on every path (RAII).
#include "installer/ready_release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

namespace {

using flush::Flush;

// The ready-release record sits directly in the data directory.
fs::path record_path(const fs::path& root) {
    return root / std::string(config::READY_RELEASE_FILE_NAME);
}

// With O_NOFOLLOW and O_DIRECTORY, a link at `name` makes the open fail rather than being
// followed.
UniqueFd open_dir_at(int at, const char* name) {
    return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Does not follow links, so a dangling link counts as present.
bool exists_at(int at, const char* name) {
    struct stat st {};
    return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One stage of the record, opened: its folder in the ready area, and the
// parent of its destination reached without following a link.
struct OpenStage {
    // `root_fd` stays open for InstalledFiles::forget during the swap; `parent_fd` is where the
    // renames of the destination's own name take place.
    UniqueFd fd;
    UniqueFd root_fd;
    UniqueFd parent_fd;
    fs::path steps;  // the destination below the root
    std::string name;
    fs::path path;  // root / steps, for messages
};

// The destination the stage's note names, checked as any destination.
std::optional<fs::path> noted_destination(int stage_fd) {
    // The note is read in one read of at most PATH_MAX bytes. An empty or unreadable note, or one
    // that fails check_destination, names no destination.
    UniqueFd note(::openat(stage_fd, Stage::DESTINATION, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!note.valid()) {
        return std::nullopt;
    }
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::read(note.get(), text.data(), text.size());
    if (n <= 0) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(n));
    if (!config::check_destination(text)) {
        return std::nullopt;
    }
    return named_steps(text);
}

// The root is opened following links. The ready area and the stage folder are opened with
// O_NOFOLLOW. A failure at any of the three is reported at the stage's path with the errno of the
// open that failed.
Result<OpenStage> open_stage(const fs::path& root, const ReadyStage& ready) {
    OpenStage s;
    s.root_fd = UniqueFd(open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string area(config::READY_DIR_NAME);
    UniqueFd area_fd = s.root_fd.valid() ? open_dir_at(s.root_fd.get(), area.c_str()) : UniqueFd();
    s.fd = area_fd.valid() ? open_dir_at(area_fd.get(), ready.stage.c_str()) : UniqueFd();
    const fs::path shown = root / area / ready.stage;
    if (!s.fd.valid()) {
        return fail(fmt::format(texts::CANNOT_OPEN_STAGE, display_path(shown), os_error(errno)));
    }
    auto destination = noted_destination(s.fd.get());
    // A note naming the root itself leaves no file name to swap, so it is refused like a missing
    // note.
    if (!destination || destination->empty()) {
        return fail(fmt::format(texts::CANNOT_OPEN_STAGE, display_path(shown), os_error(ENOENT)));
    }
    s.steps = *destination;
    s.name = s.steps.filename().native();
    s.path = root / s.steps;
    // A link on the way to the parent gives the through-link message; any other error is worded as
    // one about creating the parent.
    auto parent =
        confined::open_directory_below(s.root_fd.get(), root, s.steps.parent_path(), true);
    if (!parent) {
        if (parent.error().through_link) {
            return fail(fmt::format(texts::DESTINATION_THROUGH_LINK, display_path(s.steps)));
        }
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(s.path.parent_path()),
                                os_error(parent.error().err)));
    }
    s.parent_fd = std::move(*parent);
    return s;
}

// Moves one stage forward: the destination aside as "old" (a link at it is
// removed, as a commit replaces a link), then "new" into its place. Each
// step is taken only when the stage shows it is still to do.
Status swap_forward(OpenStage& s) {
    // The rename of "new" into place is the last step, so no "new" means an earlier run finished
    // this stage. Returning success lets a resumed swap skip it.
    if (!exists_at(s.fd.get(), Stage::NEW)) {
        return {};  // swapped before
    }
    // Forgetting first means no record is left describing the tree about to be set aside.
    InstalledFiles::forget(s.root_fd.get(), s.steps);
    struct stat own {};
    const bool present =
        ::fstatat(s.parent_fd.get(), s.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
    // The first move: the destination goes to "old". A link is unlinked instead, so no "old"
    // exists for it and swap_back has nothing to put back.
    if (present && !exists_at(s.fd.get(), Stage::OLD)) {
        const int moved = S_ISLNK(own.st_mode) ? ::unlinkat(s.parent_fd.get(), s.name.c_str(), 0)
                                               : ::renameat(s.parent_fd.get(), s.name.c_str(),
                                                            s.fd.get(), Stage::OLD);
        if (moved != 0) {
            return fail(fmt::format(texts::CANNOT_REMOVE, display_path(s.path), os_error(errno)));
        }
    } else if (present) {
        // Set aside, and yet something stands in the place that this
        // stage's "new" was to take: it is neither release, so it goes.
        if (auto removed = confined::remove_tree_at(s.parent_fd.get(), s.name); !removed) {
            return fail(
                fmt::format(texts::CANNOT_REMOVE, display_path(s.path), os_error(removed.error())));
        }
    }
    // The place is empty by now, or was never taken, when the destination is new.
    if (::renameat(s.fd.get(), Stage::NEW, s.parent_fd.get(), s.name.c_str()) != 0) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(s.path), os_error(errno)));
    }
    return {};
}

// Moves one stage back: the new destination into "new" again, the set-aside
// one into its place.
Status swap_back(OpenStage& s) {
    // No "new" means the forward rename happened, so the installed tree goes back into "new"
    // first, freeing the place. ENOENT, nothing at the destination, is not an error.
    if (!exists_at(s.fd.get(), Stage::NEW)) {
        if (::renameat(s.parent_fd.get(), s.name.c_str(), s.fd.get(), Stage::NEW) != 0 &&
            errno != ENOENT) {
            return fail(fmt::format(texts::CANNOT_REMOVE, display_path(s.path), os_error(errno)));
        }
    }
    // Without "old" (the destination was absent or a link), the place stays empty.
    if (exists_at(s.fd.get(), Stage::OLD) &&
        ::renameat(s.fd.get(), Stage::OLD, s.parent_fd.get(), s.name.c_str()) != 0) {
        return fail(fmt::format(texts::CANNOT_PUT_BACK, display_path(s.path), os_error(errno)));
    }
    return {};
}

// The stage folder is flushed before the parent. The first failure stops and is reported at the
// destination's path.
Status flush_swap(const OpenStage& s) {
    auto flushed = flush::flush(s.fd.get(), Flush::Batched);
    if (flushed) {
        flushed = flush::flush(s.parent_fd.get(), Flush::Ordered);
    }
    if (!flushed) {
        return fail(
            fmt::format(texts::CANNOT_CREATE, display_path(s.path), os_error(flushed.error())));
    }
    return {};
}

}  // namespace

// The parts are moved out before anything else, so a second call finds none and throws. After this
// call, the StagedInstall holds nothing, even when a later step fails.
Result<std::string> StagedInstall::keep_for_later() {
    const std::unique_ptr<Parts> p = std::move(parts_);
    if (!p) {
        throw std::logic_error("an installation kept twice");
    }
    // Any failure here returns before the stage has moved.
    if (auto durable = p->stage.make_durable(p->at.path, p->shared); !durable) {
        return fail(durable.error());
    }
    // The stage lies at <root>/<staging area>/<stage>, so its grandparent is the root.
    const fs::path root = p->stage.path().parent_path().parent_path();
    const std::string area(config::READY_DIR_NAME);
    // A link on the way to the ready area is reported as ELOOP.
    auto ready = confined::open_directory_below(p->at.root_fd.get(), root, area, true);
    if (!ready) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(root / area),
                                os_error(ready.error().through_link ? ELOOP : ready.error().err)));
    }
    const std::string name = p->stage.name();
    // Keeps the stage's name. Both folders lie below the same root, and one rename moves the whole
    // stage.
    if (::renameat(p->stage.area_fd(), name.c_str(), ready->get(), name.c_str()) != 0) {
        return fail(
            fmt::format(texts::CANNOT_CREATE, display_path(root / area / name), os_error(errno)));
    }
    // The ready area gained the entry and the staging area lost it; the root is flushed last.
    auto flushed = flush::flush(ready->get(), Flush::Batched);
    if (flushed) {
        flushed = flush::flush(p->stage.area_fd(), Flush::Batched);
    }
    if (flushed) {
        flushed = flush::flush(p->at.root_fd.get(), Flush::Ordered);
    }
    if (!flushed) {
        return fail(fmt::format(texts::CANNOT_CREATE, display_path(root / area / name),
                                os_error(flushed.error())));
    }
    return name;  // the stage's folder is gone from the area: dropping it removes nothing
}

// ordered_json keeps the keys and the stages in the order given; swap_in_ready later swaps the
// stages in this order.
Status write_ready_release(const fs::path& root, const ReadyRelease& ready) {
    nlohmann::ordered_json stages = nlohmann::ordered_json::array();
    for (const ReadyStage& s : ready.stages) {
        stages.push_back({{"component", s.component}, {"stage", s.stage}});
    }
    const nlohmann::ordered_json doc = {
        {"version", ready.version}, {"stages", std::move(stages)}, {"manifest", ready.manifest}};
    return replace_file_contents(record_path(root), doc.dump(2) + "\n");
}

std::optional<ReadyRelease> read_ready_release(const fs::path& root) {
    // A missing, unreadable or larger file gives no record.
    auto text = read_whole_file(record_path(root), 16u << 20);
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so it
    // gives no record.
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) {
        return std::nullopt;
    }
    // A missing key or a value that is not a string counts as absent.
    auto text_of = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    ReadyRelease ready;
    auto version = text_of(doc, "version");
    auto manifest = text_of(doc, "manifest");
    auto stages = doc.find("stages");
    // Any missing or mistyped field rejects the whole record; other keys are ignored.
    if (!version || !manifest || stages == doc.end() || !stages->is_array()) {
        return std::nullopt;
    }
    ready.version = std::move(*version);
    ready.manifest = std::move(*manifest);
    // A single bad entry rejects the whole record, so a stage name can never leave the ready area.
    for (const auto& entry : *stages) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        auto component = text_of(entry, "component");
        auto stage = text_of(entry, "stage");
        // A stage's name is one step in the ready area, never a path.
        if (!component || !stage || stage->empty() || *stage == "." || *stage == ".." ||
            stage->find('/') != std::string::npos) {
            return std::nullopt;
        }
        ready.stages.push_back({std::move(*component), std::move(*stage)});
    }
    return ready;
}

// Stages whose folder or note cannot be read are skipped, so the list may be shorter than the
// record's stages; it is empty when the area cannot be opened.
std::vector<fs::path> ready_destinations(const fs::path& root, const ReadyRelease& ready) {
    std::vector<fs::path> out;
    UniqueFd area(open_retrying((root / std::string(config::READY_DIR_NAME)).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!area.valid()) {
        return out;
    }
    for (const ReadyStage& s : ready.stages) {
        UniqueFd stage = open_dir_at(area.get(), s.stage.c_str());
        if (auto destination = stage.valid() ? noted_destination(stage.get()) : std::nullopt) {
            out.push_back(root / *destination);
        }
    }
    return out;
}

// A stage with "old", or without "new", has moved at least in part. Stages whose folder cannot be
// opened do not count as begun.
bool swap_begun(const fs::path& root, const ReadyRelease& ready) {
    UniqueFd area(open_retrying((root / std::string(config::READY_DIR_NAME)).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!area.valid()) {
        return false;
    }
    for (const ReadyStage& s : ready.stages) {
        UniqueFd stage = open_dir_at(area.get(), s.stage.c_str());
        if (stage.valid() &&
            (exists_at(stage.get(), Stage::OLD) || !exists_at(stage.get(), Stage::NEW))) {
            return true;
        }
    }
    return false;
}

// All stages are opened before any moves, so a destination that cannot be reached stops the swap
// with nothing changed. Stages then go forward in record order, each flushed before the next.
// After a failure, every opened stage is rolled back in reverse order. A stage that never moved
// still has "new" and no "old" of this swap, so swap_back leaves it alone.
std::expected<void, SwapFailure> swap_in_ready(const fs::path& root, const ReadyRelease& ready) {
    std::vector<OpenStage> opened;
    for (const ReadyStage& s : ready.stages) {
        auto stage = open_stage(root, s);
        if (!stage) {
            // Nothing moved by this call yet; a stage missing from a swap
            // that had begun leaves nothing to roll back to.
            const bool begun = swap_begun(root, ready);
            // The second field tells whether the installed destinations stand as they did before.
            return std::unexpected(SwapFailure{stage.error(), !begun});
        }
        opened.push_back(std::move(*stage));
    }
    Status done;
    for (OpenStage& s : opened) {
        done = swap_forward(s);
        if (done) {
            done = flush_swap(s);
        }
        if (!done) {
            break;
        }
    }
    if (done) {
        return {};
    }
    // A stage that fails to go back does not stop the others from being tried.
    bool rolled_back = true;
    for (auto s = opened.rbegin(); s != opened.rend(); ++s) {
        if (!swap_back(*s) || !flush_swap(*s)) {
            rolled_back = false;
        }
    }
    return std::unexpected(SwapFailure{done.error(), rolled_back});
}

// The record goes first, and only then the stages. A kill in between leaves at worst stages that
// no record names, which remove_unrecorded_stages clears at the next call.
void discard_ready_release(const fs::path& root) {
    std::error_code ignored;
    fs::remove(record_path(root), ignored);
    (void)sync_directory(root);
    remove_unrecorded_stages(root);
}

// Yields true only when the ready area was there and was removed entirely; false when the root
// cannot be opened or there is no area.
bool remove_unrecorded_stages(const fs::path& root) {
    UniqueFd root_fd(open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) {
        return false;
    }
    // A write of the record cut off by a kill leaves its temporary file.
    const std::string temp = std::string(config::READY_RELEASE_FILE_NAME) + ".tmp-";
    // A listing that fails is taken as empty, so no temporary file is removed then.
    for (const std::string& name :
         confined::list_directory(root_fd.get()).value_or(std::vector<std::string>{})) {
        if (name.starts_with(temp)) {
            ::unlinkat(root_fd.get(), name.c_str(), 0);
        }
    }
    const std::string area(config::READY_DIR_NAME);
    if (!exists_at(root_fd.get(), area.c_str())) {
        return false;
    }
    return confined::remove_tree_at(root_fd.get(), area).has_value();
}

}  // namespace zel::installer
