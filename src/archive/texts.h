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
inline constexpr std::string_view ENTRY_SHORTER = "Entry data is shorter than its recorded size";
inline constexpr std::string_view ENTRY_LONGER = "Entry data is longer than its recorded size";

// Unpacking a ZIP.
inline constexpr std::string_view CANNOT_READ_ZIP = "Cannot read ZIP: {}";
inline constexpr std::string_view ZIP_ENTRY_ERROR = "ZIP entry error: {}";
inline constexpr std::string_view CANNOT_CREATE_FILE = "Cannot create file: {}";
inline constexpr std::string_view CANNOT_CREATE_PARENT_DIR = "Cannot create parent dir: {}";
inline constexpr std::string_view CANNOT_CREATE_DIR = "Cannot create dir: {}";
inline constexpr std::string_view CANNOT_EXTRACT_FILE = "Cannot extract file: {}";
inline constexpr std::string_view LINK_OUTSIDE = "link {} points outside the destination";

// Unpacking a ZIP from its front while it arrives. These reach the log
// only: the caller then unpacks the complete archive, with the texts above.
inline constexpr std::string_view NOT_STREAMABLE = "The ZIP cannot be unpacked as it arrives: {}";
inline constexpr std::string_view STREAM_PREFIX = "bytes in front of its first entry";
inline constexpr std::string_view STREAM_UNEXPECTED = "no entry or central directory at offset {}";
inline constexpr std::string_view STREAM_ENDS_EARLY = "it ends before its central directory";
inline constexpr std::string_view STREAM_CUT_IN_HEADER = "it ends inside a local header";
inline constexpr std::string_view STREAM_CUT_IN_ENTRY = "it ends inside entry {}";
inline constexpr std::string_view STREAM_ENCRYPTED = "entry {} is encrypted";
inline constexpr std::string_view STREAM_METHOD = "entry {} uses compression method {}";
inline constexpr std::string_view STREAM_NO_ZIP64 = "entry {} lacks its ZIP64 sizes";
inline constexpr std::string_view STREAM_STORED_DESCRIPTOR =
    "entry {} is stored, with its sizes after its data";
inline constexpr std::string_view STREAM_LZMA_DESCRIPTOR =
    "LZMA entry {} has its sizes after its data";
inline constexpr std::string_view STREAM_BAD_DESCRIPTOR =
    "the sizes after entry {} do not match its data";
inline constexpr std::string_view STREAM_FOLDER_DATA = "folder entry {} holds data";
inline constexpr std::string_view STREAM_NOT_UNPACKED = "it was not unpacked to its end";
inline constexpr std::string_view STREAM_DISAGREES =
    "The central directory disagrees with the entries unpacked as the ZIP arrived: {}";
inline constexpr std::string_view STREAM_COUNT = "{} records for {} entries";
inline constexpr std::string_view STREAM_RECORD = "record {} ({}) differs in its {}";
inline constexpr std::string_view STREAM_LINK_SHARED = "link {} shares its path with another entry";
inline constexpr std::string_view STREAM_TOO_MANY_LINKS = "more than {} links";
inline constexpr std::string_view STREAM_REPEAT =
    "{} is written twice, in an archive with read-only files or links";
inline constexpr std::string_view STREAM_CANNOT_LINK = "cannot make link {}: {}";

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
