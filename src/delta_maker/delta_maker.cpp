// Making delta packages (format in delta/delta.h) from two trusted trees, or
// two files, as the publishing tool unpacked them.
#include "delta_maker/delta_maker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "delta/format.h"
#include "delta_maker/copy_finder.h"
#include "delta_maker/texts.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace zel::delta_maker {

namespace {

using json::Json;

std::string cannot_make(const fs::path& path, std::string_view detail) {
    return fmt::format(texts::CANNOT_MAKE, display_path(path), detail);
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

// Input per compression call, and so the step of the progress count.
constexpr std::size_t PIECE = 1 << 20;
// A shorter copy from the installed file saves less than its step and the
// frame it splits cost (measured on a runtime's lib/modules: 256 gave the
// smallest delta of 64 to 1024).
constexpr std::size_t MIN_COPY = 256;
// A file's frames are kept in memory up to this size, then in a file.
constexpr std::size_t SPOOL_MEMORY = 64 << 20;
// Larger frames are compressed again for each delta rather than read back
// into memory for the cache.
constexpr std::uint64_t CACHED_FRAME_MAX = 256ull << 20;

// A whole file mapped for reading, so that the copy finder and the
// compressor read it in place, whatever its size.
class Mapped {
  public:
    static Result<Mapped> open(const fs::path& path) {
        UniqueFd fd(open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            return fail(cannot_make(path, errno));
        }
        Mapped mapped;
        mapped.size_ = static_cast<std::size_t>(st.st_size);
        if (mapped.size_ > 0) {
            void* addr = ::mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
            if (addr == MAP_FAILED) {
                return fail(cannot_make(path, errno));
            }
            mapped.addr_ = addr;
        }
        return mapped;
    }
    Mapped(Mapped&& other) noexcept
        : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapped& operator=(Mapped&&) = delete;
    ~Mapped() {
        if (addr_ != nullptr) {
            ::munmap(addr_, size_);
        }
    }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(addr_), size_};
    }

  private:
    Mapped() = default;
    void* addr_ = nullptr;
    std::size_t size_ = 0;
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

// One file's frames, made on a worker thread, until they go into the data
// area in index order: in memory, or past SPOOL_MEMORY in a file without a
// name beside the package.
class Spool {
  public:
    explicit Spool(fs::path dir) : dir_(std::move(dir)) {}
    std::uint64_t size() const { return size_; }

    Status append(const void* data, std::size_t n) {
        if (!file_.valid() && memory_.size() + n > SPOOL_MEMORY) {
            auto fd = platform::open_unnamed_file(dir_, ".delta-spool-");
            if (!fd) {
                return fail(os_error(fd.error()));
            }
            file_ = UniqueFd(*fd);
            if (auto written = write_all(file_.get(), memory_); !written) {
                return written;
            }
            memory_ = std::string();
        }
        if (file_.valid()) {
            if (auto written = write_all(file_.get(), data, n); !written) {
                return written;
            }
        } else {
            memory_.append(static_cast<const char*>(data), n);
        }
        size_ += n;
        return {};
    }

    // Calls `each(bytes, size)` over the frames in order; a spool that
    // cannot be read back fails as a delta `shown` that cannot be made.
    template <class Each>
    Status for_each_piece(Each each, const fs::path& shown) const {
        if (!file_.valid()) {
            return each(memory_.data(), memory_.size());
        }
        std::vector<char> buffer(delta::BUFFER);
        for (std::uint64_t at = 0; at < size_;) {
            auto n = pread_full(file_.get(), buffer.data(), buffer.size(), at);
            if (!n || *n == 0) {
                return fail(cannot_make(shown, n ? os_error(EIO) : n.error()));
            }
            if (auto st = each(buffer.data(), *n); !st) {
                return st;
            }
            at += *n;
        }
        return {};
    }

