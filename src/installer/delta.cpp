// Making and applying delta packages (format in delta.h). Making runs in the
// publishing tool on trusted trees; applying runs in the launcher on a
// downloaded package, so everything read from the package is checked before
// it is used and every file-system step below the installed and the output
// trees is taken without following links.
#include "installer/delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "installer/confined_path.h"
#include "installer/delta_texts.h"
#include "installer/space_budget.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace zel::installer::delta {

namespace {

using json::Json;

// The first eight bytes of every package: finish writes them and read_package refuses a file whose
// header does not start with them.
constexpr std::string_view MAGIC = "ZELDLT01";
// The magic, then the index length as eight little-endian bytes. The JSON index starts right after
// the header, and the data area of frames starts right after the index.
constexpr std::size_t HEADER_BYTES = 16;
// Size of the fixed buffers used for streaming reads, copies and decoding, so memory use does not
// grow with file size.
constexpr std::size_t BUFFER = 256 * 1024;
// The decoder's window limit, as for Zstandard entries of a ZIP: enough for
// a patch of MAX_PATCHED_FILE against an old file of the same bound.
constexpr int MAX_WINDOW_LOG = 27;
// These limits are enforced by is_tree_path and read_entry on what a downloaded package lists,
// before any path or link target reaches the file system.
constexpr std::size_t MAX_PATH_BYTES = 4096;
constexpr std::size_t MAX_NAME_BYTES = 255;
constexpr std::size_t MAX_LINK_TARGET = 4096;

// Every message below names its path through the platform's display form.
std::string shown(const fs::path& path) {
    return platform::display_path(path);
}

// There are three message builders: invalid blames the package file, cannot_apply blames the
// destination being built, and cannot_make blames an input or output of the publishing side.
std::string invalid(const fs::path& delta, std::string_view detail) {
    return fmt::format(text::INVALID_PACKAGE, shown(delta), detail);
}

std::string cannot_apply(const fs::path& destination, std::string_view detail) {
    return fmt::format(text::CANNOT_UPDATE, shown(destination), detail);
}

std::string cannot_make(const fs::path& path, std::string_view detail) {
    return fmt::format(text::CANNOT_MAKE, shown(path), detail);
}

std::string cannot_make(const fs::path& path, int err) {
    return cannot_make(path, platform::os_error(err));
}

// openat retried only on EINTR, always with O_CLOEXEC added. Any other failure returns -1 with
// errno left for the caller to report. AT_FDCWD as dir_fd makes `path` an ordinary path.
int open_retrying(int dir_fd, const char* path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::openat(dir_fd, path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// The whole of a regular file open on `fd` whose size is `size`.
Result<std::string> read_whole(int fd, std::uint64_t size) {
    // Reads exactly `size` bytes from offset 0, normally the fstat size. Fewer bytes means the
    // file shrank after fstat, which is reported as EIO rather than returned short.
    std::string data(size, '\0');
    auto got = pread_full(fd, data.data(), data.size(), 0);
    if (!got) {
        return fail(got.error());
    }
    if (*got != size) {
        return fail(platform::os_error(EIO));  // shrank while read
    }
    return data;
}

// The three entry types a package can list. Anything else found in a tree is skipped when making.
enum class Kind { Dir, File, Link };

// Anything that is neither "dir" nor "file" maps to Link, so the string must be checked first.
// read_entry does this before calling.
Kind kind_of(std::string_view type) {
    return type == "dir" ? Kind::Dir : type == "file" ? Kind::File : Kind::Link;
}

// The inverse of kind_of, written as the index's "type".
const char* type_name(Kind kind) {
    switch (kind) {
        case Kind::Dir:
            return "dir";
        case Kind::File:
            return "file";
        case Kind::Link:
            return "link";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

// How a file's bytes are obtained. Old copies an installed file, Patch decodes a frame against an
// installed file as prefix, Data decodes a standalone frame, and Chunks follows a list of ChunkOp
// steps.
enum class Source { Old, Patch, Data, Chunks };

// One step of a "chunks" entry: copy `size` bytes of the old file from `at`,
// or decode the next frame (`length` bytes of the data area) into `size` new bytes.
struct ChunkOp {
    // For a copy step, `at` and `size` name a range of the old file. For a decode step, `size` is
    // the decoded byte count and `length` the frame's byte count in the data area, while `at`
    // stays unused.
    bool copy = true;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint64_t length = 0;
};

// ---------------------------------------------------------------- making

struct Node {
    // Relative to the walked root with "/" between steps. It is empty for make_file's single
    // files.
    std::string path;
    Kind kind = Kind::File;
    // Permission bits only (masked with 0777), matching the range read_entry accepts.
    unsigned mode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    // `size` and `sha256` are filled only for files, and `target` only for links.
    std::uint64_t size = 0;
    std::string sha256;
    std::string target;
};

// O_NOFOLLOW makes the open fail if a symlink has taken the file's place since lstat. The returned
// digest is hex, and *size is set to the number of bytes actually hashed.
Result<std::string> hash_path(const fs::path& path, std::uint64_t* size) {
    UniqueFd fd(open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!fd.valid()) {
        return fail(cannot_make(path, errno));
    }
    auto digest = fd_sha256(fd.get());
    if (!digest) {
        return fail(cannot_make(path, digest.error()));
    }
    *size = digest->size;
    return std::move(digest->sha256);
}

// lstat describes a link itself rather than what it points to. Regular files are hashed here.
// Sockets, devices and the like fail with EINVAL; walk filters them out first, make_file does not.
Result<Node> node_of(const fs::path& full, std::string relative) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
        return fail(cannot_make(full, errno));
    }
    Node node;
    node.path = std::move(relative);
    node.mode = st.st_mode & 0777;
    const timespec mtime = platform::modification_time(st);
    node.mtime_sec = mtime.tv_sec;
    node.mtime_nsec = mtime.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
        node.kind = Kind::Dir;
    } else if (S_ISLNK(st.st_mode)) {
        node.kind = Kind::Link;
        std::error_code ec;
        // A link target goes into the JSON index, so it must be valid UTF-8 like the names are.
        node.target = fs::read_symlink(full, ec).native();
        if (ec) {
            return fail(cannot_make(full, ec.value()));
        }
        if (!platform::is_valid_utf8(node.target)) {
            return fail(cannot_make(full, EILSEQ));
        }
    } else if (S_ISREG(st.st_mode)) {
        node.kind = Kind::File;
        auto sha = hash_path(full, &node.size);
        if (!sha) {
            return fail(sha.error());
        }
        node.sha256 = std::move(*sha);
    } else {
        return fail(cannot_make(full, EINVAL));
    }
    return node;
}

// Every directory, file and link below `root`, each directory before what
// it holds, names in byte order; other entries are skipped.
Status walk(const fs::path& root, const std::string& relative, std::vector<Node>& out) {
    // An empty `relative` means the root itself. Every child path is built from the root so each
    // lstat uses a full path.
    const fs::path dir = relative.empty() ? root : root / relative;
    std::vector<std::string> names;
    std::error_code ec;
    // An error stops the loop and is reported after it, so a half-read directory is never walked.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    if (ec) {
        return fail(cannot_make(dir, ec.value()));
    }
    // Byte order makes the index reproducible for the same tree. It also decides which old file
    // old_by_digest keeps for a repeated digest.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        // The index is JSON text: a name it cannot hold cannot be shipped.
        if (!platform::is_valid_utf8(child)) {
            return fail(cannot_make(root / child, EILSEQ));
        }
        struct stat st {};
        if (::lstat((root / child).c_str(), &st) != 0) {
            return fail(cannot_make(root / child, errno));
        }
        // Specials are left out silently instead of failing the whole delta.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            continue;
        }
        auto node = node_of(root / child, child);
        if (!node) {
            return fail(node.error());
        }
        out.push_back(std::move(*node));
        // Recursing right after pushing the directory puts every directory before its contents.
        // read_package requires that order, and tree() relies on it to create parents first.
        if (S_ISDIR(st.st_mode)) {
            if (auto st2 = walk(root, child, out); !st2) {
                return st2;
            }
        }
    }
    return {};
}

// The context is created with the object and may be null if allocation fails, so every user checks
// ctx before setting parameters.
struct ZstdCCtx {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ~ZstdCCtx() { ZSTD_freeCCtx(ctx); }
};

// Appends frames to the data area, kept in a file beside the package until
// the index is known.
class DataWriter {
  public:
    // Owns the data-area file. Frames are appended with plain writes, so they land one after
    // another.
    explicit DataWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    // The bytes appended so far, which is also the data-area offset the next frame will start at.
    // add_file_entry and append_chunks take offsets from it.
    std::uint64_t size() const { return size_; }
    int fd() const { return fd_.get(); }

    // On a failed write, size_ is not advanced. The caller then abandons the delta anyway.
    Status append(const void* data, std::size_t n, const fs::path& out) {
        if (auto written = write_all(fd_.get(), data, n); !written) {
            return fail(cannot_make(out, written.error()));
        }
        size_ += n;
        return {};
    }

