// ZIP archive structure. Every offset, size and count read from the archive
// is checked against the file's size and against the enclosing structure
// before it is used; the arithmetic never overflows. The decoders
// (zip_decoders.cpp) pull compressed bytes from a fixed buffer over the
// entry's data region and can never read past it; their output is checked
// here against the entry's size and CRC-32.
#include "archive/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "archive/texts.h"
#include "archive/zip_decoders.h"
#include "common/os_error.h"
#include "platform/platform.h"

namespace zel::archive::zip {

namespace {

constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_EOCD_SIZE = 56;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t MAX_COMMENT = 0xFFFF;

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

// Wraps a decoder with the entry's size and CRC-32 checks. Decoded data
// beyond the recorded size is refused before it reaches the caller, so an
// entry can never write more than its central-directory record announced.
class CheckedReader final : public EntryReader {
  public:
    CheckedReader(std::unique_ptr<Decoder> decoder, std::uint64_t size, std::uint32_t crc)
        : decoder_(std::move(decoder)), expected_size_(size), expected_crc_(crc) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) {
            return std::size_t{0};
        }
        auto n = decoder_->read(out);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            if (produced_ != expected_size_) {
                return fail(invalid_archive(texts::ENTRY_SHORTER));
            }
            if (crc_ != expected_crc_) {
                return fail(std::string(texts::INVALID_CHECKSUM));
            }
            done_ = true;
            return std::size_t{0};
        }
        if (*n > expected_size_ - produced_) {
            return fail(invalid_archive(texts::ENTRY_LONGER));
        }
        produced_ += *n;
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out.data(), *n));
        return *n;
    }

  private:
    std::unique_ptr<Decoder> decoder_;
    std::uint64_t expected_size_;
    std::uint32_t expected_crc_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
};

}  // namespace

Archive::Cursor::Cursor(int fd, std::uint64_t offset, std::uint64_t end, std::uint64_t count,
                        std::uint64_t base)
    : fd_(fd),
      base_(base),
      pos_(offset),
      end_(end),
      remaining_(count),
      buffer_(READ_CHUNK),
      extra_(0xFFFF) {}

Status Archive::Cursor::read_exact(void* out, std::size_t n) {
    if (!fits(pos_, n, end_)) {
        return fail(invalid_archive("Central directory record extends beyond the directory"));
    }
    auto* dst = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        if (pos_ >= buffer_offset_ && pos_ < buffer_offset_ + buffer_size_) {
            const std::size_t at = static_cast<std::size_t>(pos_ - buffer_offset_);
            const std::size_t take = std::min(n, buffer_size_ - at);
            if (dst != nullptr) {
                std::memcpy(dst, buffer_.data() + at, take);
                dst += take;
            }
            pos_ += take;
            n -= take;
            continue;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - pos_));
        if (auto st = pread_exact(fd_, buffer_.data(), want, pos_); !st) {
            return fail(st.error());
        }
        buffer_offset_ = pos_;
        buffer_size_ = want;
    }
    return {};
}

Result<Entry> Archive::Cursor::next() {
    if (remaining_ == 0) {
        return fail(invalid_archive("No more central directory records"));
    }
    std::uint8_t h[CENTRAL_SIZE];
    if (auto st = read_exact(h, sizeof h); !st) {
        return fail(st.error());
    }
    if (le32(h) != CENTRAL_SIGNATURE) {
        return fail(invalid_archive("Invalid Central Directory header"));
    }
    Entry e;
    e.version_made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);

    e.name.resize(name_len);
    if (auto st = read_exact(e.name.data(), name_len); !st) {
        return fail(st.error());
    }
    std::uint8_t* extra = extra_.data();
    if (auto st = read_exact(extra, extra_len); !st) {
        return fail(st.error());
    }
    if (auto st = read_exact(nullptr, comment_len); !st) {
        return fail(st.error());
    }

    // ZIP64 extended information: only the fields whose 32-bit value is
    // saturated are present, in this order.
    const bool need_usize = e.uncompressed_size == 0xFFFFFFFF;
    const bool need_csize = e.compressed_size == 0xFFFFFFFF;
    const bool need_offset = e.local_header_offset == 0xFFFFFFFF;
    if (need_usize || need_csize || need_offset) {
        bool found = false;
        for (std::size_t at = 0; at + 4 <= extra_len;) {
            const std::uint16_t id = le16(extra + at);
            const std::size_t len = le16(extra + at + 2);
            at += 4;
            if (len > extra_len - at) {
                break;
            }
            if (id == 0x0001) {
                const std::size_t needed =
                    8 * (static_cast<int>(need_usize) + need_csize + need_offset);
                if (len < needed) {
                    return fail(invalid_archive("Invalid ZIP64 extra field"));
                }
                const std::uint8_t* p = extra + at;
                if (need_usize) {
                    e.uncompressed_size = le64(p);
                    p += 8;
                }
                if (need_csize) {
                    e.compressed_size = le64(p);
                    p += 8;
                }
                if (need_offset) {
                    e.local_header_offset = le64(p);
                }
                found = true;
                break;
            }
            at += len;
        }
        if (!found) {
            return fail(invalid_archive("Missing ZIP64 extra field"));
        }
    }
    // Past the end of any file when it overflows, so that reading it fails.
    e.local_header_offset =
        e.local_header_offset > UINT64_MAX - base_ ? UINT64_MAX : e.local_header_offset + base_;
    --remaining_;
    return e;
}

