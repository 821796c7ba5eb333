// Making delta packages (format in delta/delta.h) from two trusted trees, or
// two files, as the publishing tool unpacked them.
#include "delta_maker/delta_maker.h"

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
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "delta/format.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace zel::delta_maker {

namespace {

using json::Json;

std::string cannot_make(const fs::path& path, std::string_view detail) {
    return fmt::format("Cannot make a delta from {}: {}", display_path(path), detail);
}

std::string cannot_make(const fs::path& path, int err) {
    return cannot_make(path, os_error(err));
}

const char* type_name(delta::Kind kind) {
    switch (kind) {
        case delta::Kind::Dir:
            return "dir";
        case delta::Kind::File:
            return "file";
        case delta::Kind::Link:
            return "link";
    }
    return "";
}

struct Node {
    std::string path;
    delta::Kind kind = delta::Kind::File;
    unsigned mode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t size = 0;
    std::string sha256;
    std::string target;
};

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
        node.kind = delta::Kind::Dir;
    } else if (S_ISLNK(st.st_mode)) {
        node.kind = delta::Kind::Link;
        std::error_code ec;
        node.target = fs::read_symlink(full, ec).native();
        if (ec) {
            return fail(cannot_make(full, ec.value()));
        }
        if (!is_valid_utf8(node.target)) {
            return fail(cannot_make(full, EILSEQ));
        }
    } else if (S_ISREG(st.st_mode)) {
        node.kind = delta::Kind::File;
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
    const fs::path dir = relative.empty() ? root : root / relative;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    if (ec) {
        return fail(cannot_make(dir, ec.value()));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        // The index is JSON text: a name it cannot hold cannot be shipped.
        if (!is_valid_utf8(child)) {
            return fail(cannot_make(root / child, EILSEQ));
        }
        struct stat st {};
        if (::lstat((root / child).c_str(), &st) != 0) {
            return fail(cannot_make(root / child, errno));
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            continue;
        }
        auto node = node_of(root / child, child);
        if (!node) {
            return fail(node.error());
        }
        out.push_back(std::move(*node));
        if (S_ISDIR(st.st_mode)) {
            if (auto st2 = walk(root, child, out); !st2) {
                return st2;
            }
        }
    }
    return {};
}

struct ZstdCCtx {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ~ZstdCCtx() { ZSTD_freeCCtx(ctx); }
};

