// Unpacking a ZIP from its local headers as its bytes arrive. Each entry's
// compressed bytes go through the decoders the reader uses, with the same
// size and CRC-32 checks, and are written by the same code as extraction
// (zip_write.h). Where the local header gives no sizes (general-purpose flag
// bit 3), the decoder finds the end of its own stream and the data
// descriptor that follows must describe exactly what was decoded.
//
// What only the central directory knows (modes, which entries are links,
// the whole archive's weight, overlapping entries) waits for finish(), which
// runs the reader's and extraction's own checks over the complete file and
// then requires its directory to list exactly the streamed entries, in the
// same order: with the same bytes, the same order and the same rules, the
// tree is the one extraction gives.
//
// Memory: one fixed front buffer, one copy buffer, the decoders' capped
// state, and a record of a few dozen bytes per entry.
#include "archive/zip_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/texts.h"
#include "archive/zip_decoders.h"
#include "archive/zip_extract.h"
#include "archive/zip_write.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "confined/confined_path.h"

namespace zel::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr std::size_t LOCAL_SIZE = 30;
// The largest local header (name and extra field of 64 KiB each) fits, and
// so does a whole chunk of the reader.
constexpr std::size_t FRONT_BUFFER = zip::READ_CHUNK;
// Links are few in a real archive; each is remembered until finish().
constexpr std::size_t MAX_LINKS = 65536;

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr std::uint16_t FLAG_MASKED_HEADER = 0x2000;

std::string not_streamable(std::string_view detail) {
    return fmt::format(texts::NOT_STREAMABLE, detail);
}

std::string disagrees(std::string_view detail) {
    return fmt::format(texts::STREAM_DISAGREES, detail);
}

bool supported_method(std::uint16_t method) {
    switch (method) {
        case zip::METHOD_STORED:
        case zip::METHOD_DEFLATE:
        case zip::METHOD_DEFLATE64:
        case zip::METHOD_BZIP2:
        case zip::METHOD_LZMA:
        case zip::METHOD_ZSTD_OLD:
        case zip::METHOD_ZSTD:
        case zip::METHOD_XZ:
            return true;
        default:
            return false;
    }
}

// The front of the archive: a fixed buffer over the source, which knows
// where in the archive its bytes lie.
class Front {
  public:
    explicit Front(ByteSource& source) : source_(source), buffer_(new std::uint8_t[FRONT_BUFFER]) {}

    std::uint64_t position() const { return start_ + pos_; }
    std::size_t available() const { return end_ - pos_; }
    const std::uint8_t* data() const { return buffer_.get() + pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // Gives back the last `n` bytes consumed; false when they are no longer
    // in the buffer (they were consumed before its last refill).
    bool unread(std::size_t n) {
        if (n > pos_) {
            return false;
        }
        pos_ -= n;
        return true;
    }

    // Makes `n` (at most FRONT_BUFFER) bytes available, reading as little as
    // that takes; false when the stream ends first, with what there was left
    // available. A refill may move the bytes: earlier data() pointers die.
    Result<bool> want(std::size_t n) {
        if (available() >= n) {
            return true;
        }
        if (ended_) {
            return false;
        }
        const std::size_t keep = available();
        std::memmove(buffer_.get(), buffer_.get() + pos_, keep);
        start_ += pos_;
        pos_ = 0;
        end_ = keep;
        while (end_ < n) {
            auto got = source_.read({buffer_.get() + end_, FRONT_BUFFER - end_});
            if (!got) {
                return fail(got.error());
            }
            if (*got == 0) {
                ended_ = true;
                return false;
            }
            end_ += *got;
        }
        return true;
    }

    // Reads the source to its end, keeping nothing.
    Status drain() {
        for (;;) {
            consume(available());
            auto more = want(1);
            if (!more) {
                return fail(more.error());
            }
            if (!*more) {
                return {};
            }
        }
    }

  private:
    ByteSource& source_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t start_ = 0;  // position in the archive of buffer_[0]
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// One entry's compressed bytes as a decoder pulls them from the front:
// bounded by the local header's size, or unbounded where the decoder finds
// its own end. Bounded bytes go in the chunks extraction reads (next_chunk),
// however they arrive: the decoder then sees exactly what it sees under
// extraction, where a decoder may depend on how its input is cut (liblzma
// does, at the end of a stream). Waiting
// for a whole chunk never waits beyond the entry's end; unbounded bytes go
// as they come, so that no entry waits for bytes after its own.
class FrontInput final : public zip::CompressedInput {
  public:
    FrontInput(Front& front, std::optional<std::uint64_t> size) : front_(front), left_(size) {}

    Result<std::span<const std::uint8_t>> next() override {
        auto n = left_ ? take(zip::next_chunk(*left_), true) : take(zip::READ_CHUNK, false);
        if (!n) {
            return fail(n.error());
        }
        return std::span<const std::uint8_t>(front_.data() - *n, *n);
    }

    Result<std::size_t> read_into(std::span<std::uint8_t> out) override {
        auto n = take(out.size(), false);
        if (!n) {
            return fail(n.error());
        }
        std::memcpy(out.data(), front_.data() - *n, *n);
        return *n;
    }

    std::uint64_t pulled() const { return pulled_; }
    // Bytes of a bounded entry not pulled yet.
    std::uint64_t left() const { return left_.value_or(0); }

  private:
    // Consumes up to `most` bytes from the front, all of them with `whole`
    // unless the data or the stream ends first; they lie just before data().
    Result<std::size_t> take(std::size_t most, bool whole) {
        if (left_ && *left_ == 0) {
            return std::size_t{0};
        }
        if (left_) {
            most = static_cast<std::size_t>(std::min<std::uint64_t>(most, *left_));
        }
        auto more = front_.want(whole ? most : 1);
        if (!more) {
            return fail(more.error());
        }
        std::size_t n = std::min(most, front_.available());
        if (left_) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *left_));
            *left_ -= n;
        }
        front_.consume(n);
        pulled_ += n;
        return n;
    }

    Front& front_;
    std::optional<std::uint64_t> left_;
    std::uint64_t pulled_ = 0;
};