  private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// Finds the smallest power of two, from 2^10, that reaches `bytes`, then adds one bit, capped at
// MAX_WINDOW_LOG. Example: 1,000,000 bytes stops at 2^20 and gives 21; 0 bytes gives 11. The extra
// bit makes the window cover the prefix and the new data together, since old + new ≤ 2 × max.
int window_log_for(std::uint64_t bytes) {
    int log = 10;
    while (log < MAX_WINDOW_LOG && (std::uint64_t{1} << log) < bytes) {
        ++log;
    }
    return std::min(log + 1, MAX_WINDOW_LOG);
}

// One frame of the new file made in patch-from mode against the old one.
Status append_patch(const fs::path& old_file, const fs::path& new_file, int level, DataWriter& data,
                    const fs::path& out) {
    // Both files are read whole into memory, which add_file_entry only allows when patchable
    // bounds their sizes.
    UniqueFd old_fd(open_retrying(AT_FDCWD, old_file.c_str(), O_RDONLY | O_NOFOLLOW));
    UniqueFd new_fd(open_retrying(AT_FDCWD, new_file.c_str(), O_RDONLY | O_NOFOLLOW));
    struct stat old_st {
    }, new_st{};
    if (!old_fd.valid() || ::fstat(old_fd.get(), &old_st) != 0) {
        return fail(cannot_make(old_file, errno));
    }
    if (!new_fd.valid() || ::fstat(new_fd.get(), &new_st) != 0) {
        return fail(cannot_make(new_file, errno));
    }
    auto old_data = read_whole(old_fd.get(), static_cast<std::uint64_t>(old_st.st_size));
    if (!old_data) {
        return fail(cannot_make(old_file, old_data.error()));
    }
    auto new_data = read_whole(new_fd.get(), static_cast<std::uint64_t>(new_st.st_size));
    if (!new_data) {
        return fail(cannot_make(new_file, new_data.error()));
    }
    ZstdCCtx c;
    // The window must reach back over the whole old file used as prefix. The decoder's cap is the
    // same MAX_WINDOW_LOG, so a frame made here stays decodable.
    const int window = window_log_for(std::max<std::uint64_t>(old_data->size(), new_data->size()));
    // compressBound is the worst case, so ZSTD_compress2 always finishes in this one call.
    std::string frame(ZSTD_compressBound(new_data->size()), '\0');
    std::size_t n = 0;
    // refPrefix lets the frame refer to the old bytes without storing them. The applier must give
    // the identical bytes as prefix, which is why it checks from_sha256 first. Long-distance
    // matching finds matches far back in a large prefix. Any zstd failure is reported as ENOMEM.
    if (c.ctx == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_windowLog, window)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_enableLongDistanceMatching, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c.ctx, new_data->size())) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(c.ctx, old_data->data(), old_data->size())) ||
        ZSTD_isError(n = ZSTD_compress2(c.ctx, frame.data(), frame.size(), new_data->data(),
                                        new_data->size()))) {
        return fail(cannot_make(new_file, ENOMEM));
    }
    // Only the `n` bytes the frame actually used are appended, not the whole bound-sized buffer.
    return data.append(frame.data(), n, out);
}

// One frame of the whole new file, streamed.
Status append_whole(const fs::path& new_file, int level, DataWriter& data, const fs::path& out) {
    // Pledging the fstat size writes it into the frame header. If the file's length no longer
    // matches when the frame ends, zstd reports an error, which is handled below.
    UniqueFd fd(open_retrying(AT_FDCWD, new_file.c_str(), O_RDONLY | O_NOFOLLOW));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        return fail(cannot_make(new_file, errno));
    }
    ZstdCCtx c;
    if (c.ctx == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c.ctx, static_cast<std::uint64_t>(st.st_size)))) {
        return fail(cannot_make(new_file, ENOMEM));
    }
    std::vector<std::uint8_t> in(BUFFER);
    std::vector<std::uint8_t> outbuf(ZSTD_CStreamOutSize());
    // Each read is fed with ZSTD_e_continue. The zero-byte read at end of file feeds nothing but
    // ZSTD_e_end, which closes the frame.
    for (bool last = false; !last;) {
        const ssize_t n = ::read(fd.get(), in.data(), in.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(cannot_make(new_file, errno));
        }
        last = n == 0;
        ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
            const std::size_t left = ZSTD_compressStream2(c.ctx, &output, &input, mode);
            if (ZSTD_isError(left)) {
                // The file changed size while read.
                return fail(cannot_make(new_file, EIO));
            }
            if (auto st2 = data.append(outbuf.data(), output.pos, out); !st2) {
                return st2;
            }
            // While ending, output is drained until zstd reports nothing left. Otherwise the loop
            // stops once the input buffer is consumed, because more compressed output may still be
            // buffered.
            if (last ? left == 0 : input.pos == input.size) {
                break;
            }
        }
    }
    return {};
}

// Content-defined chunks (a gear rolling hash): where a chunk ends depends
// only on the bytes just before, so content that stayed cuts into the same
// chunks wherever it moved. Chunks average 64 KiB.
constexpr std::size_t CHUNK_MIN = 16 * 1024;
// Forces a cut after this many bytes with no hash cut. This bounds every chunk and therefore the
// scan buffer below.
constexpr std::size_t CHUNK_MAX = 256 * 1024;
// A cut falls where the low 16 bits of the rolling hash are zero. Past CHUNK_MIN, each byte ends a
// chunk with a chance of 1 in 65536.
constexpr std::uint64_t CHUNK_MASK = (1u << 16) - 1;

// Built once on first use; a function-local static is initialized thread-safely. Maker and any
// rerun get the same table, so cut points are stable.
const std::array<std::uint64_t, 256>& gear_table() {
    static const auto table = [] {
        std::array<std::uint64_t, 256> t{};
        std::uint64_t x = 0x9e3779b97f4a7c15ull;  // splitmix64: fixed, so deltas are reproducible
        for (auto& v : t) {
            x += 0x9e3779b97f4a7c15ull;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            v = z ^ (z >> 31);
        }
        return t;
    }();
    return table;
}

// Streams the file open on `fd` and calls `each(offset, bytes, size)` per chunk.
template <class Each>
Status for_each_chunk(int fd, const fs::path& file, Each each) {
    // Holds the unfinished chunk (under CHUNK_MAX) plus room to refill. After compaction, at least
    // three times CHUNK_MAX stays free for each read.
    const auto& gear = gear_table();
    std::vector<std::uint8_t> buffer(CHUNK_MAX * 4);
    std::size_t filled = 0;
    std::size_t start = 0;
    std::size_t pos = 0;
    std::uint64_t base = 0;  // file offset of buffer[0]
    std::uint64_t hash = 0;
    for (bool end = false;;) {
        // Once every byte read so far has been scanned, the unfinished chunk moves to the front,
        // offsets shift by `start`, and the next bytes are read at their file offset base +
        // filled.
        if (pos == filled && !end) {
            std::memmove(buffer.data(), buffer.data() + start, filled - start);
            base += start;
            filled -= start;
            pos -= start;
            start = 0;
            auto n = pread_full(fd, buffer.data() + filled, buffer.size() - filled, base + filled);
            if (!n) {
                return fail(cannot_make(file, n.error()));
            }
            // A zero-byte read marks the end. After that, no more reads are attempted.
            end = *n == 0;
            filled += *n;
        }
        // At the end, the tail that never met a cut becomes the last chunk. An empty file produces
        // no chunk and no call to `each`.
        if (pos == filled) {
            if (pos > start) {
                if (auto st = each(base + start, buffer.data() + start, pos - start); !st) {
                    return st;
                }
            }
            return {};
        }
        // Each step shifts the hash left one bit, so a byte added k steps ago only affects bits k
        // and above. The low 16 bits tested below therefore depend on the last 16 bytes only,
        // whatever came earlier.
        hash = (hash << 1) + gear[buffer[pos]];
        ++pos;
        const std::size_t length = pos - start;
        // Example: 20,000 bytes past a cut, with the low 16 hash bits zero, ends a chunk there. At
        // 262,144 bytes (CHUNK_MAX), the chunk ends whatever the hash is.
        if ((length >= CHUNK_MIN && (hash & CHUNK_MASK) == 0) || length >= CHUNK_MAX) {
            if (auto st = each(base + start, buffer.data() + start, length); !st) {
                return st;
            }
            start = pos;
            // The hash restarts with each chunk. Since CHUNK_MIN is far above 16 bytes, the first
            // test after the reset already depends only on chunk bytes.
            hash = 0;
        }
    }
}

