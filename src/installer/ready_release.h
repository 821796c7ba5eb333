// A release downloaded and staged while the application ran, kept whole for
// a later start to swap in: its stages in the ready area below the data
// directory (each as the staging area made it: "new", and the destination
// note), and "ready-release.json" beside "state.json", which names the
// release and its stages. The record is written last, once every stage is on
// disk, so a record always names a complete release; stages without a record
// are a background phase cut off, and go.
//
// The swap moves each stage's "new" into its destination's place with the
// destination set aside in the stage as "old", so at every moment each stage
// says how far it got: "new" and no "old", not begun (unless the destination
// did not exist); "new" and "old", set aside; no "new", swapped. A swap cut
// off by a kill is completed by the next one from what the stages say, and
// rolled back the same way. All operations block on the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zel::installer {

namespace fs = std::filesystem;

struct ReadyStage {
    std::string component;  // the component's id
    std::string stage;      // its folder in the ready area
    bool operator==(const ReadyStage&) const = default;
};

struct ReadyRelease {
    std::string version;
    // The release's manifest as the workflow keeps it, so that the next
    // start records the release without asking the server.
    std::string manifest;
    std::vector<ReadyStage> stages;  // in the order they swap
    bool operator==(const ReadyRelease&) const = default;
};

// Writes the record into the data directory `root`, flushed, in one step.
[[nodiscard]] Status write_ready_release(const fs::path& root, const ReadyRelease& ready);

// The record, or nothing when there is none or it cannot be read (then it
// names no release: its stages go with discard_ready_release).
[[nodiscard]] std::optional<ReadyRelease> read_ready_release(const fs::path& root);

// The destinations (below `root`) of the record's stages, from their notes;
// nothing for a stage that is gone or whose note cannot be read.
[[nodiscard]] std::vector<fs::path> ready_destinations(const fs::path& root,
                                                       const ReadyRelease& ready);

// Whether a swap of the record has begun: some destination is set aside or
// swapped. Such a release is completed whatever runs, since what is on disk
// is neither release.
[[nodiscard]] bool swap_begun(const fs::path& root, const ReadyRelease& ready);

// Swaps every stage of the record into its destination's place, completing
// a swap cut off before. On failure what this and any earlier swap moved is
// moved back, so the destinations hold the release they held before; when
// even that fails, `rolled_back` is false and the record stays, for the next
// start to complete.
struct SwapFailure {
    std::string error;
    bool rolled_back = true;
};
[[nodiscard]] std::expected<void, SwapFailure> swap_in_ready(const fs::path& root,
                                                             const ReadyRelease& ready);

// Removes the record first, then the ready area with everything in it (the
// destinations set aside by a completed swap, or stages never swapped).
void discard_ready_release(const fs::path& root);

// Removes a ready area that no record names, and the temporary files of
// cut-off writes of the record: what a background phase cut off left.
// Returns whether there was a ready area.
bool remove_unrecorded_stages(const fs::path& root);

}  // namespace zel::installer
