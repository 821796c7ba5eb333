// Only the few header fields that tell a program's kind and architecture are
// read; nothing here loads or trusts the file beyond that.
#include "executable/executable_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "executable/texts.h"

namespace zel::executable {

namespace {

constexpr std::uint32_t CPU_TYPE_X86_64 = 0x01000007;
constexpr std::uint32_t CPU_TYPE_ARM64 = 0x0100000c;
constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t MH_MAGIC = 0xfeedface;
constexpr std::uint32_t MH_EXECUTE = 2;
constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
constexpr std::uint32_t FAT_MAGIC_64 = 0xcafebabf;
// Java class files share the universal magic; their next field, read as a
// slice count, is the class format version (45 and up).
constexpr std::uint32_t MAX_SLICES = 30;
constexpr std::uint16_t ET_EXEC = 2;
constexpr std::uint16_t ET_DYN = 3;
constexpr std::uint16_t EM_X86_64 = 62;
constexpr std::uint16_t EM_AARCH64 = 183;
constexpr std::uint32_t PT_INTERP = 3;

// Starts from the last byte so that p[0] ends lowest: the bytes 0x34, 0x12 with bytes 2 give
// 0x1234.
std::uint64_t little(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// p[0] ends highest: the bytes 0x12, 0x34 give 0x1234; universal headers and their tables are read
// this way.
std::uint64_t big(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Up to `size` bytes at `offset`; fewer at the end of the file.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so this loops until `size` bytes or the end of the
    // file; an interrupted call is simply repeated.
    while (got < size) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(fmt::format(text::CANNOT_READ, os_error(errno)));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Shrinks to the bytes read, so callers compare the size with what they need to detect a
    // truncated file.
    bytes.resize(got);
    return bytes;
}

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::unexpected<std::string> not_executable(std::string_view what) {
    return fail(fmt::format(text::NOT_AN_EXECUTABLE, what));
}

// What a file that is no program of ours looks like, for the message.
std::string what_else(const std::string& head) {
    if (head.empty())
        return "an empty file";
    if (head.starts_with("#!"))
        return "a script";
    if (head.starts_with("PK\x03\x04"))
        return "a ZIP archive";
    if (head.starts_with("\x1f\x8b"))
        return "a gzip file";
    // Text when no byte is below 0x20 except newline, carriage return and tab; bytes above 0x7f
    // pass, so UTF-8 text counts as text.
    const bool text = std::all_of(head.begin(), head.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 || c == '\n' || c == '\r' || c == '\t';
    });
    return text ? "a text file" : "neither ELF nor Mach-O";
}

// Any CPU type other than the two known ones gives Other, which slice_for never matches.
Arch mach_arch(std::uint64_t cputype) {
    return cputype == CPU_TYPE_X86_64  ? Arch::X86_64
           : cputype == CPU_TYPE_ARM64 ? Arch::Arm64
                                       : Arch::Other;
}

// A thin Mach-O at `offset`: its architecture, when it is a program.
Result<Arch> read_mach_o(int fd, std::uint64_t offset) {
    // 16 bytes cover the magic, cpu type, cpu subtype and file type of the Mach-O header.
    auto head = read_at(fd, offset, 16);
    if (!head)
        return fail(head.error());
    if (head->size() < 16)
        return not_executable("a truncated Mach-O header");
    const auto* p = bytes_of(*head);
    const auto magic = little(p, 4);
    if (magic != MH_MAGIC_64 && magic != MH_MAGIC)
        return not_executable("a universal binary with a broken slice");
    if (little(p + 12, 4) != MH_EXECUTE)
        return not_executable("a Mach-O file that is not a program (a library or object)");
    // A 32-bit Mach-O program is reported as Other, since only the 64-bit header's cpu type is
    // mapped.
    return magic == MH_MAGIC ? Arch::Other : mach_arch(little(p + 4, 4));
}

Result<Format> read_universal(int fd, const std::string& head, std::uint64_t file_size) {
    const auto* p = bytes_of(head);
    const bool wide = big(p, 4) == FAT_MAGIC_64;
    // The count must be 1 to MAX_SLICES, which also bounds the table read below to at most 30
    // entries of 32 bytes, 960 bytes.
    const std::uint64_t count = big(p + 4, 4);
    if (count == 0 || count > MAX_SLICES)
        return not_executable("a Java class file");
    const std::size_t entry = wide ? 32 : 20;
    // The table starts right after the 8 bytes of magic and count; a 64-bit entry is 32 bytes, a
    // 32-bit one 20.
    auto table = read_at(fd, 8, count * entry);
    if (!table)
        return fail(table.error());
    if (table->size() < count * entry)
        return not_executable("a truncated universal binary");
    Format format{Container::Universal, {}};
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto* e = bytes_of(*table) + i * entry;
        Slice slice;
        // Each entry begins with the cpu type; offset and size follow at 8 and 12 in 32-bit
        // entries, at 8 and 16 in 64-bit ones.
        slice.offset = wide ? big(e + 8, 8) : big(e + 8, 4);
        slice.size = wide ? big(e + 16, 8) : big(e + 12, 4);
        // Compared without adding, so no sum can overflow: in a 1000-byte file a slice at 900 of
        // size 200 fails because 200 > 1000 - 900.
        if (slice.offset > file_size || slice.size > file_size - slice.offset)
            return not_executable("a truncated universal binary");
        // Every slice must be a Mach-O program; the first one that is not ends the whole read with
        // its error.
        auto arch = read_mach_o(fd, slice.offset);
        if (!arch)
            return fail(arch.error());
        // The table's cpu type and the slice header's must agree; otherwise the slice counts as
        // Other.
        slice.arch = mach_arch(big(e, 4)) == *arch ? *arch : Arch::Other;
        format.slices.push_back(slice);
    }
    return format;
}

Result<Format> read_elf(int fd, const std::string& head, std::uint64_t file_size) {
    const auto* p = bytes_of(head);
    // Fewer than 64 bytes, a 32-bit class or a big-endian file all give one slice of Other over
    // the whole file.
    if (head.size() < 64 || p[4] != 2 || p[5] != 1) {
        // 32-bit or big-endian: a program of no platform the launcher has.
        return Format{Container::Elf, {{Arch::Other, 0, file_size}}};
    }
    // e_type and e_machine of the ELF header, both 16-bit little-endian.
    const auto type = little(p + 16, 2);
    const auto machine = little(p + 18, 2);
    if (type != ET_EXEC && type != ET_DYN)
        return not_executable("an ELF file that is not a program");
    if (type == ET_DYN) {
        // A position-independent program names its loader; a library does not.
        const std::uint64_t phoff = little(p + 32, 8);
        const std::uint64_t phentsize = little(p + 54, 2);
        const std::uint64_t phnum = little(p + 56, 2);
        // An entry size below 4 cannot hold the type field, so nothing is read and the file counts
        // as a library.
        auto headers = phentsize < 4 ? Result<std::string>(std::string())
                                     : read_at(fd, phoff, phentsize * phnum);
        if (!headers)
            return fail(headers.error());
        bool interp = false;
        // Only whole entries within what was read are checked, so a table cut short by the end of
        // the file is scanned as far as it goes.
        for (std::uint64_t i = 0; i + 1 <= phnum && (i + 1) * phentsize <= headers->size(); ++i)
            interp = interp || little(bytes_of(*headers) + i * phentsize, 4) == PT_INTERP;
        if (!interp)
            return not_executable("a shared library");
    }
    // Both ET_EXEC files and position-independent programs reach here; only the two known machines
    // map to an architecture.
    const Arch arch = machine == EM_X86_64    ? Arch::X86_64
                      : machine == EM_AARCH64 ? Arch::Arm64
                                              : Arch::Other;
    return Format{Container::Elf, {{arch, 0, file_size}}};
}

std::string_view arch_name(Arch arch) {
    switch (arch) {
        case Arch::X86_64:
            return "x86-64";
        case Arch::Arm64:
            return "arm64";
        case Arch::Other:
            break;
    }
    return "of another architecture";
}

}  // namespace

