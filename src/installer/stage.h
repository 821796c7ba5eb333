// What the installations share of the staging, private to the installer:
// one installation's folder in the staging area, the destination it is
// staged for, and the parts a StagedInstall commits.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "confined/path_digest.h"
#include "installer/staging.h"

namespace zel::installer {

// The destination's named steps only: "./a/b/" is "a/b", so its last step is
// always a name.
fs::path named_steps(const fs::path& relative);

// Where one installation goes: root / steps, its last step `name` in the
// directory open on `parent_fd`, reached from the trusted root without
// following a link.
struct Destination {
    fs::path steps;
    fs::path path;     // root / steps, for messages
    std::string name;  // empty where `relative` names no file or folder
    UniqueFd root_fd;
    UniqueFd parent_fd;

    [[nodiscard]] static Destination of(const fs::path& root, const fs::path& relative);

    // Opens the root and the destination's parent, with `create` making the
    // folders on the way. A link on the way is refused in the words of
    // DESTINATION_THROUGH_LINK; any other failure is `failed(errno value)`.
    [[nodiscard]] Status open(const fs::path& root, const fs::path& relative, bool create,
                              const std::function<std::string(int)>& failed);
};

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
    // The staging area's folder open, and this stage's name in it: a stage
    // kept for a later start is renamed out of the area (ready_release.cpp).
    int area_fd() const { return area_fd_.get(); }
    const std::string& name() const { return name_; }

    // Makes "new" a directory and opens it; the errno value on failure.
    [[nodiscard]] std::expected<UniqueFd, int> make_new_directory() const;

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

// What commit() puts in place: the stage's "new", a whole tree with its
// record of digests, or one file.
struct StagedInstall::Parts {
    Stage stage;
    Destination at;
    bool tree = true;
    std::vector<confined::PathDigest> digests;  // of a tree
    Stage::SharedFiles shared;                  // of a tree: what is on disk already
    // Of a copied file, named if its rename fails; a rebuilt one has none.
    std::optional<fs::path> source;
};

// A whole tree staged in `stage` for `at`, with its files' digests; `shared`
// names what of it is on disk already (see Stage::SharedFiles).
[[nodiscard]] StagedInstall staged_tree(Stage stage, Destination at,
                                        std::vector<confined::PathDigest> digests,
                                        Stage::SharedFiles shared = {});
// One file staged in `stage` for `at`; `source`, where it was copied from,
// is named if its rename into place fails.
[[nodiscard]] StagedInstall staged_file(Stage stage, Destination at,
                                        std::optional<fs::path> source = {});

// The destination of a call that names it whole: its parent is the trusted
// root, its last name the destination below it.
[[nodiscard]] std::pair<fs::path, fs::path> split_destination(const fs::path& destination);

// A staging that succeeded, committed at once.
[[nodiscard]] Status committed(Result<StagedInstall> staged);

}  // namespace zel::installer