  private:
    fs::path dir_;
    std::string memory_;
    UniqueFd file_;
    std::uint64_t size_ = 0;
};

// Counts the bytes read by every thread and tells options.progress at most
// once per interval.
class Progress {
  public:
    Progress(const MakeOptions& options, std::uint64_t total) : options_(options), total_(total) {
        if (options_.progress) {
            last_ = options_.clock();
        }
    }

    void step(std::string_view path, std::uint64_t bytes) {
        if (!options_.progress || bytes == 0) {
            return;
        }
        std::lock_guard lock(mutex_);
        done_ += bytes;
        const auto now = options_.clock();
        if (now - last_ >= options_.progress_interval) {
            last_ = now;
            options_.progress({.path = path, .done = done_, .total = total_});
        }
    }

  private:
    const MakeOptions& options_;
    const std::uint64_t total_;
    std::mutex mutex_;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

using Step = std::function<void(std::uint64_t)>;

int window_log_for(std::uint64_t bytes) {
    int log = 10;
    while (log < delta::MAX_WINDOW_LOG && (std::uint64_t{1} << log) < bytes) {
        ++log;
    }
    return std::min(log + 1, delta::MAX_WINDOW_LOG);
}

int level_for(const MakeOptions& options, std::uint64_t size) {
    return size > LARGE_INPUT ? std::min(options.level, LARGE_INPUT_LEVEL) : options.level;
}

// Compresses `input` as the frame begun on `c` (its parameters and any
// prefix set), a piece at a time, each piece a step.
Status compress_into(ZSTD_CCtx* c, std::span<const std::uint8_t> input, Spool& spool,
                     const Step& step) {
    if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, input.size()))) {
        return fail(os_error(ENOMEM));
    }
    std::vector<std::uint8_t> out(ZSTD_CStreamOutSize());
    for (std::size_t at = 0;;) {
        const std::size_t piece = std::min(PIECE, input.size() - at);
        const bool last = at + piece == input.size();
        ZSTD_inBuffer in{input.data() + at, piece, 0};
        for (;;) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const std::size_t left =
                ZSTD_compressStream2(c, &output, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left)) {
                return fail(std::string(ZSTD_getErrorName(left)));
            }
            if (auto st = spool.append(out.data(), output.pos); !st) {
                return st;
            }
            if (last ? left == 0 : in.pos == in.size) {
                break;
            }
        }
        at += piece;
        step(piece);
        if (last) {
            return {};
        }
    }
}

enum class Way { Patch, Chunks, Whole };

// A changed file whose frames are made on a worker thread.
struct Job {
    const Node* node = nullptr;
    fs::path new_file;
    Way way = Way::Whole;
    const Node* base = nullptr;  // Patch, Chunks
    fs::path base_file;
    std::size_t entry = 0;
    // What the job reads, for the progress count.
    std::uint64_t work() const { return node->size + (way == Way::Chunks ? base->size : 0); }
};

struct Made {
    Spool frames;
    Json ops;                 // Chunks
    bool from_cache = false;  // Whole
};

fs::path cached_frame(const Job& job, const MakeOptions& options) {
    return options.frame_cache /
           fmt::format("{}-{}.zst", job.node->sha256, level_for(options, job.node->size));
}