// An entry's decoded data, checked as the reader checks it when its sizes
// are known; otherwise counted, and taken from the budget as it grows.
class StreamedData final : public zip::EntryReader {
  public:
    StreamedData(zip::Decoder& decoder, std::optional<std::uint64_t> size, std::uint32_t crc,
                 confined::SpaceBudget* growing)
        : decoder_(decoder), expected_size_(size), expected_crc_(crc), growing_(growing) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) {
            return std::size_t{0};
        }
        auto n = decoder_.read(out);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            if (expected_size_ && produced_ != *expected_size_) {
                return fail(zip::invalid_archive(texts::ENTRY_SHORTER));
            }
            if (expected_size_ && crc_ != expected_crc_) {
                return fail(std::string(texts::INVALID_CHECKSUM));
            }
            done_ = true;
            return std::size_t{0};
        }
        if (expected_size_ && *n > *expected_size_ - produced_) {
            return fail(zip::invalid_archive(texts::ENTRY_LONGER));
        }
        if (growing_ != nullptr) {
            const auto before = growing_->file(produced_);
            const auto after = growing_->file(produced_ + *n);
            if (auto taken = growing_->take({.bytes = after.bytes - before.bytes, .inodes = 0});
                !taken) {
                refusal_ = taken.error();
                return fail(taken.error());
            }
        }
        produced_ += *n;
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out.data(), *n));
        return *n;
    }

    bool done() const { return done_; }
    std::uint64_t produced() const { return produced_; }
    std::uint32_t crc() const { return crc_; }
    const std::optional<std::string>& refusal() const { return refusal_; }

  private:
    zip::Decoder& decoder_;
    std::optional<std::uint64_t> expected_size_;
    std::uint32_t expected_crc_;
    confined::SpaceBudget* growing_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
    std::optional<std::string> refusal_;
};

// The ZIP64 sizes of a local header's extra field, in the order of the
// fields that are saturated; false when they are missing.
bool apply_zip64_sizes(std::span<const std::uint8_t> extra, std::uint64_t& usize,
                       std::uint64_t& csize) {
    const bool need_usize = usize == 0xFFFFFFFF;
    const bool need_csize = csize == 0xFFFFFFFF;
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = zip::le16(extra.data() + at);
        const std::size_t len = zip::le16(extra.data() + at + 2);
        at += 4;
        if (len > extra.size() - at) {
            return false;
        }
        if (id == 0x0001) {
            if (len < 8 * (static_cast<std::size_t>(need_usize) + need_csize)) {
                return false;
            }
            const std::uint8_t* p = extra.data() + at;
            if (need_usize) {
                usize = zip::le64(p);
                p += 8;
            }
            if (need_csize) {
                csize = zip::le64(p);
            }
            return true;
        }
        at += len;
    }
    return false;
}

