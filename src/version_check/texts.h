// Everything the version check says: the errors of fetching, reading and
// trusting the two manifests, and its log entries. fmt templates; changing
// one changes what the user reads.
#pragma once

#include <string_view>

namespace zel::version_check::texts {

// A manifest's fetch; the signature and date checks below complete
// FAILED_TO_FETCH.
inline constexpr std::string_view FAILED_TO_FETCH = "Failed to fetch {}: {}";
inline constexpr std::string_view FAILED_TO_PARSE = "Failed to parse {}: {}";
inline constexpr std::string_view HTTP_STATUS = "{} returned HTTP {}";

// Reading a manifest.
inline constexpr std::string_view BYTE_ORDER_MARK = "a byte-order mark before the JSON value";
inline constexpr std::string_view DUPLICATE_FIELD = "duplicate field `{}`";
inline constexpr std::string_view IN_PLATFORM = "platform `{}`: {}";

// The signature file.
inline constexpr std::string_view SIGNATURE_REQUEST_FAILED = "{}: {}";
inline constexpr std::string_view SIGNATURE_TOO_LARGE = "{} is larger than a signature";
inline constexpr std::string_view BAD_SIGNATURE = "bad signature in {}: {}";
inline constexpr std::string_view NOT_A_SIGNATURE =
    "it is not one line of base64 holding an Ed25519 signature";
inline constexpr std::string_view SIGNATURE_DOES_NOT_MATCH =
    "it does not match: the manifest was changed after signing, or signed by a key this launcher "
    "does not trust";

// The validity window of a signed manifest.
inline constexpr std::string_view RELEASE_FLOOR_INVALID =
    "the release floor built into this launcher (\"{}\") is not an RFC 3339 time";
inline constexpr std::string_view SIGNED_TIME_MISSING = "signed {} has no \"{}\"";
inline constexpr std::string_view SIGNED_TIME_INVALID = "signed {} has an invalid \"{}\"";
inline constexpr std::string_view SIGNED_TIME_UNREADABLE =
    "signed {} has an invalid \"{}\": \"{}\"";
inline constexpr std::string_view EXPIRED = "{} expired at {} (this computer's clock says {})";
inline constexpr std::string_view PUBLISHED_AHEAD =
    "{} was published at {}, more than 24 hours ahead of this computer's clock ({}): the release "
    "is wrongly dated, or the clock is wrong";
inline constexpr std::string_view PUBLISHED_BEFORE_BUILD =
    "{} was published at {}, before this launcher was built ({}): an old release is being served";
inline constexpr std::string_view PUBLISHED_BEFORE_ACCEPTED =
    "{} was published at {}, before the one this installation already accepted (published at "
    "{}): an old release is being served again";
inline constexpr std::string_view OF_ANOTHER_RELEASE =
    "{} was published at {}, before the {} this installation already accepted (published at {}): "
    "the two manifests are of different releases";
inline constexpr std::string_view LAUNCHER_NOT_NUMERIC =
    "{} offers launcher \"{}\", which is not a version of dot-separated numbers";
inline constexpr std::string_view LAUNCHER_OLDER =
    "{} offers launcher {}, older than this launcher ({})";
inline constexpr std::string_view CANNOT_RECORD = "Cannot record {} in {}: {}";
inline constexpr std::string_view WRITE_ERROR = "Write error: {}";

// The record of accepted manifests, when it cannot be read (logged).
inline constexpr std::string_view CANNOT_READ_ACCEPTED =
    "Cannot read {}: {}; it is written anew, and until then the release floor of this launcher "
    "holds";
inline constexpr std::string_view ACCEPTED_NOT_AN_OBJECT = "it is not a JSON object";
inline constexpr std::string_view ACCEPTED_NOT_A_TIME = "\"{}\" is not an RFC 3339 time";

}  // namespace zel::version_check::texts