Archive::Cursor Archive::entries() const {
    return Cursor(fd_, cd_offset_, cd_end_, entry_count_, base_);
}

namespace {

// The file's last bytes, where the end records lie behind the comment.
struct Tail {
    std::uint64_t file_size;
    std::uint64_t start;
    std::vector<std::uint8_t> bytes;
};

// Enough of the file's end for a ZIP64 locator, the end record and the longest comment.
Result<Tail> read_tail(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(io_error(os_error(errno)));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size < EOCD_SIZE) {
        return fail(invalid_archive(texts::NO_EOCD));
    }
    const std::size_t tail_len = static_cast<std::size_t>(
        std::min<std::uint64_t>(file_size, EOCD_SIZE + MAX_COMMENT + ZIP64_LOCATOR_SIZE));
    Tail tail{file_size, file_size - tail_len, std::vector<std::uint8_t>(tail_len)};
    if (auto r = pread_exact(fd, tail.bytes.data(), tail_len, tail.start); !r) {
        return fail(r.error());
    }
    return tail;
}

// The directory's place and counts, as the end record and any ZIP64 record give them.
struct EndRecord {
    std::uint64_t pos;  // of the end-of-central-directory record
    std::uint32_t disk;
    std::uint32_t cd_disk;
    std::uint64_t disk_entries;
    std::uint64_t entries;
    std::uint64_t cd_size;
    std::uint64_t cd_offset;
    // Where the directory must end: the first end record after it.
    std::uint64_t limit;
    bool zip64 = false;
    // Of the ZIP64 record, which tells whether the directory is encrypted.
    std::uint16_t zip64_version_needed = 0;
};

// The end record at `i`, unless its comment would run past the file (a look-alike).
std::optional<EndRecord> read_end_record(const Tail& tail, std::size_t i) {
    const std::uint8_t* r = tail.bytes.data() + i;
    if (le32(r) != EOCD_SIGNATURE || i + EOCD_SIZE + le16(r + 20) > tail.bytes.size()) {
        return std::nullopt;
    }
    const std::uint64_t eocd_pos = tail.start + i;
    return EndRecord{.pos = eocd_pos,
                     .disk = le16(r + 4),
                     .cd_disk = le16(r + 6),
                     .disk_entries = le16(r + 8),
                     .entries = le16(r + 10),
                     .cd_size = le32(r + 12),
                     .cd_offset = le32(r + 16),
                     .limit = eocd_pos};
}

// Whether the ZIP64 record is at `pos`, before the locator; read into `z` when it is.
Result<bool> zip64_record_at(int fd, std::uint64_t pos, std::uint64_t locator_pos,
                             std::uint8_t (&z)[ZIP64_EOCD_SIZE]) {
    if (!fits(pos, ZIP64_EOCD_SIZE, locator_pos)) {
        return false;
    }
    if (auto rr = pread_exact(fd, z, sizeof z, pos); !rr) {
        return fail(rr.error());
    }
    return le32(z) == ZIP64_EOCD_SIGNATURE;
}