Result<Format> read_format_of(int fd) {
    struct stat st {};
    // The size from fstat bounds the slices and whole-file ranges; directories and devices are
    // refused before any read.
    if (::fstat(fd, &st) != 0)
        return fail(fmt::format(text::CANNOT_READ, os_error(errno)));
    if (!S_ISREG(st.st_mode))
        return not_executable("not a regular file");
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    auto head = read_at(fd, 0, 512);
    if (!head)
        return fail(head.error());
    const auto* p = bytes_of(*head);
    if (head->size() >= 4 && head->starts_with("\x7f"
                                               "ELF"))
        return read_elf(fd, *head, file_size);
    // The universal magic is big-endian and needs 8 bytes: the magic and the slice count.
    if (head->size() >= 8 && (big(p, 4) == FAT_MAGIC || big(p, 4) == FAT_MAGIC_64))
        return read_universal(fd, *head, file_size);
    // A thin Mach-O is little-endian; both the 64-bit and the 32-bit magic lead here, and its
    // header is read again from offset 0.
    if (head->size() >= 4 && (little(p, 4) == MH_MAGIC_64 || little(p, 4) == MH_MAGIC)) {
        auto arch = read_mach_o(fd, 0);
        if (!arch)
            return fail(arch.error());
        return Format{Container::MachO, {{*arch, 0, file_size}}};
    }
    return not_executable(what_else(head->substr(0, 256)));
}