bool has_zip64_field(std::span<const std::uint8_t> extra) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::size_t len = zip::le16(extra.data() + at + 2);
        if (zip::le16(extra.data() + at) == 0x0001) {
            return true;
        }
        at += 4 + len;
    }
    return false;
}

}  // namespace

// What finish() checks against the central directory, for each entry in
// the order it was unpacked.
struct Streamed {
    std::uint64_t offset = 0;  // of the local header
    std::uint32_t header_size = 0;
    std::uint32_t header_crc = 0;  // CRC-32 of the local header as it arrived
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;
    bool replaced = false;  // a file of its name was there already
};

struct ZipStream::State {
    int destination_fd = -1;
    fs::path destination;
    confined::SpaceBudget* budget = nullptr;
    std::vector<Streamed> entries;
    enum class Phase { Fresh, Unpacked, Failed, Finished } phase = Phase::Fresh;

    Status unpack(ByteSource& source);
    Status unpack_entry(Front& front, std::uint8_t* buffer, zip_write::ParentCache& parent);
    Status finish(int archive_fd, const confined::SpaceBudget& budget_at_start, FileHasher* hasher);
};

ZipStream::ZipStream(int destination_fd, fs::path destination, confined::SpaceBudget& budget)
    : state_(std::make_unique<State>()) {
    state_->destination_fd = destination_fd;
    state_->destination = std::move(destination);
    state_->budget = &budget;
}
ZipStream::~ZipStream() = default;
ZipStream::ZipStream(ZipStream&&) noexcept = default;
ZipStream& ZipStream::operator=(ZipStream&&) noexcept = default;

Status ZipStream::unpack(ByteSource& source) {
    if (state_->phase != State::Phase::Fresh) {
        return fail(not_streamable(texts::STREAM_NOT_UNPACKED));
    }
    state_->phase = State::Phase::Failed;
    if (auto st = state_->unpack(source); !st) {
        return st;
    }
    state_->phase = State::Phase::Unpacked;
    return {};
}

Status ZipStream::finish(int archive_fd, const confined::SpaceBudget& budget_at_start,
                         FileHasher* hasher) {
    if (state_->phase != State::Phase::Unpacked) {
        return fail(not_streamable(texts::STREAM_NOT_UNPACKED));
    }
    state_->phase = State::Phase::Failed;
    if (auto st = state_->finish(archive_fd, budget_at_start, hasher); !st) {
        return st;
    }
    state_->phase = State::Phase::Finished;
    return {};
}

Status ZipStream::State::unpack(ByteSource& source) {
    Front front(source);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[zip_write::COPY_BUFFER]);
    zip_write::ParentCache parent;
    for (;;) {
        auto more = front.want(4);
        if (!more) {
            return fail(more.error());
        }
        if (!*more) {
            return fail(not_streamable(texts::STREAM_ENDS_EARLY));
        }
        const std::uint32_t signature = zip::le32(front.data());
        if (signature == LOCAL_SIGNATURE) {
            if (auto st = unpack_entry(front, buffer.get(), parent); !st) {
                return st;
            }
            continue;
        }
        if (front.position() == 0 && signature != EOCD_SIGNATURE) {
            return fail(not_streamable(texts::STREAM_PREFIX));
        }
        if (signature == CENTRAL_SIGNATURE || signature == EOCD_SIGNATURE ||
            signature == ZIP64_EOCD_SIGNATURE) {
            return front.drain();
        }
        return fail(not_streamable(fmt::format(texts::STREAM_UNEXPECTED, front.position())));
    }
}

