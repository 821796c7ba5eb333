// ZIP and tar.gz writers for tests, on top of the real compressors.
#include "support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace zel::testing {

namespace {

// Little-endian, as ZIP integers are: 0x0403 gives 03 04. Bits above 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Writes the low half first, keeping little-endian order across the whole value.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// windowBits -15 yields raw deflate with no zlib header or trailer, which is the form ZIP method 8
// stores. deflateBound sizes the output so a single Z_FINISH call completes.
std::string deflate_raw(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string bzip2(const std::string& data) {
    // Leaves room for the input plus 1% and 600 bytes. On return, size holds the compressed
    // length; block size 9 is used.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2");
    }
    out.resize(size);
    return out;
}

// A raw LZMA1 stream with the prefix ZIP method 14 expects in front: two version bytes, the
// properties length 5, then the properties byte and the 32-bit dictionary size.
std::string lzma_zip(const std::string& data, bool end_marker) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 1);
    // A 64 KiB dictionary, which is also written into the header below.
    options.dict_size = 1 << 16;
    options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma_filter filters[2] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    std::size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                               data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos,
                               out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma");
    }
    out.resize(pos);
    std::string header;
    header.push_back(16);  // LZMA SDK version 16.4, as 7-Zip writes it
    header.push_back(4);
    put16(header, 5);
    // The properties byte packs lc, lp and pb: for example, lc=3, lp=0 and pb=2 give (2*5+0)*9+3 =
    // 93.
    header.push_back(static_cast<char>((options.pb * 5 + options.lp) * 9 + options.lc));
    put32(header, options.dict_size);
    return header + out;
}

// A complete xz stream at preset 6 with a CRC64 check. The buffer bound lets one call hold all of
// it.
std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(
            6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
            data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
        throw std::runtime_error("xz");
    }
    out.resize(pos);
    return out;
}

// Level 3; sizing the buffer with ZSTD_compressBound makes the single call fit.
std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) {
        throw std::runtime_error("zstd");
    }
    out.resize(n);
    return out;
}

}  // namespace

// Dispatches on the ZIP method number. flags is in and out: method 14 with an end marker sets bit
// 1 to announce the marker. Methods 20 and 93 both produce zstd output, and any other method
// throws.
std::string zip_compress(std::uint16_t method, const std::string& data, std::uint16_t& flags,
                         bool lzma_end_marker) {
    switch (method) {
        case 0:
            return data;
        case 8:
            return deflate_raw(data);
        case 12:
            return bzip2(data);
        case 14:
            if (lzma_end_marker) {
                flags |= 0x0002;
            }
            return lzma_zip(data, lzma_end_marker);
        case 20:
        case 93:
            return zstd(data);
        case 95:
            return xz(data);
        default:
            throw std::runtime_error("no encoder for this method");
    }
}

