// What kind of executable a file is, read from its header: ELF, Mach-O or a
// universal (fat) Mach-O with one slice per architecture. The launcher's
// self-update refuses a download that could not run in its place, and the
// publishing tool refuses to publish such a launcher in the first place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zel::executable {

enum class Container { Elf, MachO, Universal };
enum class Arch { X86_64, Arm64, Other };

// One architecture's code: the whole file for ELF and Mach-O, a slice of a
// universal binary.
struct Slice {
    Arch arch = Arch::Other;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct Format {
    Container container = Container::Elf;
    std::vector<Slice> slices;
};

// What a platform runs: a container kind and an architecture. A universal
// binary counts for a Mach-O target when it has a slice of that architecture.
struct Target {
    Container container = Container::Elf;
    Arch arch = Arch::X86_64;
};

// Reads the header of `file`. Fails when it is not an executable program of
// one of these kinds (a text file, a shared library, an object file, a
// truncated header), saying what it is instead.
[[nodiscard]] Result<Format> read_format(const std::filesystem::path& file);
// The same for an open descriptor (read with pread, its offset untouched).
[[nodiscard]] Result<Format> read_format_of(int fd);

// The format this very build runs as, e.g. ELF x86-64 on Linux x86-64.
Target this_build();

// The target of a platform key of the update manifests ("mac-x64": Mach-O
// x86-64), or nothing for a key this build does not know.
std::optional<Target> target_of_platform(std::string_view platform_key);

// The slice of `format` that `target` runs, or nothing.
std::optional<Slice> slice_for(const Format& format, const Target& target);

// "Mach-O x86-64", "universal Mach-O (x86-64, arm64)", "ELF arm64".
std::string describe(const Format& format);
std::string describe(const Target& target);

}  // namespace zel::executable
