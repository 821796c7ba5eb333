// Flushing files and directories to stable storage, the one place that knows
// how far each system's calls reach: on macOS fsync stops at the drive's own
// cache, and only F_FULLFSYNC empties it. Below every other module (the
// common file helpers flush too), so it includes nothing of ours and fails
// with errno values. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

namespace zel::flush {

// How far one flush must reach.
enum class Flush {
    // Survives a power loss before the caller publishes what depends on it (a
    // rename that puts it in place, a record that describes it).
    Ordered,
    // One of a batch that a later Ordered flush on the same disk completes:
    // it reaches the disk no later than that flush.
    Batched,
};

// Flushes the data and metadata of the file or directory open on `fd`. A file
// system that cannot flush at all (EINVAL, ENOTSUP) counts as flushed.
[[nodiscard]] std::expected<void, int> flush(int fd, Flush how);

// Asks the system to start writing `length` bytes of the file's data from
// `offset` (0: to the end) to disk now, and returns without waiting. A hint
// only: it flushes nothing, never fails, and does nothing where the system
// has no such call.
void start_writeback(int fd, std::int64_t offset = 0, std::int64_t length = 0);

// Starts the write-back of a file being unpacked every few MiB as it grows
// and of the whole of it once complete, so that the disk works while the next
// part is decompressed and the flush of the tree before its swap finds little
// left to write.
class WriteBack {
  public:
    explicit WriteBack(int fd) noexcept : fd_(fd) {}

    // The file now holds data up to `end`.
    void written_up_to(std::int64_t end) noexcept {
        if (end - from_ >= STEP) {
            start_writeback(fd_, from_, end - from_);
            from_ = end;
        }
    }

    void finish() noexcept { start_writeback(fd_); }

  private:
    static constexpr std::int64_t STEP = std::int64_t{8} << 20;
    int fd_;
    std::int64_t from_ = 0;
};

// Flushes every file and directory below the directory open on `dir_fd`
// (links are not followed) and the directory itself, the directory last with
// `how`. Where the system can flush a whole file system in one call that is
// cheaper than a call per file, it does so, and more than the tree may then
// reach the disk.
[[nodiscard]] std::expected<void, int> flush_tree(int dir_fd, Flush how);

// The same for a tree some of whose files share data that is on disk
// already (hard links to, or clones of, files of an installed tree):
// `shared` names them by their path below `dir_fd` ("/"-separated), and they
// are not flushed; the directories that name them are. Where one call
// flushes the whole file system, it writes only what is not on disk yet,
// which a shared file is not.
[[nodiscard]] std::expected<void, int> flush_tree(
    int dir_fd, Flush how, const std::function<bool(std::string_view)>& shared);

}  // namespace zel::flush