// The new file as steps over the old one: what it repeats of it, to the
// byte and wherever it moved, is copied; each run between is one frame.
Status make_chunks(ZSTD_CCtx* c, std::span<const std::uint8_t> old_bytes,
                   std::span<const std::uint8_t> new_bytes, Made& made, const Step& step) {
    std::vector<Copy> copies = find_copies(old_bytes, new_bytes, MIN_COPY, step);
    // Fewer, longer copies where a launcher would take no more steps.
    for (std::size_t min_copy = MIN_COPY * 4; copies.size() * 2 + 1 > delta::MAX_ENTRIES;
         min_copy *= 4) {
        copies = find_copies(old_bytes, new_bytes, min_copy);
    }
    made.ops = Json::array();
    std::uint64_t at = 0;
    const auto literal = [&](std::uint64_t end) -> Status {
        if (end == at) {
            return {};
        }
        const std::uint64_t before = made.frames.size();
        if (ZSTD_isError(ZSTD_CCtx_reset(c, ZSTD_reset_session_only))) {
            return fail(os_error(ENOMEM));
        }
        if (auto st = compress_into(c, new_bytes.subspan(at, end - at), made.frames, step); !st) {
            return st;
        }
        made.ops.push_back(Json::array({1, end - at, made.frames.size() - before}));
        at = end;
        return {};
    };
    for (std::size_t i = 0; i < copies.size();) {
        Copy copy = copies[i++];
        while (i < copies.size() && copies[i].new_at == copy.new_at + copy.size &&
               copies[i].old_at == copy.old_at + copy.size) {
            copy.size += copies[i++].size;
        }
        if (auto st = literal(copy.new_at); !st) {
            return st;
        }
        made.ops.push_back(Json::array({0, copy.old_at, copy.size}));
        at = copy.new_at + copy.size;
        step(copy.size);
    }
    return literal(new_bytes.size());
}

Result<Made> run_job(const Job& job, const MakeOptions& options, const fs::path& spool_dir,
                     Progress& progress) {
    Made made{.frames = Spool(spool_dir)};
    const Step step = [&](std::uint64_t n) { progress.step(job.node->path, n); };
    const auto failed = [&](const fs::path& path, std::string_view detail) {
        return fail(cannot_make(path, detail));
    };
    if (job.way == Way::Whole && !options.frame_cache.empty()) {
        auto cached = Mapped::open(cached_frame(job, options));
        if (cached) {
            if (auto st = made.frames.append(cached->bytes().data(), cached->bytes().size()); !st) {
                return failed(job.new_file, st.error());
            }
            made.from_cache = true;
            step(job.node->size);
            return made;
        }
    }
    auto now = Mapped::open(job.new_file);
    if (!now) {
        return fail(now.error());
    }
    ZstdCCtx c;
    if (c.ctx == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_compressionLevel,
                                            level_for(options, job.node->size)))) {
        return failed(job.new_file, os_error(ENOMEM));
    }
    if (job.way == Way::Whole) {
        if (auto st = compress_into(c.ctx, now->bytes(), made.frames, step); !st) {
            return failed(job.new_file, st.error());
        }
        return made;
    }
    auto old = Mapped::open(job.base_file);
    if (!old) {
        return fail(old.error());
    }
    if (job.way == Way::Chunks) {
        if (auto st = make_chunks(c.ctx, old->bytes(), now->bytes(), made, step); !st) {
            return failed(job.new_file, st.error());
        }
        return made;
    }
    // One frame in patch-from mode, the old file as its prefix.
    const int window = window_log_for(std::max(old->bytes().size(), now->bytes().size()));
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_windowLog, window)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.ctx, ZSTD_c_enableLongDistanceMatching, 1)) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(c.ctx, old->bytes().data(), old->bytes().size()))) {
        return failed(job.new_file, os_error(ENOMEM));
    }
    if (auto st = compress_into(c.ctx, now->bytes(), made.frames, step); !st) {
        return failed(job.new_file, st.error());
    }
    return made;
}

// Keeps a whole file's frame in the cache for the next delta. A frame that
// cannot be kept costs only time: the delta goes on, and the stats say why.
void keep_frame(const Spool& frames, const fs::path& cached, MakeStats& stats) {
    if (frames.size() > CACHED_FRAME_MAX) {
        return;
    }
    std::string bytes;
    bytes.reserve(frames.size());
    Status kept = frames.for_each_piece(
        [&](const char* piece, std::size_t n) -> Status {
            bytes.append(piece, n);
            return {};
        },
        cached);
    std::error_code ec;
    fs::create_directories(cached.parent_path(), ec);
    if (kept) {
        kept = replace_file_contents(cached, bytes);
    }
    if (!kept && stats.frame_cache_error.empty()) {
        stats.frame_cache_error =
            fmt::format(texts::CANNOT_KEEP_FRAME, display_path(cached), kept.error());
    }
}

