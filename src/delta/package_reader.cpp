// Reading delta packages (format in delta.h): a package is downloaded data,
// so every number, path and size of its index is checked here, before the
// applier uses any of it.
#include "delta/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "delta/delta.h"
#include "delta/texts.h"

namespace zel::delta {

// Wraps a bare detail from the entry readers into the one message that names the package, so each
// failure is wrapped exactly once, in read_package or read_index.
std::string invalid(const fs::path& delta, std::string_view detail) {
    return fmt::format(texts::INVALID_PACKAGE, display_path(delta), detail);
}

// The directory part of a tree path: "a/b/c" gives "a/b", and a top-level "a" gives the empty
// string, which Layout takes as the tree's root and so needs no listed directory.
std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The last step of a tree path: "a/b/c" gives "c", and a path without a slash is returned whole.
std::string name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

using json::Json;

// Anything not "dir" or "file" maps to Link, so callers must have rejected unknown types first, as
// read_type_and_path does.
Kind kind_of(std::string_view type) {
    return type == "dir" ? Kind::Dir : type == "file" ? Kind::File : Kind::Link;
}

// A path in the tree: named steps joined by "/", nothing else, so that it
// can never leave the directory it is taken below.
bool is_tree_path(std::string_view path) {
    // The NUL test matters because the path later reaches C calls, where a NUL would cut it short
    // and name a different file.
    if (path.empty() || path.size() > MAX_PATH_BYTES || path.find('\0') != std::string_view::npos) {
        return false;
    }
    // Splits at each slash and checks every step, so "/a" (empty first step), "a//b", "a/" and
    // "a/../b" all fail, and a path can only name something below the directory it is taken under.
    for (std::string_view rest = path;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        if (step.empty() || step == "." || step == ".." || step.size() > MAX_NAME_BYTES) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest = rest.substr(slash + 1);
    }
}

// Reads the key from the raw value rather than the record; an absent "mtime" yields an empty
// optional, which leaves the entry's time to whatever the applier does without one.
Result<std::optional<timespec>> read_mtime(const Json& value) {
    const Json* mtime = nullptr;
    if (auto it = value.find("mtime"); it != value.end()) {
        mtime = &*it;
    }
    if (mtime == nullptr) {
        return std::optional<timespec>();
    }
    // Seconds may be negative (any integer), nanoseconds must be unsigned; anything else,
    // including a third element, is refused.
    if (!mtime->is_array() || mtime->size() != 2 || !(*mtime)[0].is_number_integer() ||
        !(*mtime)[1].is_number_unsigned()) {
        return fail(std::string(texts::BAD_MTIME));
    }
    // A seconds value stored as unsigned may exceed the signed range, for example 2^63, and would
    // not convert to int64_t; such values are refused before the conversion.
    if ((*mtime)[0].is_number_unsigned() &&
        (*mtime)[0].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail(std::string(texts::BAD_MTIME));
    }
    const auto sec = (*mtime)[0].get<std::int64_t>();
    const auto nsec = (*mtime)[1].get<std::uint64_t>();
    // Nanoseconds must be below one full second, so 1'000'000'000 itself is refused.
    if (nsec >= 1'000'000'000) {
        return fail(std::string(texts::BAD_MTIME));
    }
    return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
}

// The steps of a "chunks" entry: [0, at, size] copies from the old file,
// [1, size, length] decodes the next frame.
Result<std::vector<ChunkOp>> read_chunk_ops(const json::Record& record, const Entry& e) {
    // The step count is bounded by the same limit as entries, before anything is reserved, so a
    // hostile list cannot force a large allocation.
    auto list = record.required_array("ops");
    if (!list) {
        return fail(list.error());
    }
    if ((*list)->size() > MAX_ENTRIES) {
        return fail(fmt::format(texts::OPS_TOO_LONG, e.path));
    }
    std::vector<ChunkOp> ops;
    ops.reserve((*list)->size());
    for (const Json& op : **list) {
        // Each step is three unsigned integers with a tag of 0 or 1 and a nonzero last element; a
        // decode step also needs a nonzero size, so no step ever produces zero bytes.
        if (!op.is_array() || op.size() != 3 ||
            !std::all_of(op.begin(), op.end(),
                         [](const Json& v) { return v.is_number_unsigned(); }) ||
            op[0].get<std::uint64_t>() > 1 || op[2].get<std::uint64_t>() == 0 ||
            (op[0].get<std::uint64_t>() == 1 && op[1].get<std::uint64_t>() == 0)) {
            return fail(fmt::format(texts::OPS_INVALID_STEP, e.path));
        }
        if (op[0].get<std::uint64_t>() == 0) {
            // The copied range must be expressible: at = 2^64 − 10 with size 20 would wrap, so it
            // is refused here; whether the range lies inside the old file is not known at this
            // point.
            if (op[1].get<std::uint64_t>() > UINT64_MAX - op[2].get<std::uint64_t>()) {
                return fail(fmt::format(texts::OPS_INVALID_STEP, e.path));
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

// "type", and "path" for an entry of a tree.
Status read_type_and_path(const json::Record& record, bool tree, Entry& e) {
    auto type = record.required_string("type");
    if (!type) {
        return fail(type.error());
    }
    if (*type != "dir" && *type != "file" && *type != "link") {
        return fail(fmt::format(texts::UNKNOWN_TYPE, lossy_utf8(*type)));
    }
    e.kind = kind_of(*type);
    // Only a tree's entries carry a path; a file component's single entry is the component itself
    // and must be a file.
    if (tree) {
        auto path = record.required_string("path");
        if (!path) {
            return fail(path.error());
        }
        if (!is_tree_path(*path)) {
            return fail(fmt::format(texts::PATH_LEAVES, lossy_utf8(*path)));
        }
        e.path = std::move(*path);
    } else if (e.kind != Kind::File) {
        return fail(std::string(texts::FILE_ENTRY_NOT_A_FILE));
    }
    return {};
}

Status read_link_target(const json::Record& record, Entry& e) {
    auto target = record.required_string("target");
    if (!target) {
        return fail(target.error());
    }
    // A target is only checked for being nonempty, bounded and free of NUL here; unlike "path" and
    // "from", it is not required to be a tree path.
    if (target->empty() || target->size() > MAX_LINK_TARGET ||
        target->find('\0') != std::string::npos) {
        return fail(fmt::format(texts::BAD_LINK_TARGET, e.path));
    }
    e.target = std::move(*target);
    return {};
}

Status read_mode(const json::Record& record, Entry& e) {
    auto mode = record.required_u64("mode");
    if (!mode) {
        return fail(mode.error());
    }
    // Only the permission bits are accepted, so a delta can never ask for set-user-ID,
    // set-group-ID or sticky bits, which lie above 0777.
    if (*mode > 0777) {
        return fail(fmt::format(texts::MODE_OUT_OF_RANGE, e.path));
    }
    e.mode = static_cast<unsigned>(*mode);
    return {};
}

Result<Source> source_of(std::string_view source) {
    if (source == "old") {
        return Source::Old;
    }
    if (source == "patch") {
        return Source::Patch;
    }
    if (source == "data") {
        return Source::Data;
    }
    if (source == "chunks") {
        return Source::Chunks;
    }
    return fail(fmt::format(texts::UNKNOWN_SOURCE, lossy_utf8(source)));
}

// "size", "sha256" and "source" of a file.
Status read_content(const json::Record& record, Entry& e) {
    // All three keys are looked up before any failure is reported; the first one missing, in the
    // order size, digest, source, is the one named.
    auto size = record.required_u64("size");
    auto sha = record.required_string("sha256");
    auto source = record.required_string("source");
    if (!size || !sha || !source) {
        return fail(!size ? size.error() : !sha ? sha.error() : source.error());
    }
    if (!is_sha256_hex(*sha)) {
        return fail(fmt::format(texts::SHA256_NOT_A_DIGEST, e.path));
    }
    e.size = *size;
    e.sha256 = std::move(*sha);
    // The source decides which further keys read_file requires, so it is resolved last and stored
    // in the entry.
    auto kind = source_of(*source);
    if (!kind) {
        return fail(kind.error());
    }
    e.source = *kind;
    return {};
}

// "from" of a file built from an old one: a path in a tree, none in a file
// component (the installed file itself).
Status read_from(const json::Record& record, bool tree, Entry& e) {
    // The key is read as optional and its presence is then judged by the package kind: required
    // and a tree path in a tree, forbidden in a file component, where the installed file is the
    // base.
    auto from = record.optional_string("from");
    if (!from) {
        return fail(from.error());
    }
    if (tree) {
        if (!*from || !is_tree_path(**from)) {
            return fail(fmt::format(texts::FROM_LEAVES, e.path));
        }
        e.from = std::move(**from);
    } else if (*from) {
        return fail(std::string(texts::FILE_ENTRY_HAS_FROM));
    }
    return {};
}

// "from_sha256" of a patched file, whose size the patch bound limits.
Status read_patch_base(const json::Record& record, Entry& e) {
    auto from_sha = record.required_string("from_sha256");
    if (!from_sha) {
        return fail(from_sha.error());
    }
    if (!is_sha256_hex(*from_sha)) {
        return fail(fmt::format(texts::FROM_SHA256_NOT_A_DIGEST, e.path));
    }
    // Only the new size is known here; it must lie within the patch bound so that applying a patch
    // never rebuilds more than MAX_PATCHED_FILE bytes.
    if (e.size > MAX_PATCHED_FILE) {
        return fail(fmt::format(texts::PATCHED_TOO_LARGE, e.path));
    }
    e.from_sha256 = std::move(*from_sha);
    return {};
}

// "offset" and "length" of a file's frames in the data area.
Status read_frames(const json::Record& record, Entry& e) {
    // Both values are taken as given; Layout checks them against the data area and the frames
    // before them.
    auto offset = record.required_u64("offset");
    auto length = record.required_u64("length");
    if (!offset || !length) {
        return fail(!offset ? offset.error() : length.error());
    }
    e.offset = *offset;
    e.length = *length;
    return {};
}

// The steps of a "chunks" entry must add up to the file and to its frames
// exactly.
Status check_chunk_sums(const Entry& e) {
    // Adds the steps with an overflow check on each sum; for ops [0, 0, 100] and [1, 50, 20] the
    // sizes add to 150 and the lengths to 20, so the entry must say size 150 and length 20.
    std::uint64_t size = 0;
    std::uint64_t length = 0;
    for (const ChunkOp& op : e.ops) {
        if (op.size > UINT64_MAX - size || op.length > UINT64_MAX - length) {
            return fail(fmt::format(texts::OPS_OUT_OF_RANGE, e.path));
        }
        size += op.size;
        length += op.length;
    }
    if (size != e.size || length != e.length) {
        return fail(fmt::format(texts::OPS_SIZE_MISMATCH, e.path));
    }
    return {};
}

// Everything a file entry holds beyond its type, path, time and mode.
Status read_file(const json::Record& record, bool tree, Entry& e) {
    // Content comes first because the source decides the rest: "data" has no base file, only
    // "patch" has a base digest, only "chunks" has steps, and "old" has no frames.
    if (auto st = read_content(record, e); !st) {
        return st;
    }
    if (e.source != Source::Data) {
        if (auto st = read_from(record, tree, e); !st) {
            return st;
        }
    }
    if (e.source == Source::Patch) {
        if (auto st = read_patch_base(record, e); !st) {
            return st;
        }
    }
    if (e.source == Source::Chunks) {
        auto ops = read_chunk_ops(record, e);
        if (!ops) {
            return fail(ops.error());
        }
        e.ops = std::move(*ops);
    }
    if (e.source != Source::Old) {
        if (auto st = read_frames(record, e); !st) {
            return st;
        }
    }
    // The sums are checked last because they need the entry's "length", read just before.
    return e.source == Source::Chunks ? check_chunk_sums(e) : Status{};
}

// Type and path come first so that later messages can name the entry's path; "mtime" is read for
// every kind, links included.
Result<Entry> read_entry(const json::Document& doc, const Json& value, bool tree) {
    auto record = json::Record::of(doc, value, "entry");
    if (!record) {
        return fail(record.error());
    }
    Entry e;
    if (auto st = read_type_and_path(*record, tree, e); !st) {
        return fail(st.error());
    }
    auto mtime = read_mtime(value);
    if (!mtime) {
        return fail(mtime.error());
    }
    e.mtime = *mtime;
    // A link returns before the mode is read, so links carry no mode and nothing about content.
    if (e.kind == Kind::Link) {
        if (auto st = read_link_target(*record, e); !st) {
            return fail(st.error());
        }
        return e;
    }
    if (auto st = read_mode(*record, e); !st) {
        return fail(st.error());
    }
    if (e.kind == Kind::File) {
        if (auto st = read_file(*record, tree, e); !st) {
            return fail(st.error());
        }
    }
    return e;
}

// Where the entries read so far stand: each path once, a directory before
// what it holds, and frames one after another.
class Layout {
  public:
    // Checks entries one at a time in index order against those admitted before them;
    // `next_offset_` never exceeds `data_size_`, so the subtraction in admit cannot wrap.
    Layout(bool tree, std::uint64_t data_size) : tree_(tree), data_size_(data_size) {}

    Status admit(const Entry& e) {
        if (tree_) {
            if (!paths_.insert(e.path).second) {
                return fail(fmt::format(texts::LISTED_TWICE, e.path));
            }
            const std::string parent = parent_of(e.path);
            // The parent must be an entry admitted earlier as a directory; a parent listed as a
            // file or link, or listed later, fails the same way.
            if (!parent.empty() && !dirs_.contains(parent)) {
                return fail(fmt::format(texts::BEFORE_ITS_DIRECTORY, e.path));
            }
            if (e.kind == Kind::Dir) {
                dirs_.insert(e.path);
            }
        }
        if (e.kind == Kind::File && e.source != Source::Old) {
            // Frames follow one another, so no frame is decoded twice.
            if (e.offset != next_offset_ || e.length > data_size_ - next_offset_) {
                return fail(fmt::format(texts::DATA_OUT_OF_PLACE, e.path));
            }
            next_offset_ += e.length;
        }
        return {};
    }

    // Whether the frames fill the data area exactly.
    bool complete() const { return next_offset_ == data_size_; }

  private:
    bool tree_;
    std::uint64_t data_size_;
    std::set<std::string, std::less<>> paths_;
    std::set<std::string, std::less<>> dirs_;
    std::uint64_t next_offset_ = 0;
};

// The index's text, after the header that gives its size.
Result<std::string> read_index(int fd, const fs::path& delta, std::uint64_t file_size) {
    // The header is the 8-byte magic followed by the index length; a file too short to hold both
    // is not a package.
    std::array<std::uint8_t, HEADER_BYTES> header{};
    auto got = pread_full(fd, header.data(), header.size(), 0);
    if (!got) {
        return fail(invalid(delta, got.error()));
    }
    if (*got != header.size() || std::memcmp(header.data(), MAGIC.data(), MAGIC.size()) != 0) {
        return fail(invalid(delta, texts::NOT_A_PACKAGE));
    }
    std::uint64_t index_size = 0;
    // Assembles the index length from bytes 8 to 15, least significant first.
    for (int i = 0; i < 8; ++i) {
        index_size |= static_cast<std::uint64_t>(header[8 + i]) << (8 * i);
    }
    // Both bounds are checked before the text is allocated, so a claimed length can neither exceed
    // the index limit nor reach past the end of the file.
    if (index_size > MAX_INDEX_BYTES || index_size > file_size - HEADER_BYTES) {
        return fail(invalid(delta, texts::INDEX_SIZE_OUT_OF_RANGE));
    }
    std::string text(index_size, '\0');
    got = pread_full(fd, text.data(), text.size(), HEADER_BYTES);
    if (!got || *got != index_size) {
        return fail(invalid(delta, got ? texts::TRUNCATED : got.error()));
    }
    return text;
}

Result<Package> read_package(int fd, const fs::path& delta) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(invalid(delta, os_error(errno)));
    }
    // The size from fstat sets every later bound: where the index may end and how large the data
    // area is.
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    auto index = read_index(fd, delta, file_size);
    if (!index) {
        return fail(index.error());
    }
    const std::uint64_t index_size = index->size();
    // The top object, "entries", an entry, and its "mtime" or "ops" nest four
    // deep; a step of "ops" is the fifth.
    constexpr json::Limits index_limits{5, 3 + MAX_ENTRIES * MAX_VALUES_PER_ENTRY};
    auto doc = json::parse(*index, index_limits);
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
        return fail(invalid(delta, texts::UNKNOWN_KIND));
    }
    Package package;
    package.tree = *kind == "tree";
    package.data_start = HEADER_BYTES + index_size;
    // Cannot wrap, since read_index already kept the index within the file's size.
    const std::uint64_t data_size = file_size - package.data_start;
    // A file delta describes one file, so it must list exactly one entry.
    if ((*entries)->size() > MAX_ENTRIES || (!package.tree && (*entries)->size() != 1)) {
        return fail(invalid(delta, texts::WRONG_NUMBER_OF_ENTRIES));
    }
    Layout layout(package.tree, data_size);
    // Each entry is fully checked and then admitted before the next is read, so an error names the
    // first entry that breaks a rule.
    for (const Json& value : **entries) {
        auto entry = read_entry(*doc, value, package.tree);
        if (!entry) {
            return fail(invalid(delta, entry.error()));
        }
        if (auto st = layout.admit(*entry); !st) {
            return fail(invalid(delta, st.error()));
        }
        package.entries.push_back(std::move(*entry));
    }
    // The frames must cover the data area exactly: bytes after the last frame, or a gap, make the
    // package invalid.
    if (!layout.complete()) {
        return fail(invalid(delta, texts::DATA_AREA_MISMATCH));
    }
    return package;
}

}  // namespace

// The open descriptor is returned with the package, so the data area can be read from the very
// file whose index was checked rather than by opening the path again.
Result<std::pair<UniqueFd, Package>> open_package(const fs::path& delta) {
    UniqueFd fd(open_retrying(AT_FDCWD, delta.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(fmt::format(texts::CANNOT_OPEN, display_path(delta), os_error(errno)));
    }
    auto package = read_package(fd.get(), delta);
    if (!package) {
        return fail(package.error());
    }
    return std::pair{std::move(fd), std::move(*package)};
}

}  // namespace zel::delta