// The new file as steps over the old one: chunks found in the old file are
// copied from it, runs of other chunks are shipped as one zstd frame each.
// Both files are streamed, so memory stays small whatever their size.
Result<Json> append_chunks(const fs::path& old_file, const fs::path& new_file, int level,
                           DataWriter& data, const fs::path& out) {
    UniqueFd old_fd(open_retrying(AT_FDCWD, old_file.c_str(), O_RDONLY | O_NOFOLLOW));
    UniqueFd new_fd(open_retrying(AT_FDCWD, new_file.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!old_fd.valid()) {
        return fail(cannot_make(old_file, errno));
    }
    if (!new_fd.valid()) {
        return fail(cannot_make(new_file, errno));
    }
    // Maps each old chunk's digest to its offset and size. try_emplace keeps the first occurrence
    // when chunks repeat.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> old_chunks;
    auto indexed = for_each_chunk(
        old_fd.get(), old_file,
        [&](std::uint64_t at, const std::uint8_t* bytes, std::size_t size) -> Status {
            old_chunks.try_emplace(
                sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes), size)), at, size);
            return {};
        });
    if (!indexed) {
        return fail(indexed.error());
    }
    std::vector<ChunkOp> ops;
    ZstdCCtx c;
    if (c.ctx == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_compressionLevel, level))) {
        return fail(cannot_make(new_file, ENOMEM));
    }
    std::vector<std::uint8_t> outbuf(ZSTD_CStreamOutSize());
    std::uint64_t frame_start = 0;
    // Compresses bytes into the currently open frame. ZSTD_e_end also flushes and closes it, and
    // the context then starts a fresh frame with the same parameters on the next call.
    const auto feed = [&](const void* bytes, std::size_t size, ZSTD_EndDirective mode) -> Status {
        ZSTD_inBuffer input{bytes, size, 0};
        for (;;) {
            ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
            const std::size_t left = ZSTD_compressStream2(c.ctx, &output, &input, mode);
            if (ZSTD_isError(left)) {
                return fail(cannot_make(new_file, EIO));
            }
            if (auto st = data.append(outbuf.data(), output.pos, out); !st) {
                return st;
            }
            if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) {
                return {};
            }
        }
    };
    // Does nothing unless the last step is a decode step. When it closes one, its frame length is
    // everything appended since frame_start.
    const auto close_frame = [&]() -> Status {
        if (ops.empty() || ops.back().copy) {
            return {};
        }
        if (auto st = feed(nullptr, 0, ZSTD_e_end); !st) {
            return st;
        }
        ops.back().length = data.size() - frame_start;
        return {};
    };
    auto walked = for_each_chunk(
        new_fd.get(), new_file,
        [&](std::uint64_t, const std::uint8_t* bytes, std::size_t size) -> Status {
            const auto found = old_chunks.find(
                sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes), size)));
            if (found != old_chunks.end()) {
                const auto [at, length] = found->second;
                // A copy ends any pending run of new bytes. The run's frame is closed first, so
                // each run is exactly one frame.
                if (auto st = close_frame(); !st) {
                    return st;
                }
                // Copies of old ranges that lie back to back become one step. Example: chunks at 0
                // (65,536 bytes) and 65,536 (40,000 bytes) become [0, 0, 105,536].
                if (!ops.empty() && ops.back().copy && ops.back().at + ops.back().size == at) {
                    ops.back().size += length;
                } else {
                    ops.push_back({.copy = true, .at = at, .size = length});
                }
                return {};
            }
            // The first unmatched chunk after a copy, or at the start, opens a new decode step.
            // Its frame begins at the current end of the data area.
            if (ops.empty() || ops.back().copy) {
                ops.push_back({.copy = false});
                frame_start = data.size();
            }
            ops.back().size += size;
            return feed(bytes, size, ZSTD_e_continue);
        });
    if (!walked) {
        return fail(walked.error());
    }
    // The file may end in a run of new chunks, whose frame is still open.
    if (auto st = close_frame(); !st) {
        return fail(st.error());
    }
    Json list = Json::array();
    for (const ChunkOp& op : ops) {
        // The same encodings read_chunk_ops accepts: [0, at, size] and [1, size, length].
        list.push_back(op.copy ? Json::array({0, op.at, op.size})
                               : Json::array({1, op.size, op.length}));
    }
    return list;
}

// Copies `length` bytes from `from_fd` at `at` to `to_fd` (appended).
Status copy_range(int from_fd, std::uint64_t at, std::uint64_t length, int to_fd) {
    std::vector<std::uint8_t> buffer(BUFFER);
    for (std::uint64_t done = 0; done < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(BUFFER, length - done));
        auto n = pread_full(from_fd, buffer.data(), want, at + done);
        if (!n || *n != want) {
            return fail(n ? platform::os_error(EIO) : n.error());
        }
        if (auto written = write_all(to_fd, buffer.data(), want); !written) {
            return written;
        }
        done += want;
    }
    return {};
}