// Runs `run(i)` for jobs 0..count-1 on up to `threads` threads and gives
// each result to `take(i, made)` on the calling thread, in job order, so the
// data area comes out the same whatever the threads. The jobs start largest
// first (by `work`), so that no long one is left to run alone at the end;
// once the results waiting to be taken hold HELD_MAX of memory, only the
// job taken next may start.
Status run_in_order(const std::vector<std::uint64_t>& work, unsigned threads,
                    const std::function<Result<Made>(std::size_t)>& run,
                    const std::function<Status(std::size_t, Made&)>& take) {
    const std::size_t count = work.size();
    if (threads <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            auto made = run(i);
            if (!made) {
                return fail(made.error());
            }
            if (auto st = take(i, *made); !st) {
                return st;
            }
        }
        return {};
    }
    constexpr std::uint64_t HELD_MAX = 256ull << 20;
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return work[a] > work[b]; });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Result<Made>>> results(count);
    std::vector<bool> started(count);
    std::size_t cursor = 0;  // in `order`
    std::size_t begun = 0;
    std::size_t taken = 0;
    std::uint64_t held = 0;
    bool stop = false;
    const auto held_by = [](const Result<Made>& made) {
        return made ? std::min<std::uint64_t>(made->frames.size(), SPOOL_MEMORY) : 0;
    };
    // The job to start now, or count for none.
    const auto pick = [&]() -> std::size_t {
        if (held > HELD_MAX) {
            return taken < count && !started[taken] ? taken : count;
        }
        while (cursor < count && started[order[cursor]]) {
            ++cursor;
        }
        return cursor < count ? order[cursor] : count;
    };
    const auto worker = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            std::size_t i = count;
            changed.wait(lock, [&] { return stop || begun == count || (i = pick()) != count; });
            if (stop || begun == count) {
                return;
            }
            started[i] = true;
            ++begun;
            lock.unlock();
            auto made = run(i);
            lock.lock();
            held += held_by(made);
            results[i].emplace(std::move(made));
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads && t < count; ++t) {
        pool.emplace_back(worker);
    }
    Status status;
    for (std::size_t i = 0; i < count && status; ++i) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return results[i].has_value(); });
        Result<Made> made = std::move(*results[i]);
        results[i].reset();
        held -= held_by(made);
        lock.unlock();
        status = made ? take(i, *made) : fail(made.error());
        lock.lock();
        taken = i + 1;
        stop = !status;
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    for (std::thread& t : pool) {
        t.join();
    }
    return status;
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

fs::path folder_of(const fs::path& out) {
    return out.has_parent_path() ? out.parent_path() : fs::path(".");
}

Result<DataWriter> data_writer(const fs::path& out) {
    auto fd = platform::open_unnamed_file(folder_of(out), ".delta-data-");
    if (!fd) {
        return fail(cannot_make(out, fd.error()));
    }
    return DataWriter(UniqueFd(*fd));
}

// The index entries of one delta, and the jobs that make the frames of
// those that need them.
struct Plan {
    std::vector<Json> entries;
    std::vector<Job> jobs;
    MakeStats stats;
};