// Appends frames to the data area, kept in a file beside the package until
// the index is known.
class DataWriter {
  public:
    explicit DataWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    std::uint64_t size() const { return size_; }
    int fd() const { return fd_.get(); }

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

int window_log_for(std::uint64_t bytes) {
    int log = 10;
    while (log < delta::MAX_WINDOW_LOG && (std::uint64_t{1} << log) < bytes) {
        ++log;
    }
    return std::min(log + 1, delta::MAX_WINDOW_LOG);
}

// One frame of the new file made in patch-from mode against the old one.
Status append_patch(const fs::path& old_file, const fs::path& new_file, int level, DataWriter& data,
                    const fs::path& out) {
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
    auto old_data = delta::read_whole(old_fd.get(), static_cast<std::uint64_t>(old_st.st_size));
    if (!old_data) {
        return fail(cannot_make(old_file, old_data.error()));
    }
    auto new_data = delta::read_whole(new_fd.get(), static_cast<std::uint64_t>(new_st.st_size));
    if (!new_data) {
        return fail(cannot_make(new_file, new_data.error()));
    }
    ZstdCCtx c;
    const int window = window_log_for(std::max<std::uint64_t>(old_data->size(), new_data->size()));
    std::string frame(ZSTD_compressBound(new_data->size()), '\0');
    std::size_t n = 0;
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
    return data.append(frame.data(), n, out);
}

// One frame of the whole new file, streamed.
Status append_whole(const fs::path& new_file, int level, DataWriter& data, const fs::path& out) {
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
    std::vector<std::uint8_t> in(delta::BUFFER);
    std::vector<std::uint8_t> outbuf(ZSTD_CStreamOutSize());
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
constexpr std::size_t CHUNK_MAX = 256 * 1024;
constexpr std::uint64_t CHUNK_MASK = (1u << 16) - 1;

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
    const auto& gear = gear_table();
    std::vector<std::uint8_t> buffer(CHUNK_MAX * 4);
    std::size_t filled = 0;
    std::size_t start = 0;
    std::size_t pos = 0;
    std::uint64_t base = 0;  // file offset of buffer[0]
    std::uint64_t hash = 0;
    for (bool end = false;;) {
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
            end = *n == 0;
            filled += *n;
        }
        if (pos == filled) {
            if (pos > start) {
                if (auto st = each(base + start, buffer.data() + start, pos - start); !st) {
                    return st;
                }
            }
            return {};
        }
        hash = (hash << 1) + gear[buffer[pos]];
        ++pos;
        const std::size_t length = pos - start;
        if ((length >= CHUNK_MIN && (hash & CHUNK_MASK) == 0) || length >= CHUNK_MAX) {
            if (auto st = each(base + start, buffer.data() + start, length); !st) {
                return st;
            }
            start = pos;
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
    std::vector<delta::ChunkOp> ops;
    ZstdCCtx c;
    if (c.ctx == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_compressionLevel, level))) {
        return fail(cannot_make(new_file, ENOMEM));
    }
    std::vector<std::uint8_t> outbuf(ZSTD_CStreamOutSize());
    std::uint64_t frame_start = 0;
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
                if (auto st = close_frame(); !st) {
                    return st;
                }
                if (!ops.empty() && ops.back().copy && ops.back().at + ops.back().size == at) {
                    ops.back().size += length;
                } else {
                    ops.push_back({.copy = true, .at = at, .size = length});
                }
                return {};
            }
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
    if (auto st = close_frame(); !st) {
        return fail(st.error());
    }
    Json list = Json::array();
    for (const delta::ChunkOp& op : ops) {
        list.push_back(op.copy ? Json::array({0, op.at, op.size})
                               : Json::array({1, op.size, op.length}));
    }
    return list;
}

