// Our own ZIP reader: finds the end-of-central-directory record (ZIP64
// included), walks the central directory, and streams each entry's data
// through its decoder (stored, deflate, Deflate64, bzip2, LZMA, XZ,
// Zstandard) while checking the entry's CRC-32 and size.
//
// Bytes in front of the archive (a self-extracting stub) are found from
// where the end records lie, as other unzip tools find them, whether or not
// the offsets were adjusted for them. A ZIP64 locator is only trusted when
// the record it names is there, or when the end record needs it.
//
// Memory stays bounded whatever the archive: the central directory is read
// record by record through a fixed buffer (checked once when the archive is
// opened, then walked again for extraction), entry data is read with pread
// through a fixed buffer, and decoders with a dictionary are capped. Error
// texts are a category and a detail (archive/texts.h). The reader borrows the
// file descriptor and never closes it. Not thread-safe.
//
// Entries whose bytes overlap are refused when the archive is opened: a few
// records pointing at one stream would otherwise unpack it again and again,
// far beyond what the archive's size suggests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/zip_entry.h"
#include "common/result.h"

namespace zel::archive::zip {

// Decoded data of one entry. `read` yields 0 only at the end of the data,
// after the size and CRC-32 have been checked.
class EntryReader {
  public:
    virtual ~EntryReader() = default;
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class Archive {
  public:
    // Locates the central directory of the archive open on `fd` and checks
    // every record in it. `fd` must stay open while the archive is used.
    [[nodiscard]] static Result<Archive> open(int fd);

    std::uint64_t entry_count() const { return entry_count_; }
    // The sum of the entries' recorded uncompressed sizes (saturated): the
    // most that extracting every entry can write, since an entry's data is
    // refused beyond its recorded size.
    std::uint64_t total_uncompressed() const { return total_uncompressed_; }

    // Walks the central directory from its first record.
    class Cursor {
      public:
        [[nodiscard]] Result<Entry> next();
        bool done() const { return remaining_ == 0; }

      private:
        friend class Archive;
        Cursor(int fd, std::uint64_t offset, std::uint64_t end, std::uint64_t count,
               std::uint64_t base);
        int fd_;
        std::uint64_t base_;  // added to every local header offset
        std::uint64_t pos_;
        std::uint64_t end_;
        std::uint64_t remaining_;
        std::vector<std::uint8_t> buffer_;
        std::vector<std::uint8_t> extra_;
        std::uint64_t buffer_offset_ = 0;
        std::size_t buffer_size_ = 0;
        [[nodiscard]] Status read_exact(void* out, std::size_t n);
    };
    Cursor entries() const;

    // Opens an entry's data with its decompression: refuses encrypted entries,
    // unknown methods and a damaged local header.
    [[nodiscard]] Result<std::unique_ptr<EntryReader>> open_entry(const Entry& entry) const;

  private:
    Archive() = default;
    int fd_ = -1;
    std::uint64_t file_size_ = 0;
    std::uint64_t cd_offset_ = 0;
    std::uint64_t cd_end_ = 0;
    // Bytes in front of the archive that its offsets leave out: a
    // self-extracting stub prepended without adjusting them.
    std::uint64_t base_ = 0;
    std::uint64_t entry_count_ = 0;
    std::uint64_t total_uncompressed_ = 0;

    // Where an entry's bytes lie (local header to the end of its data), when
    // its local header can be read; a damaged one is refused by open_entry.
    struct Span {
        std::uint64_t begin;
        std::uint64_t end;
    };
    [[nodiscard]] Result<std::optional<Span>> span_of(const Entry& entry) const;
    [[nodiscard]] Status check_no_overlap() const;
    [[nodiscard]] Status check_records();
};

}  // namespace zel::archive::zip