// The ZIP64 record holds what the end record masks or cannot hold, when its locator leads to it.
Status read_zip64_record(int fd, EndRecord& end) {
    // Masked or too large for the end record: the ZIP64 record holds it.
    const bool saturated = end.disk == 0xFFFF || end.cd_disk == 0xFFFF ||
                           end.disk_entries == 0xFFFF || end.entries == 0xFFFF ||
                           end.cd_size == 0xFFFFFFFF || end.cd_offset == 0xFFFFFFFF;

    std::uint8_t loc[ZIP64_LOCATOR_SIZE];
    bool has_locator = false;
    if (end.pos >= ZIP64_LOCATOR_SIZE) {
        if (auto rr = pread_exact(fd, loc, sizeof loc, end.pos - ZIP64_LOCATOR_SIZE); !rr) {
            return fail(rr.error());
        }
        has_locator = le32(loc) == ZIP64_LOCATOR_SIGNATURE;
    }
    if (!has_locator) {
        return {};
    }
    const std::uint64_t locator_pos = end.pos - ZIP64_LOCATOR_SIZE;
    std::uint8_t z[ZIP64_EOCD_SIZE];
    std::uint64_t record_pos = le64(loc + 8);
    auto found = zip64_record_at(fd, record_pos, locator_pos, z);
    if (!found) {
        return fail(found.error());
    }
    // Bytes in front move the record from where the locator says to where
    // writers put it, right before the locator.
    if (!*found && locator_pos >= ZIP64_EOCD_SIZE && locator_pos - ZIP64_EOCD_SIZE > record_pos) {
        record_pos = locator_pos - ZIP64_EOCD_SIZE;
        found = zip64_record_at(fd, record_pos, locator_pos, z);
        if (!found) {
            return fail(found.error());
        }
    }
    if (*found) {
        if (le32(loc + 4) != 0 || le32(loc + 16) > 1) {
            return fail(unsupported_archive(texts::MULTI_DISK));
        }
        end.zip64 = true;
        end.zip64_version_needed = le16(z + 14);
        end.disk = le32(z + 16);
        end.cd_disk = le32(z + 20);
        end.disk_entries = le64(z + 24);
        end.entries = le64(z + 32);
        end.cd_size = le64(z + 40);
        end.cd_offset = le64(z + 48);
        end.limit = record_pos;
    } else if (saturated) {
        return fail(invalid_archive("Invalid ZIP64 end of central directory locator"));
    }
    // Otherwise the signature lies in the last entry's comment, and the end
    // record needs no ZIP64 record: it is read on its own.
    return {};
}

// Whether a central directory record starts at `pos`, before `limit`.
Result<bool> central_record_at(int fd, std::uint64_t pos, std::uint64_t limit) {
    std::uint8_t sig[4];
    if (!fits(pos, sizeof sig, limit)) {
        return false;
    }
    if (auto rr = pread_exact(fd, sig, sizeof sig, pos); !rr) {
        return fail(rr.error());
    }
    return le32(sig) == CENTRAL_SIGNATURE;
}

// Bytes in front of the archive that its recorded offsets leave out (0 when none).
Result<std::uint64_t> prefix_shift(int fd, const EndRecord& end) {
    // Where the directory really starts: its recorded offset, or as far after
    // it as bytes in front of the archive push the directory's end past where
    // it should end.
    if (end.entries == 0 || !fits(end.cd_offset, end.cd_size, end.limit) ||
        end.cd_offset + end.cd_size >= end.limit) {
        return std::uint64_t{0};
    }
    auto at_offset = central_record_at(fd, end.cd_offset, end.limit);
    if (!at_offset) {
        return fail(at_offset.error());
    }
    const std::uint64_t shift = end.limit - (end.cd_offset + end.cd_size);
    auto shifted = central_record_at(fd, end.cd_offset + shift, end.limit);
    if (!shifted) {
        return fail(shifted.error());
    }
    return !*at_offset && *shifted ? shift : std::uint64_t{0};
}

// Refuses an encrypted, multi-disk or misplaced directory before any record is read.
Status check_directory(int fd, const EndRecord& end, std::uint64_t base) {
    // PKWARE's central directory encryption (version 6.2) masks the counts
    // and leaves no readable directory.
    if (end.zip64 && (end.zip64_version_needed & 0xFF) >= 62) {
        auto readable = central_record_at(fd, end.cd_offset + base, end.limit);
        if (!readable) {
            return fail(readable.error());
        }
        if (!*readable) {
            return fail(unsupported_archive(texts::ENCRYPTED_DIRECTORY));
        }
    }
    if (end.disk != 0 || end.cd_disk != 0 || end.disk_entries != end.entries) {
        return fail(unsupported_archive(texts::MULTI_DISK));
    }
    if (!fits(end.cd_offset, end.cd_size, end.limit) || end.entries > end.cd_size / CENTRAL_SIZE) {
        return fail(invalid_archive("Invalid central directory size or offset"));
    }
    return {};
}

}  // namespace

Result<Archive> Archive::open(int fd) {
    auto tail = read_tail(fd);
    if (!tail) {
        return fail(tail.error());
    }
    // The record sits before a comment of up to 64 KiB; the comment may hold
    // the signature bytes too, so take the last candidate whose fields agree.
    for (std::size_t i = tail->bytes.size() - EOCD_SIZE + 1; i-- > 0;) {
        auto end = read_end_record(*tail, i);
        if (!end) {
            continue;
        }
        if (auto st = read_zip64_record(fd, *end); !st) {
            return fail(st.error());
        }
        if (!end->zip64 && !fits(end->cd_offset, end->cd_size, end->limit)) {
            continue;
        }
        auto base = prefix_shift(fd, *end);
        if (!base) {
            return fail(base.error());
        }
        if (auto st = check_directory(fd, *end, *base); !st) {
            return fail(st.error());
        }

        Archive archive;
        archive.fd_ = fd;
        archive.file_size_ = tail->file_size;
        archive.cd_offset_ = end->cd_offset + *base;
        archive.cd_end_ = archive.cd_offset_ + end->cd_size;
        archive.base_ = *base;
        archive.entry_count_ = end->entries;
        if (auto st = archive.check_records(); !st) {
            return fail(st.error());
        }
        return archive;
    }
    return fail(invalid_archive(texts::NO_EOCD));
}