// Fills the file entry `entry` of `node`: taken from an old file with the
// same content, or made by a job from `base` (patched or as chunks) or whole.
void plan_file(Plan& plan, Json& entry, const Node& node, const fs::path& new_file,
               const std::optional<std::string>& same_as, const Node* base,
               const fs::path& base_file, const MakeOptions& options) {
    entry["size"] = node.size;
    entry["sha256"] = node.sha256;
    if (same_as) {
        entry["source"] = "old";
        if (!same_as->empty()) {
            entry["from"] = *same_as;
        }
        ++plan.stats.unchanged;
        return;
    }
    Job job{.node = &node, .new_file = new_file, .entry = plan.entries.size()};
    const bool patch = base != nullptr && patchable(base->size, node.size, options.patch_limit);
    if (base != nullptr && (patch || options.chunks)) {
        // A file too large to patch in bounded memory travels as chunks:
        // launchers that do not know this source refuse the whole delta and
        // download the full component.
        job.way = patch ? Way::Patch : Way::Chunks;
        job.base = base;
        job.base_file = base_file;
        entry["source"] = patch ? "patch" : "chunks";
        if (!base->path.empty()) {
            entry["from"] = base->path;
        }
        entry["from_sha256"] = base->sha256;
        ++plan.stats.patched;
    } else {
        entry["source"] = "data";
        ++plan.stats.whole;
    }
    plan.jobs.push_back(std::move(job));
}

// Makes the planned frames into the data area, in index order, and gives
// each entry its place there.
Result<MakeStats> make_planned(Plan& plan, const Json& kind, const MakeOptions& options,
                               const fs::path& out) {
    auto data = data_writer(out);
    if (!data) {
        return fail(data.error());
    }
    std::vector<std::uint64_t> work;
    std::uint64_t total = 0;
    for (const Job& job : plan.jobs) {
        work.push_back(job.work());
        total += job.work();
    }
    Progress progress(options, total);
    const fs::path spool_dir = folder_of(out);
    const unsigned threads = options.threads != 0
                                 ? options.threads
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const auto run = [&](std::size_t i) {
        return run_job(plan.jobs[i], options, spool_dir, progress);
    };
    const auto take = [&](std::size_t i, Made& made) -> Status {
        const Job& job = plan.jobs[i];
        Json& entry = plan.entries[job.entry];
        entry["offset"] = data->size();
        entry["length"] = made.frames.size();
        if (job.way == Way::Chunks) {
            entry["ops"] = std::move(made.ops);
        }
        if (auto st = made.frames.for_each_piece(
                [&](const char* bytes, std::size_t n) { return data->append(bytes, n, out); }, out);
            !st) {
            return st;
        }
        if (job.way == Way::Whole && !options.frame_cache.empty() && !made.from_cache) {
            keep_frame(made.frames, cached_frame(job, options), plan.stats);
        }
        return {};
    };
    if (auto st = run_in_order(work, threads, run, take); !st) {
        return fail(st.error());
    }
    Json list = Json::array();
    for (Json& entry : plan.entries) {
        list.push_back(std::move(entry));
    }
    const Json index = {{"kind", kind}, {"entries", std::move(list)}};
    return finish(index, *data, out, plan.stats);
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
    Plan plan;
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
            std::optional<std::string> same_as;
            const Node* base = nullptr;
            const auto at = old_by_path.find(node.path);
            if (at != old_by_path.end() && at->second->sha256 == node.sha256) {
                same_as = node.path;
            } else if (auto by = old_by_digest.find(node.sha256); by != old_by_digest.end()) {
                same_as = by->second->path;
            } else if (at != old_by_path.end()) {
                base = at->second;
            }
            plan_file(plan, entry, node, new_tree / node.path, same_as, base, old_tree / node.path,
                      options);
        }
        plan.entries.push_back(std::move(entry));
        ++plan.stats.entries;
    }
    return make_planned(plan, "tree", options, out);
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
    Plan plan;
    Json entry = {{"type", "file"}, {"mode", new_node->mode}};
    if (options.keep_times) {
        entry["mtime"] = mtime_json(*new_node);
    }
    const bool same = old_node->sha256 == new_node->sha256;
    plan_file(plan, entry, *new_node, new_file,
              same ? std::optional<std::string>(std::string()) : std::nullopt,
              same ? nullptr : &*old_node, old_file, options);
    plan.entries.push_back(std::move(entry));
    plan.stats.entries = 1;
    return make_planned(plan, "file", options, out);
}

}  // namespace zel::delta_maker