// append_whole, with the frame kept in options.frame_cache: the deltas from
// several earlier versions ship the same new content, compressed once.
Status append_whole_once(const fs::path& new_file, const std::string& sha256,
                         const MakeOptions& options, DataWriter& data, const fs::path& out) {
    // With no cache directory configured, this is append_whole.
    if (options.frame_cache.empty()) {
        return append_whole(new_file, options.level, data, out);
    }
    // The key holds both the content digest and the level, because the frame bytes depend on both.
    const fs::path cached = options.frame_cache / fmt::format("{}-{}.zst", sha256, options.level);
    UniqueFd in(open_retrying(AT_FDCWD, cached.c_str(), O_RDONLY | O_NOFOLLOW));
    struct stat st {};
    // A cached frame is copied byte for byte, with no recompression.
    if (in.valid() && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::vector<std::uint8_t> buffer(BUFFER);
        for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(st.st_size);) {
            auto n = pread_full(in.get(), buffer.data(), buffer.size(), at);
            // Zero bytes before reaching st_size means the cache file shrank while being copied.
            // That fails the delta rather than shipping a cut frame.
            if (!n || *n == 0) {
                return fail(cannot_make(cached, n ? platform::os_error(EIO) : n.error()));
            }
            if (auto appended = data.append(buffer.data(), *n, out); !appended) {
                return appended;
            }
            at += *n;
        }
        return {};
    }
    // Remembers where the fresh frame starts, so it can be copied back out of the data file into
    // the cache.
    const std::uint64_t start = data.size();
    if (auto st2 = append_whole(new_file, options.level, data, out); !st2) {
        return st2;
    }
    std::error_code ec;
    fs::create_directories(options.frame_cache, ec);
    // Written under a temporary name and renamed into place, so a reader of the cache never opens
    // a half-written frame.
    const fs::path temp = cached.native() + ".tmp";
    UniqueFd keep(open_retrying(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    // The cache only saves time: a frame that cannot be kept is made again.
    if (keep.valid() && copy_range(data.fd(), start, data.size() - start, keep.get()) &&
        keep.close() == 0) {
        ::rename(temp.c_str(), cached.c_str());
    } else {
        ::unlink(temp.c_str());
    }
    return {};
}

// Both files must fit within the smaller of the caller's limit and MAX_PATCHED_FILE. Making and
// applying a patch each hold whole files in memory. Example: a limit of 0 lets only two empty
// files be patched.
bool patchable(std::uint64_t old_size, std::uint64_t new_size,
               std::uint64_t limit = MAX_PATCHED_FILE) {
    limit = std::min(limit, MAX_PATCHED_FILE);
    return old_size <= limit && new_size <= limit;
}

// Seconds and nanoseconds as a two-element array, the form read_mtime accepts.
Json mtime_json(const Node& node) {
    return Json::array({node.mtime_sec, node.mtime_nsec});
}

// Writes header, index and the data area (from `data`) to `out`.
Result<MakeStats> finish(const Json& index, DataWriter& data, const fs::path& out,
                         MakeStats stats) {
    // Nothing is written if the index breaks the reader's limits. The stats carry index_too_large
    // and the size the package would have had, and the caller decides what to do.
    const std::string text = index.dump();
    if (stats.entries > MAX_ENTRIES || text.size() > MAX_INDEX_BYTES) {
        stats.index_too_large = true;
        stats.bytes = HEADER_BYTES + text.size() + data.size();
        return stats;
    }
    UniqueFd fd(open_retrying(AT_FDCWD, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.valid()) {
        return fail(cannot_make(out, errno));
    }
    std::array<std::uint8_t, HEADER_BYTES> header{};
    std::memcpy(header.data(), MAGIC.data(), MAGIC.size());
    // The index length goes into header bytes 8 to 15, lowest byte first; read_package reassembles
    // it the same way.
    for (int i = 0; i < 8; ++i) {
        header[8 + i] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
    }
    Status written = write_all(fd.get(), header.data(), header.size());
    if (written) {
        written = write_all(fd.get(), text);
    }
    if (!written) {
        return fail(cannot_make(out, written.error()));
    }
    std::vector<std::uint8_t> buffer(BUFFER);
    // The data area is copied from the side file after the index, because the index is only known
    // once every frame has been made.
    for (std::uint64_t at = 0; at < data.size();) {
        auto n = pread_full(data.fd(), buffer.data(), buffer.size(), at);
        if (!n || *n == 0) {
            return fail(cannot_make(out, n ? platform::os_error(EIO) : n.error()));
        }
        if (auto chunk = write_all(fd.get(), buffer.data(), *n); !chunk) {
            return fail(cannot_make(out, chunk.error()));
        }
        at += *n;
    }
    // Write errors can surface only at close, so its result is checked before the package counts
    // as made.
    if (fd.close() != 0) {
        return fail(cannot_make(out, errno));
    }
    stats.bytes = HEADER_BYTES + text.size() + data.size();
    return stats;
}

Result<DataWriter> data_writer(const fs::path& out) {
    // The data area lives beside the output, or in the current directory when `out` has no parent.
    const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
    auto fd = platform::open_unnamed_file(parent, ".delta-data-");
    if (!fd) {
        return fail(cannot_make(out, fd.error()));
    }
    return DataWriter(UniqueFd(*fd));
}

// Picks one source per file. Identical content gives "old" with no data. A base too large to patch
// gives "chunks" when enabled, a base within limits gives "patch", and anything else gives "data".
Status add_file_entry(Json& entry, const Node& node, const fs::path& new_file,
                      const std::optional<std::pair<std::string, fs::path>>& same_content,
                      const std::optional<std::pair<const Node*, fs::path>>& patch_base,
                      const MakeOptions& options, DataWriter& data, const fs::path& out,
                      MakeStats& stats) {
    entry["size"] = node.size;
    entry["sha256"] = node.sha256;
    if (same_content) {
        entry["source"] = "old";
        // An empty name means the installed file itself, as in make_file. read_entry refuses
        // "from" in a file package and requires it in a tree.
        if (!same_content->first.empty()) {
            entry["from"] = same_content->first;
        }
        ++stats.unchanged;
        return {};
    }
    // Every new frame starts at the current end of the data area. read_package insists that
    // offsets run on without gaps.
    const std::uint64_t offset = data.size();
    const bool patch =
        patch_base && patchable(patch_base->first->size, node.size, options.patch_limit);
    if (patch_base && !patch && options.chunks) {
        // Too large to patch in bounded memory: the chunks the installed
        // file already has are copied from it. Launchers that do not know
        // this source refuse the whole delta and download the full component.
        auto ops = append_chunks(patch_base->second, new_file, options.level, data, out);
        if (!ops) {
            return fail(ops.error());
        }
        entry["source"] = "chunks";
        if (!patch_base->first->path.empty()) {
            entry["from"] = patch_base->first->path;
        }
        entry["from_sha256"] = patch_base->first->sha256;
        entry["ops"] = std::move(*ops);
        ++stats.patched;
    } else if (patch) {
        if (auto st = append_patch(patch_base->second, new_file, options.level, data, out); !st) {
            return st;
        }
        entry["source"] = "patch";
        if (!patch_base->first->path.empty()) {
            entry["from"] = patch_base->first->path;
        }
        entry["from_sha256"] = patch_base->first->sha256;
        ++stats.patched;
    } else {
        if (auto st = append_whole_once(new_file, node.sha256, options, data, out); !st) {
            return st;
        }
        entry["source"] = "data";
        ++stats.whole;
    }
    // The bytes this entry appended, whatever the source. read_package checks offset and length
    // against the running total.
    entry["offset"] = offset;
    entry["length"] = data.size() - offset;
    return {};
}

// ---------------------------------------------------------------- reading

struct Entry {
    // Entry is one listed item after validation by read_entry. Fields beyond kind and path are
    // filled only for the kinds and sources that use them.
    std::string path;  // empty for a file component
    Kind kind = Kind::File;
    unsigned mode = 0;
    // Absent when the package was made without keep_times. Nothing is then set.
    std::optional<timespec> mtime;
    std::string target;
    std::uint64_t size = 0;
    std::string sha256;
    Source source = Source::Data;
    std::string from;
    std::string from_sha256;
    // Relative to data_start, not to the package file.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<ChunkOp> ops;  // "chunks"
};

struct Package {
    // True for a "tree" package, false for a single-file one.
    bool tree = true;
    std::vector<Entry> entries;
    // The package-file offset of the data area: header plus index.
    std::uint64_t data_start = 0;
};

// Exactly 64 lowercase hex characters. Digests are compared as strings against sha256_hex output,
// so uppercase is refused rather than matched differently.
bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A path in the tree: named steps joined by "/", nothing else, so that it
// can never leave the directory it is taken below.
bool is_tree_path(std::string_view path) {
    // Empty, overlong and NUL-containing paths are refused before splitting. A NUL would cut the
    // path short in any C call.
    if (path.empty() || path.size() > MAX_PATH_BYTES || path.find('\0') != std::string_view::npos) {
        return false;
    }
    for (std::string_view rest = path;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        // An empty step also rules out a leading, trailing or doubled slash. Examples: "a/b"
        // passes; "/a", "a//b" and "a/../b" fail.
        if (step.empty() || step == "." || step == ".." || step.size() > MAX_NAME_BYTES) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest = rest.substr(slash + 1);
    }
}

// The path up to its last slash, or empty at top level. "a/b/c" gives "a/b".
std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The last step: "a/b/c" gives "c", and "c" gives "c".
std::string name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A missing "mtime" is not an error: it yields no time, and nothing will be set.
Result<std::optional<timespec>> read_mtime(const Json& value) {
    const Json* mtime = nullptr;
    if (auto it = value.find("mtime"); it != value.end()) {
        mtime = &*it;
    }
    if (mtime == nullptr) {
        return std::optional<timespec>();
    }
    // Seconds may be negative (any integer), while nanoseconds must be unsigned.
    if (!mtime->is_array() || mtime->size() != 2 || !(*mtime)[0].is_number_integer() ||
        !(*mtime)[1].is_number_unsigned()) {
        return fail(std::string(text::BAD_MTIME));
    }
    // An unsigned number above INT64_MAX would otherwise change value when read as int64_t below.
    if ((*mtime)[0].is_number_unsigned() &&
        (*mtime)[0].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail(std::string(text::BAD_MTIME));
    }
    const auto sec = (*mtime)[0].get<std::int64_t>();
    const auto nsec = (*mtime)[1].get<std::uint64_t>();
    // Nanoseconds must stay below one second, the range timespec takes.
    if (nsec >= 1'000'000'000) {
        return fail(std::string(text::BAD_MTIME));
    }
    return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
}

// The steps of a "chunks" entry: [0, at, size] copies from the old file,
// [1, size, length] decodes the next frame.
Result<std::vector<ChunkOp>> read_chunk_ops(const json::Record& record, const Entry& e) {
    auto list = record.required_array("ops");
    if (!list) {
        return fail(list.error());
    }
    // Bounded by the same count as entries, so a long list cannot exhaust memory.
    if ((*list)->size() > MAX_ENTRIES) {
        return fail(fmt::format(text::OPS_TOO_LONG, e.path));
    }
    std::vector<ChunkOp> ops;
    ops.reserve((*list)->size());
    for (const Json& op : **list) {
        // Each step is three unsigned integers. The first is 0 (copy) or 1 (decode), the third
        // (copy size or frame length) is nonzero, and a decode step must also produce bytes.
        if (!op.is_array() || op.size() != 3 ||
            !std::all_of(op.begin(), op.end(),
                         [](const Json& v) { return v.is_number_unsigned(); }) ||
            op[0].get<std::uint64_t>() > 1 || op[2].get<std::uint64_t>() == 0 ||
            (op[0].get<std::uint64_t>() == 1 && op[1].get<std::uint64_t>() == 0)) {
            return fail(fmt::format(text::OPS_INVALID_STEP, e.path));
        }
        if (op[0].get<std::uint64_t>() == 0) {
            // `at + size` must not overflow, so rebuild_from_chunks can compare the end of a copy
            // with the old file's size directly.
            if (op[1].get<std::uint64_t>() > UINT64_MAX - op[2].get<std::uint64_t>()) {
                return fail(fmt::format(text::OPS_INVALID_STEP, e.path));
            }
            ops.push_back({.copy = true,
                           .at = op[1].get<std::uint64_t>(),
                           .size = op[2].get<std::uint64_t>()});
        } else {
            ops.push_back({.copy = false,
                           .size = op[1].get<std::uint64_t>(),
                           .length = op[2].get<std::uint64_t>()});
        }
    }
    return ops;
}

Result<Entry> read_entry(const json::Document& doc, const Json& value, bool tree) {
    auto record = json::Record::of(doc, value, "entry");
    if (!record) {
        return fail(record.error());
    }
    Entry e;
    auto type = record->required_string("type");
    if (!type) {
        return fail(type.error());
    }
    // Checked before kind_of, which would otherwise treat any unknown string as a link.
    if (*type != "dir" && *type != "file" && *type != "link") {
        return fail(fmt::format(text::UNKNOWN_TYPE, platform::lossy_utf8(*type)));
    }
    e.kind = kind_of(*type);
    // Tree entries must carry a tree path. A file package has one pathless entry, which must be a
    // file.
    if (tree) {
        auto path = record->required_string("path");
        if (!path) {
            return fail(path.error());
        }
        if (!is_tree_path(*path)) {
            return fail(fmt::format(text::PATH_LEAVES, platform::lossy_utf8(*path)));
        }
        e.path = std::move(*path);
    } else if (e.kind != Kind::File) {
        return fail(std::string(text::FILE_ENTRY_NOT_A_FILE));
    }
    auto mtime = read_mtime(value);
    if (!mtime) {
        return fail(mtime.error());
    }
    e.mtime = *mtime;
    // A link carries only its target and optional time; no mode or content is read for it.
    if (e.kind == Kind::Link) {
        auto target = record->required_string("target");
        if (!target) {
            return fail(target.error());
        }
        // Example: "../lib/x" passes, while "" or a 5000-byte target fails. NUL is refused because
        // symlinkat takes a C string.
        if (target->empty() || target->size() > MAX_LINK_TARGET ||
            target->find('\0') != std::string::npos) {
            return fail(fmt::format(text::BAD_LINK_TARGET, e.path));
        }
        e.target = std::move(*target);
        return e;
    }
    auto mode = record->required_u64("mode");
    if (!mode) {
        return fail(mode.error());
    }
    // Only permission bits. Setuid, setgid and sticky values are refused.
    if (*mode > 0777) {
        return fail(fmt::format(text::MODE_OUT_OF_RANGE, e.path));
    }
    e.mode = static_cast<unsigned>(*mode);
    // A directory carries no content; its mode and time are applied in tree()'s last pass.
    if (e.kind == Kind::Dir) {
        return e;
    }
    auto size = record->required_u64("size");
    auto sha = record->required_string("sha256");
    auto source = record->required_string("source");
    if (!size || !sha || !source) {
        return fail(!size ? size.error() : !sha ? sha.error() : source.error());
    }
    if (!is_digest(*sha)) {
        return fail(fmt::format(text::SHA256_NOT_A_DIGEST, e.path));
    }
    e.size = *size;
    e.sha256 = std::move(*sha);
    if (*source == "old") {
        e.source = Source::Old;
    } else if (*source == "patch") {
        e.source = Source::Patch;
    } else if (*source == "data") {
        e.source = Source::Data;
    } else if (*source == "chunks") {
        e.source = Source::Chunks;
    } else {
        return fail(fmt::format(text::UNKNOWN_SOURCE, platform::lossy_utf8(*source)));
    }
    // Every source but "data" reads an installed file. In a tree it is named by a path that must
    // stay below the installed tree. In a file package the caller names it, so "from" is refused.
    if (e.source != Source::Data) {
        auto from = record->optional_string("from");
        if (!from) {
            return fail(from.error());
        }
        if (tree) {
            if (!*from || !is_tree_path(**from)) {
                return fail(fmt::format(text::FROM_LEAVES, e.path));
            }
            e.from = std::move(**from);
        } else if (*from) {
            return fail(std::string(text::FILE_ENTRY_HAS_FROM));
        }
    }
    if (e.source == Source::Patch) {
        auto from_sha = record->required_string("from_sha256");
        if (!from_sha) {
            return fail(from_sha.error());
        }
        if (!is_digest(*from_sha)) {
            return fail(fmt::format(text::FROM_SHA256_NOT_A_DIGEST, e.path));
        }
        // A patched file is rebuilt against a whole base held in memory, so its listed size is
        // bounded like the base's.
        if (e.size > MAX_PATCHED_FILE) {
            return fail(fmt::format(text::PATCHED_TOO_LARGE, e.path));
        }
        e.from_sha256 = std::move(*from_sha);
    }
    if (e.source == Source::Chunks) {
        auto ops = read_chunk_ops(*record, e);
        if (!ops) {
            return fail(ops.error());
        }
        e.ops = std::move(*ops);
    }
    // "old" ships no bytes, so only the other sources have a place in the data area.
    if (e.source != Source::Old) {
        auto offset = record->required_u64("offset");
        auto length = record->required_u64("length");
        if (!offset || !length) {
            return fail(!offset ? offset.error() : length.error());
        }
        e.offset = *offset;
        e.length = *length;
    }
    if (e.source == Source::Chunks) {
        // The steps must add up to the file and to its frames exactly.
        std::uint64_t size = 0;
        std::uint64_t length = 0;
        for (const ChunkOp& op : e.ops) {
            if (op.size > UINT64_MAX - size || op.length > UINT64_MAX - length) {
                return fail(fmt::format(text::OPS_OUT_OF_RANGE, e.path));
            }
            size += op.size;
            length += op.length;
        }
        if (size != e.size || length != e.length) {
            return fail(fmt::format(text::OPS_SIZE_MISMATCH, e.path));
        }
    }
    return e;
}

Result<Package> read_package(int fd, const fs::path& delta) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(invalid(delta, platform::os_error(errno)));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    std::array<std::uint8_t, HEADER_BYTES> header{};
    auto got = pread_full(fd, header.data(), header.size(), 0);
    if (!got) {
        return fail(invalid(delta, got.error()));
    }
    // A short file or other leading bytes fail before any index size is trusted.
    if (*got != header.size() || std::memcmp(header.data(), MAGIC.data(), MAGIC.size()) != 0) {
        return fail(invalid(delta, text::NOT_A_PACKAGE));
    }
    std::uint64_t index_size = 0;
    for (int i = 0; i < 8; ++i) {
        index_size |= static_cast<std::uint64_t>(header[8 + i]) << (8 * i);
    }
    // The length is checked before the buffer is allocated. It must fit both the reader's bound
    // and what the file holds after the header.
    if (index_size > MAX_INDEX_BYTES || index_size > file_size - HEADER_BYTES) {
        return fail(invalid(delta, text::INDEX_SIZE_OUT_OF_RANGE));
    }
    std::string text(index_size, '\0');
    got = pread_full(fd, text.data(), text.size(), HEADER_BYTES);
    if (!got || *got != index_size) {
        return fail(invalid(delta, got ? text::TRUNCATED : got.error()));
    }
    // The top object, "entries", an entry, and its "mtime" or "ops" nest four
    // deep; a step of "ops" is the fifth.
    constexpr json::Limits index_limits{5, 3 + MAX_ENTRIES * MAX_VALUES_PER_ENTRY};
    // The nesting and value limits bound the parser's work before any entry is looked at.
    auto doc = json::parse(text, index_limits);
    if (!doc) {
        return fail(invalid(delta, doc.error()));
    }
    auto top = json::Record::of(*doc, doc->value, "delta index");
    if (!top) {
        return fail(invalid(delta, top.error()));
    }
    auto kind = top->required_string("kind");
    auto entries = top->required_array("entries");
    if (!kind || !entries) {
        return fail(invalid(delta, !kind ? kind.error() : entries.error()));
    }
    if (*kind != "tree" && *kind != "file") {
        return fail(invalid(delta, text::UNKNOWN_KIND));
    }
    Package package;
    package.tree = *kind == "tree";
    package.data_start = HEADER_BYTES + index_size;
    // Everything after the index is the data area. The checks below require it to hold the listed
    // frames and nothing more.
    const std::uint64_t data_size = file_size - package.data_start;
    // A file package has exactly one entry; apply_file relies on this when it takes the front one.
    if ((*entries)->size() > MAX_ENTRIES || (!package.tree && (*entries)->size() != 1)) {
        return fail(invalid(delta, text::WRONG_NUMBER_OF_ENTRIES));
    }
    // `paths` refuses duplicates. `dirs` holds directory entries seen so far, and each entry's
    // parent must already be among them.
    std::set<std::string, std::less<>> paths;
    std::set<std::string, std::less<>> dirs;
    std::uint64_t next_offset = 0;
    for (const Json& value : **entries) {
        auto entry = read_entry(*doc, value, package.tree);
        if (!entry) {
            return fail(invalid(delta, entry.error()));
        }
        if (package.tree) {
            if (!paths.insert(entry->path).second) {
                return fail(invalid(delta, fmt::format(text::LISTED_TWICE, entry->path)));
            }
            const std::string parent = parent_of(entry->path);
            if (!parent.empty() && !dirs.contains(parent)) {
                return fail(invalid(delta, fmt::format(text::BEFORE_ITS_DIRECTORY, entry->path)));
            }
            if (entry->kind == Kind::Dir) {
                dirs.insert(entry->path);
            }
        }
        // Example: entries of lengths 100 and 50 must sit at offsets 0 and 100, with a data area
        // of exactly 150 bytes. The checks so far keep next_offset ≤ data_size, so the subtraction
        // does not wrap.
        if (entry->kind == Kind::File && entry->source != Source::Old) {
            // Frames follow one another, so no frame is decoded twice.
            if (entry->offset != next_offset || entry->length > data_size - next_offset) {
                return fail(invalid(delta, fmt::format(text::DATA_OUT_OF_PLACE, entry->path)));
            }
            next_offset += entry->length;
        }
        package.entries.push_back(std::move(*entry));
    }
    // Bytes left in the data area that no entry lists are refused too.
    if (next_offset != data_size) {
        return fail(invalid(delta, text::DATA_AREA_MISMATCH));
    }
    return package;
}

// ---------------------------------------------------------------- applying

struct ZstdDCtx {
    // As with ZstdCCtx, ctx may be null after a failed allocation, and decode checks it.
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~ZstdDCtx() { ZSTD_freeDCtx(ctx); }
};

// Writes, hashes and counts what is rebuilt for one file; refuses anything
// beyond the listed size as it arrives.
class Sink {
  public:
    // `limit` is the entry's listed size. Bytes past it are refused as they arrive, before they
    // reach the disk.
    Sink(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}
    Status put(const void* data, std::size_t n) {
        // Written as n > limit - written, so the test cannot overflow; written_ never exceeds
        // limit_, so the subtraction does not wrap.
        if (n > limit_ - written_) {
            return fail(std::string(text::LARGER_THAN_LISTED));
        }
        if (auto written = write_all(fd_, data, n); !written) {
            return written;
        }
        sha_.update(data, n);
        written_ += n;
        return {};
    }
    std::uint64_t written() const { return written_; }
    // The digest covers only the bytes put so far, and is compared once the rebuild is done.
    std::string digest() { return sha_.hex_digest(); }

  private:
    int fd_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
    Sha256 sha_;
};

// The change time of a stat result (st_ctim on Linux, st_ctimespec on macOS):
// nobody can set it back, so an equal one shows the inode was left alone.
timespec change_time(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_ctimespec;
#else
    return st.st_ctim;
#endif
}

// Both fields must be equal; nanoseconds matter.
bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Applier rebuilds files or a whole tree from one validated package. All streaming goes through
// the in_ and out_ buffers, which are reused step by step and never hold data between calls.
class Applier {
  public:
    // Keeps references to delta, package and shown, so these must outlive the Applier. stats may
    // be null, and then nothing is counted.
    Applier(const fs::path& delta, int delta_fd, const Package& package, const fs::path& shown,
            ApplyStats* stats = nullptr)
        : delta_(delta),
          delta_fd_(delta_fd),
          package_(package),
          shown_(shown),
          stats_(stats),
          in_(BUFFER),
          out_(BUFFER) {}

    // The old file `from` (empty: the installed file itself, `old_name` in
    // `old_dir_fd`) opened for reading, or why it cannot be used.
    Result<UniqueFd> open_old(int old_dir_fd, const std::string& from, const std::string& name) {
        // With a non-empty `from`, the file is found below old_dir_fd through its directory.
        // Otherwise `name` in old_dir_fd itself is used.
        UniqueFd parent;
        int dir = old_dir_fd;
        std::string leaf = name;
        if (!from.empty()) {
            auto opened = open_directory_below(old_dir_fd, shown_, parent_of(from), false);
            if (!opened) {
                return fail(cannot_apply(shown_, fmt::format(text::INSTALLED_MISSING, from)));
            }
            parent = std::move(*opened);
            dir = parent.get();
            leaf = name_of(from);
        }
        // O_NOFOLLOW refuses a link at the last step. O_NONBLOCK keeps a FIFO from blocking the
        // open, and fstat then refuses anything that is not a regular file.
        UniqueFd fd(open_retrying(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return fail(cannot_apply(
                shown_, fmt::format(text::INSTALLED_MISSING, from.empty() ? name : from)));
        }
        return fd;
    }

    // Copies the installed file up to end of file. More bytes than listed are refused by the sink
    // as a changed file; fewer are caught by rebuild_file's size check.
    Status copy_old(int old_fd, Sink& sink, const std::string& from) {
        for (std::uint64_t at = 0;;) {
            auto n = pread_full(old_fd, in_.data(), in_.size(), at);
            if (!n) {
                return fail(cannot_apply(shown_, n.error()));
            }
            if (*n == 0) {
                return {};
            }
            if (auto st = sink.put(in_.data(), *n); !st) {
                return fail(cannot_apply(shown_, changed(from)));
            }
            at += *n;
        }
    }

    std::string changed(const std::string& from) const {
        return fmt::format(text::INSTALLED_CHANGED, from.empty() ? shown(shown_) : from);
    }

    // Decodes the entry's frame, with `prefix` as the patch base when given.
    Status decode(const Entry& e, Sink& sink, const std::string* prefix) {
        return decode(e, e.offset, e.length, sink, prefix);
    }

    // Decodes the one frame at `offset` (`length` bytes) of the entry's data.
    Status decode(const Entry& e, std::uint64_t offset, std::uint64_t length, Sink& sink,
                  const std::string* prefix) {
        ZstdDCtx d;
        // windowLogMax caps decoder memory, so a frame asking for a larger window fails. A given
        // prefix must be the exact bytes the frame was made against.
        if (d.ctx == nullptr ||
            ZSTD_isError(ZSTD_DCtx_setParameter(d.ctx, ZSTD_d_windowLogMax, MAX_WINDOW_LOG)) ||
            (prefix != nullptr &&
             ZSTD_isError(ZSTD_DCtx_refPrefix(d.ctx, prefix->data(), prefix->size())))) {
            return fail(cannot_apply(shown_, platform::os_error(ENOMEM)));
        }
        // The frame occupies [data_start + offset, data_start + offset + length) in the package
        // file.
        const std::uint64_t end = package_.data_start + offset + length;
        std::uint64_t pos = package_.data_start + offset;
        ZSTD_inBuffer input{in_.data(), 0, 0};
        std::size_t ret = 1;
        bool flushing = false;
        for (;;) {
            // New input is read only when the last input is used up and the last output buffer was
            // not full. A full buffer means zstd may still hold output without needing input.
            if (!flushing && input.pos == input.size) {
                if (pos == end) {
                    break;
                }
                // Example: a 300 KiB region is read as 256 KiB and then 44 KiB.
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), end - pos));
                auto n = pread_full(delta_fd_, in_.data(), want, pos);
                if (!n || *n != want) {
                    return fail(invalid(delta_, n ? text::TRUNCATED : n.error()));
                }
                input = {in_.data(), want, 0};
                pos += want;
            }
            ZSTD_outBuffer output{out_.data(), out_.size(), 0};
            ret = ZSTD_decompressStream(d.ctx, &output, &input);
            if (ZSTD_isError(ret)) {
                return fail(cannot_apply(shown_, fmt::format(text::PATCH_DOES_NOT_APPLY, name(e),
                                                             ZSTD_getErrorName(ret))));
            }
            if (auto st = sink.put(out_.data(), output.pos); !st) {
                return fail(cannot_apply(shown_, fmt::format(text::ENTRY_IS, name(e), st.error())));
            }
            flushing = output.pos == output.size;
            // 0: the frame is decoded and all of it flushed, even when the
            // output buffer happens to be exactly full.
            if (ret == 0) {
                // When the frame ends, any bytes left in the region are refused. This keeps
                // exactly one frame per region.
                if (input.pos != input.size || pos != end) {
                    return fail(invalid(delta_, fmt::format(text::TRAILING_BYTES, e.path)));
                }
                break;
            }
        }
        // The region ran out before the frame ended.
        if (ret != 0) {
            return fail(cannot_apply(shown_, fmt::format(text::PATCH_TRUNCATED, name(e))));
        }
        return {};
    }

    std::string name(const Entry& e) const { return e.path.empty() ? shown(shown_) : e.path; }

    // Follows the steps of a "chunks" entry: ranges of the installed file and
    // frames of the delta, each streamed through the fixed buffers.
    Status rebuild_from_chunks(const Entry& e, int old_fd, Sink& sink) {
        // The old file's size is taken once. Every copy step must lie inside it.
        struct stat st {};
        if (::fstat(old_fd, &st) != 0) {
            return fail(cannot_apply(shown_, changed(e.from)));
        }
        const auto old_size = static_cast<std::uint64_t>(st.st_size);
        // Decode steps' frames follow one another from the entry's offset, in step order.
        std::uint64_t frame = 0;
        for (const ChunkOp& op : e.ops) {
            const std::uint64_t before = sink.written();
            if (op.copy) {
                // No overflow here: read_chunk_ops refused any step whose at + size exceeds 64
                // bits.
                if (op.at + op.size > old_size) {
                    return fail(cannot_apply(shown_, changed(e.from)));
                }
                for (std::uint64_t done = 0; done < op.size;) {
                    const std::size_t want = static_cast<std::size_t>(
                        std::min<std::uint64_t>(in_.size(), op.size - done));
                    auto n = pread_full(old_fd, in_.data(), want, op.at + done);
                    if (!n || *n != want) {
                        return fail(cannot_apply(shown_, changed(e.from)));
                    }
                    if (auto put = sink.put(in_.data(), want); !put) {
                        return fail(cannot_apply(
                            shown_, fmt::format(text::ENTRY_IS, name(e), put.error())));
                    }
                    done += want;
                }
            } else {
                if (auto decoded = decode(e, e.offset + frame, op.length, sink, nullptr);
                    !decoded) {
                    return decoded;
                }
                frame += op.length;
            }
            // Each step must yield exactly its listed size. A frame decoding to a different amount
            // fails at that step, not only at the final digest.
            if (sink.written() - before != op.size) {
                return fail(cannot_apply(shown_, fmt::format(text::NOT_AS_LISTED, name(e))));
            }
        }
        return {};
    }

    // Rebuilds one file as `out_name` in `out_dir_fd`.
    Status rebuild_file(const Entry& e, int old_dir_fd, const std::string& old_name, int out_dir_fd,
                        const std::string& out_name) {
        // O_EXCL requires the name to be free, so nothing existing is overwritten or followed. The
        // file stays 0600 until its content has been verified.
        UniqueFd out(open_retrying(out_dir_fd, out_name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (!out.valid()) {
            return fail(cannot_apply(
                shown_, fmt::format(text::ENTRY_ERROR, name(e), platform::os_error(errno))));
        }
        Sink sink(out.get(), e.size);
        if (e.source == Source::Data) {
            if (auto st = decode(e, sink, nullptr); !st) {
                return st;
            }
        } else {
            auto old = open_old(old_dir_fd, e.from, old_name);
            if (!old) {
                return fail(old.error());
            }
            if (e.source == Source::Old) {
                if (auto st = copy_old(old->get(), sink, e.from); !st) {
                    return st;
                }
            } else if (e.source == Source::Chunks) {
                if (auto st = rebuild_from_chunks(e, old->get(), sink); !st) {
                    return st;
                }
            } else {
                // The base is bounded before it is read whole into memory. It is then compared
                // with from_sha256, because the frame only decodes correctly against the exact
                // bytes it was made from.
                struct stat st {};
                if (::fstat(old->get(), &st) != 0 ||
                    static_cast<std::uint64_t>(st.st_size) > MAX_PATCHED_FILE) {
                    return fail(cannot_apply(shown_, changed(e.from)));
                }
                auto base = read_whole(old->get(), static_cast<std::uint64_t>(st.st_size));
                if (!base) {
                    return fail(cannot_apply(shown_, base.error()));
                }
                if (sha256_hex(*base) != e.from_sha256) {
                    return fail(cannot_apply(shown_, changed(e.from)));
                }
                if (auto st2 = decode(e, sink, &*base); !st2) {
                    return st2;
                }
            }
        }
        // Size and digest together decide success. For "old", a mismatch can only mean the
        // installed file differs from what the maker saw.
        if (sink.written() != e.size || sink.digest() != e.sha256) {
            return fail(cannot_apply(shown_, e.source == Source::Old
                                                 ? changed(e.from)
                                                 : fmt::format(text::NOT_AS_LISTED, name(e))));
        }
        // The mode and times are set only after writing, since writing would change the
        // modification time.
        if (::fchmod(out.get(), e.mode) != 0) {
            return fail(cannot_apply(shown_, platform::os_error(errno)));
        }
        if (e.mtime) {
            const timespec times[2] = {*e.mtime, *e.mtime};
            if (::futimens(out.get(), times) != 0) {
                return fail(cannot_apply(shown_, platform::os_error(errno)));
            }
        }
        if (out.close() != 0) {
            return fail(cannot_apply(shown_, platform::os_error(errno)));
        }
        return {};
    }

    // Whether the new tree may take the installed file `st` for entry `e`
    // without writing it: nothing but the name may differ. The mode and the
    // time are compared with the installed file as it is, not as the delta
    // says it was, since writing them would reach the installed inode.
    static bool only_the_name_differs(const Entry& e, const struct stat& st) {
        // Comparing with 07777 means an installed file with setuid, setgid or sticky bits never
        // matches, since listed modes stay within 0777.
        if ((st.st_mode & 07777) != e.mode || static_cast<std::uint64_t>(st.st_size) != e.size) {
            return false;
        }
        return !e.mtime || same_time(platform::modification_time(st), *e.mtime);
    }

    // Gives the new tree the installed file e.from as `leaf` in `dir` by a
    // clone or a hard link, when only its name sets the two apart. The
    // installed file is read and checked against the listed digest first,
    // as soundly as a copy would be, and must not have changed while read.
    // False: the caller writes the file anew (a copy). An installed file
    // already given to the new tree under another name is copied, so that
    // the new tree's files stay as separate as a fresh installation's.
    Result<bool> share_old(const Entry& e, int installed_fd, int dir, const std::string& leaf) {
        // As in open_old, the installed file is reached through its directory without following
        // links.
        auto parent = open_directory_below(installed_fd, shown_, parent_of(e.from), false);
        if (!parent) {
            return fail(cannot_apply(shown_, fmt::format(text::INSTALLED_MISSING, e.from)));
        }
        const std::string from_leaf = name_of(e.from);
        UniqueFd old(
            open_retrying(parent->get(), from_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        struct stat before {};
        if (!old.valid() || ::fstat(old.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
            return fail(cannot_apply(shown_, fmt::format(text::INSTALLED_MISSING, e.from)));
        }
        const std::pair<dev_t, ino_t> inode{before.st_dev, before.st_ino};
        // An inode already shared is copied instead, so two names in the new tree never share one
        // inode.
        if (!only_the_name_differs(e, before) || shared_.contains(inode)) {
            return false;
        }
        Sha256 sha;
        std::uint64_t size = 0;
        for (;;) {
            auto n = pread_full(old.get(), in_.data(), in_.size(), size);
            if (!n) {
                return fail(cannot_apply(shown_, n.error()));
            }
            if (*n == 0) {
                break;
            }
            sha.update(in_.data(), *n);
            size += *n;
            // Reading stops one buffer past the listed size, so a grown file is not read in full
            // before being refused.
            if (size > e.size) {
                break;
            }
        }
        struct stat after {};
        // The digest alone would not show a change made during the read. An equal size,
        // modification time and change time before and after show the inode was left alone.
        if (size != e.size || sha.hex_digest() != e.sha256 || ::fstat(old.get(), &after) != 0 ||
            after.st_size != before.st_size ||
            !same_time(platform::modification_time(after), platform::modification_time(before)) ||
            !same_time(change_time(after), change_time(before))) {
            return fail(cannot_apply(shown_, changed(e.from)));
        }
        auto shared = platform::share_file(old.get(), parent->get(), from_leaf.c_str(), dir,
                                           leaf.c_str(), ways_);
        if (!shared) {
            // Any failure to share is not an error; the caller copies instead.
            return false;  // EXDEV, EMLINK, EPERM ...
        }
        if (*shared == platform::Sharing::Link) {
            // The file system has no clones: none of the tree's other files
            // (all on it) needs to try again.
            ways_.clone = false;
        }
        // Remembered so a later entry with the same inode is copied instead of shared.
        shared_.insert(inode);
        if (stats_ != nullptr) {
            ++(*shared == platform::Sharing::Clone ? stats_->cloned : stats_->linked);
        }
        return true;
    }

    // What stands at `name` in `dir_fd` is what the entry lists.
    Status check(const Entry& e, int dir_fd, const std::string& leaf) {
        struct stat st {};
        const auto mismatch = [&] {
            return fail(cannot_apply(shown_, fmt::format(text::NOT_AS_LISTED, name(e))));
        };
        // The leaf itself is examined, not what a link there points to.
        if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return mismatch();
        }
        switch (e.kind) {
            case Kind::Dir:
                return S_ISDIR(st.st_mode) ? Status{} : mismatch();
            case Kind::File:
                // Files are checked by type, permission bits and size. Their content was verified
                // by the sink's digest when written, or by share_old when shared.
                if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != e.mode ||
                    static_cast<std::uint64_t>(st.st_size) != e.size) {
                    return mismatch();
                }
                return {};
            case Kind::Link: {
                if (!S_ISLNK(st.st_mode)) {
                    return mismatch();
                }
                // One byte more than the largest allowed target, so a longer target shows up as a
                // length mismatch rather than as cut-off text.
                std::string target(MAX_LINK_TARGET + 1, '\0');
                const ssize_t n = ::readlinkat(dir_fd, leaf.c_str(), target.data(), target.size());
                if (n < 0 || static_cast<std::size_t>(n) != e.target.size() ||
                    target.compare(0, e.target.size(), e.target) != 0) {
                    return mismatch();
                }
                return {};
            }
        }
        return mismatch();
    }

    // Refuses a rebuild that would not fit in the free space, as the
    // installer refuses a ZIP that claims more than there is. Weighed before
    // anything is written; while writing, the sink keeps every file to the
    // size weighed here. With `share`, an unchanged file counts as the name
    // it will most likely be (a clone or link); one that has to be copied
    // after all takes its room from the budget when it is.
    Status check_free_space(int out_fd, bool share) {
        // The budget is kept in budget_, because tree() later takes room from it for any unchanged
        // file that cannot be shared.
        budget_ = SpaceBudget::of(out_fd, shown_);
        SpaceBudget::Load total;
        for (const Entry& e : package_.entries) {
            total += e.kind == Kind::Dir                ? budget_.directory()
                     : e.kind == Kind::Link             ? budget_.symlink(e.target.size())
                     : share && e.source == Source::Old ? budget_.hard_link()
                                                        : budget_.file(e.size);
        }
        if (auto fits = budget_.take(total); !fits) {
            return fail(cannot_apply(shown_, fits.error()));
        }
        return {};
    }

    Status tree(int installed_fd, int out_fd) {
        if (auto st = check_free_space(out_fd, true); !st) {
            return st;
        }
        // The parent of the entries last written, kept open: entries come
        // directory by directory.
        std::string parent_path = "\x01";
        // With `parent` not yet open, the first call always opens, whatever parent_path holds.
        UniqueFd parent;
        // Reopens only when the wanted parent changes. Since entries come directory by directory,
        // this is rare.
        const auto parent_for = [&](const std::string& path) -> Result<int> {
            const std::string wanted = parent_of(path);
            if (!parent.valid() || parent_path != wanted) {
                auto opened = open_directory_below(out_fd, shown_, wanted, false);
                if (!opened) {
                    return fail(
                        cannot_apply(shown_, fmt::format(text::ENTRY_ERROR, path,
                                                         platform::os_error(opened.error().err))));
                }
                parent = std::move(*opened);
                parent_path = wanted;
            }
            return parent.get();
        };
        for (const Entry& e : package_.entries) {
            auto dir = parent_for(e.path);
            if (!dir) {
                return fail(dir.error());
            }
            const std::string leaf = name_of(e.path);
            switch (e.kind) {
                case Kind::Dir:
                    // Created 0700 so the rebuild can write into it even when the listed mode is
                    // read-only. The listed mode follows in the last pass.
                    if (::mkdirat(*dir, leaf.c_str(), 0700) != 0) {
                        return fail(cannot_apply(shown_, fmt::format(text::ENTRY_ERROR, e.path,
                                                                     platform::os_error(errno))));
                    }
                    break;
                case Kind::Link:
                    if (::symlinkat(e.target.c_str(), *dir, leaf.c_str()) != 0) {
                        return fail(cannot_apply(shown_, fmt::format(text::ENTRY_ERROR, e.path,
                                                                     platform::os_error(errno))));
                    }
                    if (e.mtime) {
                        const timespec times[2] = {*e.mtime, *e.mtime};
                        ::utimensat(*dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);  // best effort
                    }
                    break;
                case Kind::File:
                    // An unchanged file is shared when possible. When it is not, the budget
                    // counted only a link's room, so the full size is taken now before copying.
                    if (e.source == Source::Old) {
                        auto shared = share_old(e, installed_fd, *dir, leaf);
                        if (!shared) {
                            return fail(shared.error());
                        }
                        if (*shared) {
                            break;
                        }
                        if (auto room = budget_.take(budget_.file(e.size)); !room) {
                            return fail(cannot_apply(shown_, room.error()));
                        }
                    }
                    // No old name is given: tree entries always name their installed file by
                    // `from`.
                    if (auto st = rebuild_file(e, installed_fd, {}, *dir, leaf); !st) {
                        return st;
                    }
                    // Only files actually written are listed; shared ones are counted as cloned or
                    // linked instead.
                    if (stats_ != nullptr) {
                        stats_->written.push_back(e.path);
                    }
                    break;
            }
        }
        // Everything is checked again once all entries are in place, by what stands at each name
        // now.
        for (const Entry& e : package_.entries) {
            auto dir = parent_for(e.path);
            if (!dir) {
                return fail(dir.error());
            }
            if (auto st = check(e, *dir, name_of(e.path)); !st) {
                return st;
            }
        }
        // Closed before the last pass, which opens each directory by itself.
        parent.close();
        // Directory modes and times last, deepest first, so that none is
        // made read-only or touched before what it holds is in place.
        for (auto it = package_.entries.rbegin(); it != package_.entries.rend(); ++it) {
            if (it->kind != Kind::Dir) {
                continue;
            }
            auto opened = open_directory_below(out_fd, shown_, it->path, false);
            // The reported error comes from the open's own error when the open failed, and from
            // errno when fchmod failed.
            if (!opened || ::fchmod(opened->get(), it->mode) != 0) {
                return fail(cannot_apply(
                    shown_, fmt::format(text::ENTRY_ERROR, it->path,
                                        platform::os_error(opened ? errno : opened.error().err))));
            }
            if (it->mtime) {
                const timespec times[2] = {*it->mtime, *it->mtime};
                if (::futimens(opened->get(), times) != 0) {
                    return fail(cannot_apply(shown_, fmt::format(text::ENTRY_ERROR, it->path,
                                                                 platform::os_error(errno))));
                }
            }
        }
        return {};
    }

  private:
    const fs::path& delta_;
    int delta_fd_;
    const Package& package_;
    const fs::path& shown_;
    ApplyStats* stats_;
    SpaceBudget budget_;
    // The installed inodes the new tree shares already.
    std::set<std::pair<dev_t, ino_t>> shared_;
    // Which ways of sharing are still worth trying. Clones are dropped after the first hard link.
    platform::SharingWays ways_;
    // Input and output buffers of BUFFER bytes each, allocated once per Applier.
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
};

Result<std::pair<UniqueFd, Package>> open_package(const fs::path& delta) {
    // The descriptor stays open with the package, so frames are decoded later from the same file
    // that was validated.
    UniqueFd fd(open_retrying(AT_FDCWD, delta.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(fmt::format(text::CANNOT_OPEN, shown(delta), platform::os_error(errno)));
    }
    auto package = read_package(fd.get(), delta);
    if (!package) {
        return fail(package.error());
    }
    return std::pair{std::move(fd), std::move(*package)};
}

}  // namespace

// Walks both trees, indexes old files by path and by digest, then emits one entry per new node in
// walk order. The entries' frames go to the data area in the same order.
Result<MakeStats> make_tree(const fs::path& old_tree, const fs::path& new_tree, const fs::path& out,
                            const MakeOptions& options) {
    std::vector<Node> old_nodes;
    std::vector<Node> new_nodes;
    if (auto st = walk(old_tree, {}, old_nodes); !st) {
        return fail(st.error());
    }
    if (auto st = walk(new_tree, {}, new_nodes); !st) {
        return fail(st.error());
    }
    std::map<std::string, const Node*, std::less<>> old_by_path;
    std::map<std::string, const Node*, std::less<>> old_by_digest;
    for (const Node& node : old_nodes) {
        if (node.kind == Kind::File) {
            old_by_path.emplace(node.path, &node);
            old_by_digest.emplace(node.sha256, &node);  // the first in walk order
        }
    }
    auto data = data_writer(out);
    if (!data) {
        return fail(data.error());
    }
    MakeStats stats;
    Json entries = Json::array();
    for (const Node& node : new_nodes) {
        Json entry = {{"path", node.path}, {"type", type_name(node.kind)}};
        if (options.keep_times) {
            entry["mtime"] = mtime_json(node);
        }
        if (node.kind == Kind::Link) {
            entry["target"] = node.target;
        } else {
            entry["mode"] = node.mode;
        }
        if (node.kind == Kind::File) {
            std::optional<std::pair<std::string, fs::path>> same;
            std::optional<std::pair<const Node*, fs::path>> base;
            const auto at = old_by_path.find(node.path);
            // Same path and same digest give "old" from itself. The same digest elsewhere gives
            // "old" from that other path (moved or duplicated content). The same path with another
            // digest gives a patch or chunks base. A new path with new content goes to "data".
            if (at != old_by_path.end() && at->second->sha256 == node.sha256) {
                same.emplace(node.path, fs::path());
            } else if (auto by = old_by_digest.find(node.sha256); by != old_by_digest.end()) {
                same.emplace(by->second->path, fs::path());
            } else if (at != old_by_path.end()) {
                base.emplace(at->second, old_tree / node.path);
            }
            if (auto st = add_file_entry(entry, node, new_tree / node.path, same, base, options,
                                         *data, out, stats);
                !st) {
                return fail(st.error());
            }
        }
        entries.push_back(std::move(entry));
        // Counted per entry, so finish can weigh the total against MAX_ENTRIES.
        ++stats.entries;
    }
    const Json index = {{"kind", "tree"}, {"entries", std::move(entries)}};
    return finish(index, *data, out, stats);
}

Result<MakeStats> make_file(const fs::path& old_file, const fs::path& new_file, const fs::path& out,
                            const MakeOptions& options) {
    // Both must be regular files. node_of describes a directory or link without failing, so the
    // kinds are checked after.
    auto old_node = node_of(old_file, {});
    if (!old_node) {
        return fail(old_node.error());
    }
    auto new_node = node_of(new_file, {});
    if (!new_node) {
        return fail(new_node.error());
    }
    if (old_node->kind != Kind::File || new_node->kind != Kind::File) {
        return fail(cannot_make(old_node->kind != Kind::File ? old_file : new_file, EINVAL));
    }
    auto data = data_writer(out);
    if (!data) {
        return fail(data.error());
    }
    MakeStats stats;
    Json entry = {{"type", "file"}, {"mode", new_node->mode}};
    if (options.keep_times) {
        entry["mtime"] = mtime_json(*new_node);
    }
    std::optional<std::pair<std::string, fs::path>> same;
    std::optional<std::pair<const Node*, fs::path>> base;
    if (old_node->sha256 == new_node->sha256) {
        // Equal digests give "old" with an empty name, which add_file_entry writes without "from".
        same.emplace(std::string(), fs::path());
    } else {
        base.emplace(&*old_node, old_file);
    }
    if (auto st =
            add_file_entry(entry, *new_node, new_file, same, base, options, *data, out, stats);
        !st) {
        return fail(st.error());
    }
    stats.entries = 1;
    const Json index = {{"kind", "file"}, {"entries", Json::array({std::move(entry)})}};
    return finish(index, *data, out, stats);
}

// Directories are made and files created with O_EXCL below out_fd, so none of the listed names may
// already exist there.
Status apply_tree(const fs::path& delta, int installed_fd, int out_fd, const fs::path& shown,
                  ApplyStats* stats) {
    auto opened = open_package(delta);
    if (!opened) {
        return fail(opened.error());
    }
    auto& [fd, package] = *opened;
    if (!package.tree) {
        return fail(invalid(delta, text::NOT_OF_A_DIRECTORY));
    }
    Applier applier(delta, fd.get(), package, shown, stats);
    return applier.tree(installed_fd, out_fd);
}

Status apply_file(const fs::path& delta, int installed_dir_fd, const std::string& installed_name,
                  int out_dir_fd, const std::string& out_name, const fs::path& shown) {
    auto opened = open_package(delta);
    if (!opened) {
        return fail(opened.error());
    }
    auto& [fd, package] = *opened;
    if (package.tree) {
        return fail(invalid(delta, text::NOT_OF_A_FILE));
    }
    Applier applier(delta, fd.get(), package, shown);
    // read_package allows exactly one entry in a file package, so front() is always that entry.
    const Entry& e = package.entries.front();
    // Without sharing, the one file is weighed at its full size even when it is unchanged.
    if (auto st = applier.check_free_space(out_dir_fd, false); !st) {
        return st;
    }
    if (auto st = applier.rebuild_file(e, installed_dir_fd, installed_name, out_dir_fd, out_name);
        !st) {
        return st;
    }
    // The result is checked only after rebuild_file has closed the new file.
    return applier.check(e, out_dir_fd, out_name);
}

}  // namespace zel::installer::delta