Status ZipStream::State::unpack_entry(Front& front, std::uint8_t* buffer,
                                      zip_write::ParentCache& parent) {
    auto header_there = front.want(LOCAL_SIZE);
    if (!header_there) {
        return fail(header_there.error());
    }
    if (!*header_there) {
        return fail(not_streamable(texts::STREAM_CUT_IN_HEADER));
    }
    const std::size_t name_len = zip::le16(front.data() + 26);
    const std::size_t extra_len = zip::le16(front.data() + 28);
    const std::size_t header_size = LOCAL_SIZE + name_len + extra_len;
    header_there = front.want(header_size);
    if (!header_there) {
        return fail(header_there.error());
    }
    if (!*header_there) {
        return fail(not_streamable(texts::STREAM_CUT_IN_HEADER));
    }
    const std::uint8_t* h = front.data();
    zip::Entry entry;
    entry.flags = zip::le16(h + 6);
    entry.method = zip::le16(h + 8);
    entry.crc32 = zip::le32(h + 14);
    entry.compressed_size = zip::le32(h + 18);
    entry.uncompressed_size = zip::le32(h + 22);
    entry.name.assign(reinterpret_cast<const char*>(h + LOCAL_SIZE), name_len);
    entry.local_header_offset = front.position();
    const std::span<const std::uint8_t> extra(h + LOCAL_SIZE + name_len, extra_len);
    Streamed record{
        .offset = front.position(),
        .header_size = static_cast<std::uint32_t>(header_size),
        .header_crc = static_cast<std::uint32_t>(crc32_z(0, h, header_size)),
        .method = entry.method,
    };
    const std::string shown = lossy_utf8(entry.name);
    const bool descriptor = (entry.flags & FLAG_DESCRIPTOR) != 0;
    const bool wide_descriptor = descriptor && has_zip64_field(extra);
    if ((entry.flags & (FLAG_ENCRYPTED | FLAG_MASKED_HEADER)) != 0) {
        return fail(not_streamable(fmt::format(texts::STREAM_ENCRYPTED, shown)));
    }
    if (!supported_method(entry.method)) {
        return fail(not_streamable(fmt::format(texts::STREAM_METHOD, shown, entry.method)));
    }
    if (descriptor && entry.method == zip::METHOD_STORED) {
        return fail(not_streamable(fmt::format(texts::STREAM_STORED_DESCRIPTOR, shown)));
    }
    // LZMA with an unknown size decodes in another mode than extraction's,
    // with the size known: the two may disagree on where a stream ends.
    if (descriptor && entry.method == zip::METHOD_LZMA) {
        return fail(not_streamable(fmt::format(texts::STREAM_LZMA_DESCRIPTOR, shown)));
    }
    if (!descriptor &&
        (entry.compressed_size == 0xFFFFFFFF || entry.uncompressed_size == 0xFFFFFFFF) &&
        !apply_zip64_sizes(extra, entry.uncompressed_size, entry.compressed_size)) {
        return fail(not_streamable(fmt::format(texts::STREAM_NO_ZIP64, shown)));
    }
    front.consume(header_size);

    // As extraction does: the entry's decoder, its path, its load, its write.
    auto input = std::make_unique<FrontInput>(
        front, descriptor ? std::nullopt : std::optional(entry.compressed_size));
    FrontInput& pulled = *input;
    auto decoder = zip::open_decoder(entry, std::move(input), !descriptor);
    if (!decoder) {
        return fail(fmt::format(texts::ZIP_ENTRY_ERROR, decoder.error()));
    }
    const fs::path relative = zip_write::entry_relative_path(entry.name);
    confined::SpaceBudget& space = *budget;
    if (entry.is_directory()) {
        if (auto taken = space.take(space.directory()); !taken) {
            return taken;
        }
        auto made = confined::open_directory_below(destination_fd, destination, relative, true);
        if (!made) {
            return fail(fmt::format(texts::CANNOT_CREATE_DIR, os_error(made.error().err)));
        }
    } else if (auto taken = space.take(space.file(descriptor ? 0 : entry.uncompressed_size));
               !taken) {
        return taken;
    }

    StreamedData data(**decoder, descriptor ? std::nullopt : std::optional(entry.uncompressed_size),
                      entry.crc32, descriptor && !entry.is_directory() ? &space : nullptr);
    if (entry.is_directory()) {
        // Extraction never reads a folder's data, and its bytes are skipped
        // below; but where only the end of its stream tells where it ends,
        // that stream must hold nothing.
        if (descriptor) {
            auto n = data.read({buffer, zip_write::COPY_BUFFER});
            if (!n) {
                return fail(fmt::format(texts::CANNOT_EXTRACT_FILE, n.error()));
            }
            if (*n != 0) {
                return fail(not_streamable(fmt::format(texts::STREAM_FOLDER_DATA, shown)));
            }
        }
    } else {
        bool replaced = false;
        if (auto st = zip_write::write_file(entry, data, destination_fd, destination, relative,
                                            parent, buffer, nullptr, &replaced);
            !st) {
            if (data.refusal()) {
                return fail(*data.refusal());
            }
            return st;
        }
        record.replaced = replaced;
    }

    if (!descriptor) {
        // What the decoder left of its bounded bytes lies before the next header.
        for (std::uint64_t left = pulled.left(); left > 0;) {
            auto more = front.want(1);
            if (!more) {
                return fail(more.error());
            }
            if (!*more) {
                return fail(not_streamable(fmt::format(texts::STREAM_CUT_IN_ENTRY, shown)));
            }
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, front.available()));
            front.consume(n);
            left -= n;
        }
        record.compressed_size = entry.compressed_size;
        record.uncompressed_size = entry.uncompressed_size;
        record.crc32 = entry.crc32;
        entries.push_back(record);
        return {};
    }

    // The stream ended; the bytes it read beyond its end are the descriptor.
    const std::size_t beyond = (*decoder)->unconsumed();
    if (beyond > pulled.pulled() || !front.unread(beyond)) {
        return fail(not_streamable(fmt::format(texts::STREAM_BAD_DESCRIPTOR, shown)));
    }
    const std::uint64_t compressed = pulled.pulled() - beyond;
    if (auto there = front.want(24); !there) {
        return fail(there.error());
    }
    // With or without its signature, with 4- or 8-byte sizes: the form that
    // describes what was decoded, the ZIP64 form first where the local
    // header announced one.
    std::optional<std::size_t> length;
    for (const bool wide : {wide_descriptor, !wide_descriptor}) {
        for (const bool signed_form : {true, false}) {
            const std::size_t len = (signed_form ? 4 : 0) + 4 + (wide ? 16 : 8);
            if (length || len > front.available()) {
                continue;
            }
            const std::uint8_t* p = front.data();
            if (signed_form) {
                if (zip::le32(p) != DESCRIPTOR_SIGNATURE) {
                    continue;
                }
                p += 4;
            }
            const std::uint64_t csize = wide ? zip::le64(p + 4) : zip::le32(p + 4);
            const std::uint64_t usize = wide ? zip::le64(p + 12) : zip::le32(p + 8);
            if (zip::le32(p) == data.crc() && csize == compressed && usize == data.produced()) {
                length = len;
            }
        }
    }
    if (!length) {
        return fail(not_streamable(fmt::format(texts::STREAM_BAD_DESCRIPTOR, shown)));
    }
    front.consume(*length);
    record.compressed_size = compressed;
    record.uncompressed_size = data.produced();
    record.crc32 = data.crc();
    entries.push_back(record);
    return {};
}