// Checks every record now, so a damaged directory is refused before anything
// is extracted; extraction walks it again.
Status Archive::check_records() {
    for (Cursor cursor = entries(); !cursor.done();) {
        auto e = cursor.next();
        if (!e) {
            return fail(e.error());
        }
        total_uncompressed_ = e->uncompressed_size > UINT64_MAX - total_uncompressed_
                                  ? UINT64_MAX
                                  : total_uncompressed_ + e->uncompressed_size;
    }
    return check_no_overlap();
}

Result<std::optional<Archive::Span>> Archive::span_of(const Entry& entry) const {
    std::uint8_t h[LOCAL_SIZE];
    if (!fits(entry.local_header_offset, LOCAL_SIZE, file_size_)) {
        return std::nullopt;
    }
    if (auto st = pread_exact(fd_, h, sizeof h, entry.local_header_offset); !st) {
        return fail(st.error());
    }
    if (le32(h) != LOCAL_SIGNATURE) {
        return std::nullopt;
    }
    const std::uint64_t data_offset =
        entry.local_header_offset + LOCAL_SIZE + le16(h + 26) + le16(h + 28);
    if (!fits(data_offset, entry.compressed_size, file_size_)) {
        return std::nullopt;
    }
    return Span{entry.local_header_offset, data_offset + entry.compressed_size};
}

// Archives written in one pass keep their entries in directory order, which
// is checked in constant memory; only an archive that does not is sorted.
Status Archive::check_no_overlap() const {
    // Calls `visit` with the data span of each entry that has one, in
    // directory order, until it returns false.
    auto each_span = [this](auto&& visit) -> Status {
        for (Cursor cursor = entries(); !cursor.done();) {
            auto e = cursor.next();
            if (!e) {
                return fail(e.error());
            }
            auto span = span_of(*e);
            if (!span) {
                return fail(span.error());
            }
            if (*span && !visit(**span)) {
                break;
            }
        }
        return {};
    };
    bool in_order = true;
    std::uint64_t end = 0;
    if (auto walked = each_span([&](const Span& span) {
            in_order = span.begin >= end;
            end = span.end;
            return in_order;
        });
        !walked) {
        return walked;
    }
    if (in_order) {
        return {};
    }
    std::vector<Span> spans;
    if (auto walked = each_span([&](const Span& span) {
            spans.push_back(span);
            return true;
        });
        !walked) {
        return walked;
    }
    std::ranges::sort(spans, {}, &Span::begin);
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) {
            return fail(invalid_archive("Overlapping entries"));
        }
    }
    return {};
}

Result<std::unique_ptr<EntryReader>> Archive::open_entry(const Entry& entry) const {
    if ((entry.flags & 0x0001) != 0) {
        return fail(unsupported_archive(texts::PASSWORD_REQUIRED));
    }
    switch (entry.method) {
        case METHOD_STORED:
        case METHOD_DEFLATE:
        case METHOD_DEFLATE64:
        case METHOD_BZIP2:
        case METHOD_LZMA:
        case METHOD_ZSTD_OLD:
        case METHOD_ZSTD:
        case METHOD_XZ:
            break;
        default:
            return fail(unsupported_archive(texts::METHOD_NOT_SUPPORTED));
    }

    std::uint8_t h[LOCAL_SIZE];
    if (!fits(entry.local_header_offset, LOCAL_SIZE, file_size_)) {
        return fail(invalid_archive("Invalid local file header offset"));
    }
    if (auto st = pread_exact(fd_, h, sizeof h, entry.local_header_offset); !st) {
        return fail(st.error());
    }
    if (le32(h) != LOCAL_SIGNATURE) {
        return fail(invalid_archive("Invalid local file header"));
    }
    const std::uint64_t data_offset =
        entry.local_header_offset + LOCAL_SIZE + le16(h + 26) + le16(h + 28);
    if (!fits(data_offset, entry.compressed_size, file_size_)) {
        return fail(invalid_archive("Entry data extends beyond the end of the archive"));
    }

    auto decoder = open_decoder(entry, fd_, data_offset);
    if (!decoder) {
        return fail(decoder.error());
    }
    return std::unique_ptr<EntryReader>(
        std::make_unique<CheckedReader>(std::move(*decoder), entry.uncompressed_size, entry.crc32));
}

}  // namespace zel::archive::zip