// Writes each entry's local header, data and optional descriptor in order. Meanwhile it builds the
// central directory in a separate string, which is appended after the last entry, and the end
// records then point at it. The ZipItem fields payload, crc, size and offset replace the computed
// values, letting tests build archives whose headers disagree with their data.
std::string build_zip(const std::vector<ZipItem>& entries, const ZipOptions& options) {
    std::string out;
    std::string central;
    for (const ZipItem& e : entries) {
        // Descriptor entries get flag bit 3 here; the compressor may also add bit 1.
        std::uint16_t flags = e.flags | (e.descriptor ? 0x0008 : 0);
        const std::string payload = e.payload ? *e.payload : zip_compress(e.method, e.data, flags);
        const std::uint32_t crc =
            e.crc ? *e.crc
                  : static_cast<std::uint32_t>(
                        crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
        // usize is the uncompressed size the headers claim, and offset is where this local header
        // starts.
        const std::uint64_t usize = e.size ? *e.size : e.data.size();
        const std::uint64_t offset = out.size();

        // The local Zip64 extra holds only the two sizes (16 bytes), zeroed when a descriptor
        // carries them instead.
        std::string local_extra;
        if (options.zip64) {
            put16(local_extra, 0x0001);
            put16(local_extra, 16);
            put64(local_extra, e.descriptor ? 0 : usize);
            put64(local_extra, e.descriptor ? 0 : payload.size());
        }
        put32(out, 0x04034b50);
        // Version needed: 45 when Zip64 fields are present, otherwise 20.
        put16(out, options.zip64 ? 45 : 20);
        put16(out, flags);
        put16(out, e.method);
        // Fixed time and date fields, so equal inputs always give byte-identical archives.
        put16(out, 0);
        put16(out, 0x21);
        put32(out, e.descriptor ? 0 : crc);
        // In Zip64 mode, 0xFFFFFFFF defers to the extra field. With a descriptor, the CRC and
        // sizes are zero here and are given after the data.
        put32(out, options.zip64  ? 0xFFFFFFFF
                   : e.descriptor ? 0
                                  : static_cast<std::uint32_t>(payload.size()));
        put32(out, options.zip64  ? 0xFFFFFFFF
                   : e.descriptor ? 0
                                  : static_cast<std::uint32_t>(usize));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(local_extra.size()));
        out += e.name;
        out += local_extra;
        out += payload;
        if (e.descriptor) {
            // The signature is optional, so tests can leave it out. The sizes that follow are 8
            // bytes each in Zip64 mode and 4 otherwise.
            if (e.descriptor_signature) {
                put32(out, 0x08074b50);
            }
            put32(out, crc);
            if (options.zip64) {
                put64(out, payload.size());
                put64(out, usize);
            } else {
                put32(out, static_cast<std::uint32_t>(payload.size()));
                put32(out, static_cast<std::uint32_t>(usize));
            }
        }

        // The central Zip64 extra carries both sizes and the offset (24 bytes).
        std::string extra;
        if (options.zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, usize);
            put64(extra, payload.size());
            // e.offset overrides only the central directory's pointer, never where the local
            // header actually lies.
            put64(extra, e.offset.value_or(offset));
        }
        put32(central, 0x02014b50);
        // Version made by: the host system in the high byte, 63 in the low byte.
        put16(central, static_cast<std::uint32_t>(e.host << 8 | 63));
        put16(central, options.zip64 ? 45 : 20);
        put16(central, flags);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(payload.size()));
        put32(central, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(usize));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        // Comment length, disk number start and internal attributes are all zero.
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.external_attributes);
        put32(central,
              options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.offset.value_or(offset)));
        central += e.name;
        central += extra;
    }
    // The central directory begins right after the last entry's data or descriptor.
    const std::uint64_t cd_offset = out.size();
    out += central;
    if (options.zip64) {
        // Zip64 end record, whose size field of 44 excludes its own signature and size. It is
        // followed by the locator, which points back at the record and declares one disk.
        const std::uint64_t record = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, options.disk);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    // Classic end record. In Zip64 mode, every field with a Zip64 counterpart is saturated, so
    // readers fall back to the Zip64 record.
    put32(out, 0x06054b50);
    put16(out, options.zip64 ? 0xFFFF : options.disk);
    put16(out, options.zip64 ? 0xFFFF : 0);
    put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
    put16(out, static_cast<std::uint32_t>(options.comment.size()));
    out += options.comment;
    return out;
}

// Every central record claims offset 0, so all names (a to z, repeating) resolve to the first
// local header. Each entry is 4096 'z' bytes, deflated.
std::string overlapping_zip(std::size_t records) {
    std::vector<ZipItem> items;
    for (std::size_t i = 0; i < records; ++i) {
        items.push_back({.name = std::string(1, static_cast<char>('a' + i % 26)),
                         .data = std::string(4096, 'z'),
                         .method = 8,
                         .offset = 0});
    }
    return build_zip(items);
}

// Streams a gzip-compressed restricted pax tar into a fixed 4 MiB buffer. used counts the bytes
// written and becomes the result's length.
std::string build_tar_gz(const std::vector<TarItem>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::string out(4 << 20, '\0');
    std::size_t used = 0;
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a));
    }
    for (const TarItem& item : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, item.path.c_str());
        archive_entry_set_perm(e, item.mode);
        archive_entry_set_mtime(e, item.mtime, 0);
        // type follows tar type flags: '2' symlink, '1' hard link, '5' directory and '6' FIFO.
        // Anything else is a regular file whose size comes from data.
        switch (item.type) {
            case '2':
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_copy_symlink(e, item.link.c_str());
                break;
            case '1':
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_copy_hardlink(e, item.link.c_str());
                break;
            case '5':
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case '6':
                archive_entry_set_filetype(e, AE_IFIFO);
                break;
            default:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
        }
        // Warnings are tolerated; only results worse than a warning throw.
        if (archive_write_header(a, e) < ARCHIVE_WARN) {
            throw std::runtime_error(archive_error_string(a));
        }
        if (!item.data.empty() && item.type == '0') {
            archive_write_data(a, item.data.data(), item.data.size());
        }
        archive_entry_free(e);
    }
    // Closing flushes the gzip trailer into the buffer, so used is final only after this call.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

}  // namespace zel::testing