Status ZipStream::State::finish(int archive_fd, const confined::SpaceBudget& budget_at_start,
                                FileHasher* hasher) {
    // Everything the complete archive is refused for before unpacking.
    auto archive = zip::Archive::open(archive_fd);
    if (!archive) {
        return fail(fmt::format(texts::CANNOT_READ_ZIP, archive.error()));
    }
    if (auto st = weigh_zip(*archive, budget_at_start); !st) {
        return st;
    }
    if (auto st = zip_write::check_links(*archive); !st) {
        return st;
    }

    // One record per streamed entry, in the same order, describing the
    // bytes that were unpacked.
    if (archive->entry_count() != entries.size()) {
        return fail(
            disagrees(fmt::format(texts::STREAM_COUNT, archive->entry_count(), entries.size())));
    }
    std::map<std::string, std::size_t> links;  // path -> record index
    // A name written over (as the file system compares names, which may
    // ignore case), and a file left without owner write permission.
    std::optional<std::string> replaced;
    std::optional<std::string> read_only;
    std::vector<std::uint8_t> header;
    std::size_t index = 0;
    for (auto cursor = archive->entries(); !cursor.done(); ++index) {
        auto entry = cursor.next();
        if (!entry) {
            return fail(fmt::format(texts::CANNOT_READ_ZIP, entry.error()));
        }
        const Streamed& s = entries[index];
        const auto differs = [&](std::string_view what) {
            return fail(
                disagrees(fmt::format(texts::STREAM_RECORD, index, lossy_utf8(entry->name), what)));
        };
        if (entry->local_header_offset != s.offset) {
            return differs("offset");
        }
        if ((entry->flags & FLAG_ENCRYPTED) != 0 || entry->method != s.method) {
            return differs("method");
        }
        if (entry->compressed_size != s.compressed_size ||
            entry->uncompressed_size != s.uncompressed_size) {
            return differs("size");
        }
        if (entry->crc32 != s.crc32) {
            return differs("CRC-32");
        }
        // The local header in the file is the one that arrived, and it
        // carries the directory's name.
        header.resize(s.header_size);
        if (auto st = zip::pread_exact(archive_fd, header.data(), header.size(), s.offset); !st) {
            return fail(fmt::format(texts::CANNOT_READ_ZIP, st.error()));
        }
        if (crc32_z(0, header.data(), header.size()) != s.header_crc) {
            return differs("local header");
        }
        const std::size_t name_len = zip::le16(header.data() + 26);
        if (name_len != entry->name.size() ||
            std::memcmp(header.data() + LOCAL_SIZE, entry->name.data(), name_len) != 0) {
            return differs("name");
        }
        const fs::path relative = zip_write::entry_relative_path(entry->name);
        if (entry->is_symlink()) {
            if (links.size() >= MAX_LINKS) {
                return fail(disagrees(fmt::format(texts::STREAM_TOO_MANY_LINKS, MAX_LINKS)));
            }
            if (!links.emplace(relative.native(), index).second) {
                return fail(disagrees(
                    fmt::format(texts::STREAM_LINK_SHARED, lossy_utf8(relative.native()))));
            }
        }
        if (s.replaced && !replaced) {
            replaced = lossy_utf8(entry->name);
        }
        const auto mode = entry->mode();
        if (!entry->is_directory() && !entry->is_symlink() && mode && (*mode & 0200) == 0 &&
            !read_only) {
            read_only = lossy_utf8(entry->name);
        }
    }

    // Extraction makes a link at its turn, and any later entry at its path
    // or below it fails there; streamed, it was a file until now. Only an
    // archive in which no other entry meets a link's path is the same tree.
    if (!links.empty()) {
        index = 0;
        for (auto cursor = archive->entries(); !cursor.done(); ++index) {
            auto entry = cursor.next();
            if (!entry) {
                return fail(fmt::format(texts::CANNOT_READ_ZIP, entry.error()));
            }
            fs::path prefix;
            for (const fs::path& step : zip_write::entry_relative_path(entry->name)) {
                prefix /= step;
                const auto link = links.find(prefix.native());
                if (link != links.end() && link->second != index) {
                    return fail(disagrees(
                        fmt::format(texts::STREAM_LINK_SHARED, lossy_utf8(prefix.native()))));
                }
            }
        }
    }

    // Where a name repeats, extraction opens the file again for writing: an
    // earlier copy left read-only, or a link of a name the file system takes
    // for the same, stops it there, while streamed they were plain files.
    // Names that a file system compares without case make an exact check of
    // that a guess; such archives are rare enough to be left to extraction.
    if (replaced && (read_only || !links.empty())) {
        return fail(disagrees(fmt::format(texts::STREAM_REPEAT, *replaced)));
    }

    // Modes and links as the directory records them, and the files to the
    // hasher, entry by entry as extraction goes.
    fs::path parent_relative;
    UniqueFd parent;
    for (auto cursor = archive->entries(); !cursor.done();) {
        auto entry = cursor.next();
        if (!entry) {
            return fail(fmt::format(texts::CANNOT_READ_ZIP, entry.error()));
        }
        if (entry->is_directory()) {
            continue;
        }
        const fs::path relative = zip_write::entry_relative_path(entry->name);
        if (!parent.valid() || parent_relative != relative.parent_path()) {
            auto opened = confined::open_directory_below(destination_fd, destination,
                                                         relative.parent_path(), false);
            if (!opened) {
                return fail(
                    fmt::format(texts::CANNOT_CREATE_PARENT_DIR, os_error(opened.error().err)));
            }
            parent = std::move(*opened);
            parent_relative = relative.parent_path();
        }
        const std::string name = relative.filename().native();
        if (entry->is_symlink()) {
            auto target = zip_write::read_link_target(*archive, *entry);
            if (!target) {
                return fail(target.error());
            }
            if (!zip_write::link_stays_inside(relative, *target)) {
                return fail(zip::invalid_archive(
                    fmt::format(texts::LINK_OUTSIDE, lossy_utf8(entry->name))));
            }
            if (::unlinkat(parent.get(), name.c_str(), 0) != 0 ||
                ::symlinkat(target->c_str(), parent.get(), name.c_str()) != 0) {
                return fail(disagrees(fmt::format(texts::STREAM_CANNOT_LINK,
                                                  lossy_utf8(entry->name), os_error(errno))));
            }
            continue;
        }
        const auto mode = entry->mode();
        struct stat st {};
        if (mode && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            // Permission bits only, as extraction gives them; failure ignored.
            ::fchmodat(parent.get(), name.c_str(), static_cast<mode_t>(*mode & 0777), 0);
        }
        if (hasher != nullptr) {
            UniqueFd written(::openat(parent.get(), name.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (written.valid()) {
                hasher->add(std::move(written), relative.native());
            }
        }
    }
    return {};
}

}  // namespace zel::archive