// Copies `length` bytes from `from_fd` at `at` to `to_fd` (appended).
Status copy_range(int from_fd, std::uint64_t at, std::uint64_t length, int to_fd) {
    std::vector<std::uint8_t> buffer(delta::BUFFER);
    for (std::uint64_t done = 0; done < length;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(delta::BUFFER, length - done));
        auto n = pread_full(from_fd, buffer.data(), want, at + done);
        if (!n || *n != want) {
            return fail(n ? os_error(EIO) : n.error());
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
    if (options.frame_cache.empty()) {
        return append_whole(new_file, options.level, data, out);
    }
    const fs::path cached = options.frame_cache / fmt::format("{}-{}.zst", sha256, options.level);
    UniqueFd in(open_retrying(AT_FDCWD, cached.c_str(), O_RDONLY | O_NOFOLLOW));
    struct stat st {};
    if (in.valid() && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::vector<std::uint8_t> buffer(delta::BUFFER);
        for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(st.st_size);) {
            auto n = pread_full(in.get(), buffer.data(), buffer.size(), at);
            if (!n || *n == 0) {
                return fail(cannot_make(cached, n ? os_error(EIO) : n.error()));
            }
            if (auto appended = data.append(buffer.data(), *n, out); !appended) {
                return appended;
            }
            at += *n;
        }
        return {};
    }
    const std::uint64_t start = data.size();
    if (auto st2 = append_whole(new_file, options.level, data, out); !st2) {
        return st2;
    }
    std::error_code ec;
    fs::create_directories(options.frame_cache, ec);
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

bool patchable(std::uint64_t old_size, std::uint64_t new_size,
               std::uint64_t limit = delta::MAX_PATCHED_FILE) {
    limit = std::min(limit, delta::MAX_PATCHED_FILE);
    return old_size <= limit && new_size <= limit;
}

Json mtime_json(const Node& node) {
    return Json::array({node.mtime_sec, node.mtime_nsec});
}

// Writes header, index and the data area (from `data`) to `out`.
Result<MakeStats> finish(const Json& index, DataWriter& data, const fs::path& out,
                         MakeStats stats) {
    const std::string text = index.dump();
    if (stats.entries > delta::MAX_ENTRIES || text.size() > delta::MAX_INDEX_BYTES) {
        stats.index_too_large = true;
        stats.bytes = delta::HEADER_BYTES + text.size() + data.size();
        return stats;
    }
    UniqueFd fd(open_retrying(AT_FDCWD, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.valid()) {
        return fail(cannot_make(out, errno));
    }
    std::array<std::uint8_t, delta::HEADER_BYTES> header{};
    std::memcpy(header.data(), delta::MAGIC.data(), delta::MAGIC.size());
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
    std::vector<std::uint8_t> buffer(delta::BUFFER);
    for (std::uint64_t at = 0; at < data.size();) {
        auto n = pread_full(data.fd(), buffer.data(), buffer.size(), at);
        if (!n || *n == 0) {
            return fail(cannot_make(out, n ? os_error(EIO) : n.error()));
        }
        if (auto chunk = write_all(fd.get(), buffer.data(), *n); !chunk) {
            return fail(cannot_make(out, chunk.error()));
        }
        at += *n;
    }
    if (fd.close() != 0) {
        return fail(cannot_make(out, errno));
    }
    stats.bytes = delta::HEADER_BYTES + text.size() + data.size();
    return stats;
}

Result<DataWriter> data_writer(const fs::path& out) {
    const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
    auto fd = platform::open_unnamed_file(parent, ".delta-data-");
    if (!fd) {
        return fail(cannot_make(out, fd.error()));
    }
    return DataWriter(UniqueFd(*fd));
}

Status add_file_entry(Json& entry, const Node& node, const fs::path& new_file,
                      const std::optional<std::pair<std::string, fs::path>>& same_content,
                      const std::optional<std::pair<const Node*, fs::path>>& patch_base,
                      const MakeOptions& options, DataWriter& data, const fs::path& out,
                      MakeStats& stats) {
    entry["size"] = node.size;
    entry["sha256"] = node.sha256;
    if (same_content) {
        entry["source"] = "old";
        if (!same_content->first.empty()) {
            entry["from"] = same_content->first;
        }
        ++stats.unchanged;
        return {};
    }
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
    entry["offset"] = offset;
    entry["length"] = data.size() - offset;
    return {};
}

}  // namespace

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
        if (node.kind == delta::Kind::File) {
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
        if (node.kind == delta::Kind::Link) {
            entry["target"] = node.target;
        } else {
            entry["mode"] = node.mode;
        }
        if (node.kind == delta::Kind::File) {
            std::optional<std::pair<std::string, fs::path>> same;
            std::optional<std::pair<const Node*, fs::path>> base;
            const auto at = old_by_path.find(node.path);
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
        ++stats.entries;
    }
    const Json index = {{"kind", "tree"}, {"entries", std::move(entries)}};
    return finish(index, *data, out, stats);
}

Result<MakeStats> make_file(const fs::path& old_file, const fs::path& new_file, const fs::path& out,
                            const MakeOptions& options) {
    auto old_node = node_of(old_file, {});
    if (!old_node) {
        return fail(old_node.error());
    }
    auto new_node = node_of(new_file, {});
    if (!new_node) {
        return fail(new_node.error());
    }
    if (old_node->kind != delta::Kind::File || new_node->kind != delta::Kind::File) {
        return fail(cannot_make(old_node->kind != delta::Kind::File ? old_file : new_file, EINVAL));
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

}  // namespace zel::delta_maker
