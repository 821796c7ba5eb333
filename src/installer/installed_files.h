// What the installer knows of the files it put in place: for each installed
// tree, every regular file's digest together with what identifies the file
// as it stood once the tree was in place (device, inode, size, modification
// and change times). A later delta update takes an unchanged file from such
// a tree without reading it while the file is provably the one recorded: a
// file replaced by another has another inode, and a write or a change of
// mode or times moves the change time, which no one can set back.
//
// The records are the launcher's own files, kept apart from "state.json" in
// a folder of the data directory (config::INSTALLED_FILES_DIR_NAME), one per
// destination. A record that is missing, damaged, too large or of another
// destination is no record: it only ever costs the hashing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "confined/path_digest.h"

namespace zel::installer {

namespace fs = std::filesystem;

class InstalledFiles {
  public:
    // Bounds the record's reading; a tree whose record would be larger gets none.
    static constexpr std::uint64_t MAX_RECORD_BYTES = 16ull << 20;

    // The record of destination `steps` (relative to the data directory open
    // on `root_fd`); empty when there is none that can be read.
    [[nodiscard]] static InstalledFiles load(int root_fd, const fs::path& steps);

    // Removes the record of `steps`; called before the destination changes,
    // so that no record ever outlives the tree it describes. Never fails: a
    // record that cannot be removed no longer matches the new files anyway.
    static void forget(int root_fd, const fs::path& steps);

    // Records `files` (digests by path below the tree, later entries of a
    // path replacing earlier ones) as they stand now in the tree open on
    // `tree_fd`. Only regular files are recorded, and only those whose change
    // time lies far enough in the past that a change after this moment would
    // show in it (see `settled`). Best effort: a record that cannot be
    // written only costs the hashing at the next delta update.
    static void record(int root_fd, const fs::path& steps, int tree_fd,
                       const std::vector<confined::PathDigest>& files);
    // The same with the settle rule decided at `now` (a CLOCK_REALTIME time)
    // instead of the system clock's time: the seam for a clock of one's own.
    static void record(int root_fd, const fs::path& steps, int tree_fd,
                       const std::vector<confined::PathDigest>& files, const timespec& now);

    // The digest recorded for `path` when `now` (fstat of the file as
    // opened) describes the very file recorded, unchanged since.
    [[nodiscard]] std::optional<std::string_view> digest(std::string_view path,
                                                         const struct stat& now) const;

    [[nodiscard]] std::size_t size() const { return files_.size(); }

    // The record's file name for `steps` inside the records' folder.
    [[nodiscard]] static std::string record_name(const fs::path& steps);

    // A change within the same tick of the file system's clock as the last
    // one leaves the change time as it was. A file is recorded only when its
    // change time lies two ticks before `now`: 20 ms where times have
    // nanoseconds (the coarsest kernel tick is 10 ms), 2 s where they are
    // whole seconds (HFS+, FAT), as a time with no fraction suggests.
    [[nodiscard]] static bool settled(const timespec& changed, const timespec& now);

  private:
    struct Identity {
        std::string sha256;
        std::uint64_t size = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        timespec mtime{};
        timespec ctime{};
    };
    std::unordered_map<std::string, Identity> files_;

    [[nodiscard]] static std::optional<InstalledFiles> parse(std::string_view text,
                                                             const fs::path& steps);
};

}  // namespace zel::installer