Result<Format> read_format(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Any open failure, a missing file included, is reported with CANNOT_READ and the system's
    // error text.
    if (!fd.valid())
        return fail(fmt::format(text::CANNOT_READ, os_error(errno)));
    return read_format_of(fd.get());
}

Target this_build() {
#if defined(__APPLE__)
    constexpr Container container = Container::MachO;
#else
    constexpr Container container = Container::Elf;
#endif
#if defined(__x86_64__)
    constexpr Arch arch = Arch::X86_64;
#elif defined(__aarch64__)
    constexpr Arch arch = Arch::Arm64;
#else
    constexpr Arch arch = Arch::Other;
#endif
    return {container, arch};
}

std::optional<Target> target_of_platform(std::string_view platform_key) {
    struct Known {
        std::string_view key;
        Target target;
    };
    static constexpr Known KNOWN[] = {
        {"mac-x64", {Container::MachO, Arch::X86_64}},
        {"mac-arm64", {Container::MachO, Arch::Arm64}},
        {"linux-x64", {Container::Elf, Arch::X86_64}},
        {"linux-arm64", {Container::Elf, Arch::Arm64}},
    };
    // A linear match on the exact key; an unknown or differently cased key gives nullopt.
    for (const auto& known : KNOWN) {
        if (known.key == platform_key)
            return known.target;
    }
    return std::nullopt;
}

std::optional<Slice> slice_for(const Format& format, const Target& target) {
    // A universal file serves a Mach-O target, since its slices are Mach-O programs; a target of
    // Other never matches.
    const bool kind =
        format.container == target.container ||
        (format.container == Container::Universal && target.container == Container::MachO);
    if (!kind || target.arch == Arch::Other)
        return std::nullopt;
    for (const Slice& slice : format.slices) {
        // The first slice with the target's architecture wins when several share it.
        if (slice.arch == target.arch)
            return slice;
    }
    return std::nullopt;
}

std::string describe(const Target& target) {
    // Only Elf prints as ELF; every other container, Universal included, prints as Mach-O, and an
    // Other architecture reads as "ELF of another architecture".
    return fmt::format("{} {}", target.container == Container::Elf ? "ELF" : "Mach-O",
                       arch_name(target.arch));
}

std::string describe(const Format& format) {
    if (format.container != Container::Universal) {
        // A thin file is named by its first slice's architecture; an empty slice list gives Other.
        return describe(
            Target{format.container, format.slices.empty() ? Arch::Other : format.slices[0].arch});
    }
    std::string archs;
    // Joins the slice names with commas, e.g. "universal Mach-O (x86-64, arm64)".
    for (const Slice& slice : format.slices)
        archs += fmt::format("{}{}", archs.empty() ? "" : ", ", arch_name(slice.arch));
    return fmt::format("universal Mach-O ({})", archs);
}

}  // namespace zel::executable
