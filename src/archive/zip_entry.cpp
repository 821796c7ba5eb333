/*
 * Turns a detail into one of three formatted error texts, and reads an entry's central-directory
 * fields: a directory by its name's trailing separator, and a symbolic link or file mode by the
 * host system in the upper byte of version_made_by together with the external attributes.
 */
#include "archive/zip_entry.h"

#include <fmt/format.h>

#include "archive/texts.h"

namespace zel::archive::zip {

std::string io_error(std::string_view detail) {
    return fmt::format(texts::IO_ERROR, detail);
}
std::string invalid_archive(std::string_view detail) {
    return fmt::format(texts::INVALID_ZIP, detail);
}
std::string unsupported_archive(std::string_view detail) {
    return fmt::format(texts::UNSUPPORTED_ZIP, detail);
}

bool Entry::is_directory() const {
    return name.ends_with('/') || name.ends_with('\\');
}

bool Entry::is_symlink() const {
    // Unix keeps the mode in the upper 16 bits, and a link's type bits are 0120000 under the
    // 0170000 mask.
    return !is_directory() && external_attributes != 0 && (version_made_by >> 8) == 3 &&
           ((external_attributes >> 16) & 0170000) == 0120000;
}

std::optional<std::uint32_t> Entry::mode() const {
    if (external_attributes == 0) {
        return std::nullopt;
    }
    switch (version_made_by >> 8) {
        case 3:  // Unix
            return external_attributes >> 16;
        case 0: {  // MS-DOS
            std::uint32_t mode = (external_attributes & 0x10) != 0 ? 040775 : 0100664;
            if ((external_attributes & 0x01) != 0) {
                mode &= 0555;
            }
            return mode;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace zel::archive::zip
