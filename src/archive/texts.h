// Everything the archive readers say: fmt templates of their error texts,
// which reach the user inside "Failed to install {}: {}". Changing one
// changes what the user reads.
#pragma once

#include <string_view>

namespace zel::archive::texts {

// The categories of a ZIP archive's errors, each followed by a detail.
inline constexpr std::string_view IO_ERROR = "i/o error: {}";
inline constexpr std::string_view INVALID_ZIP = "invalid Zip archive: {}";
inline constexpr std::string_view UNSUPPORTED_ZIP = "unsupported Zip archive: {}";

// Details of the ZIP container.
inline constexpr std::string_view NO_EOCD = "Could not find EOCD";
inline constexpr std::string_view MULTI_DISK = "Multi-disk ZIP files are not supported";
inline constexpr std::string_view ENCRYPTED_DIRECTORY =
    "Encrypted central directory is not supported";
inline constexpr std::string_view PASSWORD_REQUIRED = "Password required to decrypt file";
inline constexpr std::string_view METHOD_NOT_SUPPORTED = "Compression method not supported";
inline constexpr std::string_view INVALID_CHECKSUM = "Invalid checksum";

// Unpacking a ZIP.
inline constexpr std::string_view CANNOT_READ_ZIP = "Cannot read ZIP: {}";
inline constexpr std::string_view ZIP_ENTRY_ERROR = "ZIP entry error: {}";
inline constexpr std::string_view CANNOT_CREATE_FILE = "Cannot create file: {}";
inline constexpr std::string_view CANNOT_CREATE_PARENT_DIR = "Cannot create parent dir: {}";
inline constexpr std::string_view CANNOT_CREATE_DIR = "Cannot create dir: {}";
inline constexpr std::string_view CANNOT_EXTRACT_FILE = "Cannot extract file: {}";
inline constexpr std::string_view LINK_OUTSIDE = "link {} points outside the destination";

// Unpacking a tar.gz.
inline constexpr std::string_view TAR_OUTSIDE_DESTINATION =
    "trying to unpack outside of destination path: {}";
inline constexpr std::string_view TAR_CANNOT_CREATE = "failed to create `{}`: {}";
inline constexpr std::string_view TAR_CANNOT_UNPACK = "failed to unpack `{}`: {}";
inline constexpr std::string_view TAR_LINK_WITHOUT_TARGET =
    "failed to unpack `{}`: symbolic link without a target";
inline constexpr std::string_view TAR_CANNOT_SET_PERMISSIONS =
    "failed to set permissions of `{}`: {}";
inline constexpr std::string_view TAR_CANNOT_SET_MTIME = "failed to set mtime of `{}`: {}";
inline constexpr std::string_view TAR_CANNOT_CREATE_SYMLINK = "failed to create symlink `{}`: {}";
inline constexpr std::string_view TAR_CANNOT_CREATE_HARD_LINK =
    "failed to create hard link `{}` to `{}`: {}";
inline constexpr std::string_view TAR_CANNOT_RESOLVE = "failed to resolve `{}`: {}";
inline constexpr std::string_view TAR_SPARSE_FILE =
    "failed to unpack `{}`: sparse files are not supported ({} bytes, {} of them data)";
// The tar reader stops without a text of its own only where the archive ends
// before what a header announced (an extended header's data, a long name).
inline constexpr std::string_view TAR_TRUNCATED_HEADER =
    "Truncated tar archive: it ends inside a header or the extended data a header announced";
inline constexpr std::string_view TAR_TRUNCATED_DATA =
    "Truncated tar archive: it ends inside the data of `{}`";
inline constexpr std::string_view TAR_UNREADABLE = "Unreadable tar archive";

}  // namespace zel::archive::texts
