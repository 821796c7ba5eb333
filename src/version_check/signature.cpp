// Verification of signed manifests with OpenSSL's Ed25519, and the record of
// the newest manifest accepted. Every failure is a text that completes the
// fetch's "Failed to fetch {}: {}", so the workflow treats it like an
// unreachable server.
#include "version_check/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/local_state.h"
#include "config/update_keys.h"
#include "platform/platform.h"
#include "version_check/manifest.h"
#include "version_check/texts.h"

namespace zel::version_check {

using net::HttpClient;
using net::HttpError;
using net::status_text;

namespace {

// Raw Ed25519 sizes: a public key is 32 bytes and a signature 64, whose base64 is the 88-character
// line the limit below refers to.
constexpr std::size_t PUBLIC_KEY_SIZE = 32;
constexpr std::size_t SIGNATURE_SIZE = 64;
// A signature file is one line of 88 characters; anything much longer is not one.
constexpr std::size_t SIGNATURE_FILE_LIMIT = 1024;

// Deleters for unique_ptr, so the OpenSSL key and context are freed on every return of
// verified_by.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// True only when OpenSSL accepts `signature` over all of `manifest` under the raw key; a key or
// context that cannot be built, or a failed Init, reads as a mismatch, so verify_signature simply
// tries the next key.
bool verified_by(std::string_view manifest, std::span<const std::uint8_t> signature,
                 std::span<const std::uint8_t> public_key) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx)
        return false;
    // Ed25519 takes no separate digest, hence the null type, and is checked in one pass by
    // EVP_DigestVerify over the whole message rather than through update calls.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(manifest.data()),
                            manifest.size()) == 1;
}

// The value of `count` decimal digits starting at `at`, or -1 when they run past the end or one is
// not a digit; e.g. digits("2026-12", 0, 4) is 2026, digits("2026-12", 5, 4) is -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The accepted file: {"version.json": "<published>", ...}. A missing file is
// a fresh installation; one that cannot be read is logged and counts as
// nothing accepted yet (the release floor still holds), and the next accepted
// manifest writes it anew.
std::map<std::string, TimePoint> read_accepted(const std::filesystem::path& path) {
    std::map<std::string, TimePoint> accepted;
    std::error_code ec;
    // Only a path known not to exist is a fresh installation; when the existence check itself
    // fails, ec is set and the read below reports why.
    if (!std::filesystem::exists(path, ec) && !ec)
        return accepted;
    auto unreadable = [&](std::string_view why) {
        log::target(log::VERSION_CHECK).warn(texts::CANNOT_READ_ACCEPTED, display_path(path), why);
        return std::map<std::string, TimePoint>{};
    };
    // Two names and two dates; a larger file is not ours and is not read whole.
    constexpr std::size_t max_bytes = 64 << 10;
    auto text = read_whole_file(path, max_bytes);
    if (!text)
        return unreadable(text.error());
    auto doc = json::parse(*text);
    if (!doc || !doc->value.is_object())
        return unreadable(texts::ACCEPTED_NOT_AN_OBJECT);
    // One bad entry discards the whole record rather than just that entry, so the map returned is
    // either complete or empty.
    for (const auto& [name, value] : doc->value.items()) {
        auto time = value.is_string() ? parse_rfc3339(value.get<std::string>()) : std::nullopt;
        if (!time)
            return unreadable(fmt::format(texts::ACCEPTED_NOT_A_TIME, name));
        accepted[name] = *time;
    }
    return accepted;
}

// Written beside and renamed over, so a crash leaves the previous record.
// Anything but a file at the name (a directory, which the rename cannot
// replace) goes first, never followed if it is a link, as the record was
// already reported unreadable and is written anew.
Status write_accepted(const std::filesystem::path& path,
                      const std::map<std::string, TimePoint>& accepted) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // symlink_status looks at the name itself, so a link is removed as a link and its target left
    // alone; a missing or regular file is left for the replace below.
    if (const auto st = std::filesystem::symlink_status(path, ec);
        !ec && st.type() != std::filesystem::file_type::not_found &&
        st.type() != std::filesystem::file_type::regular) {
        std::filesystem::remove_all(path, ec);
        if (ec)
            return fail(fmt::format(texts::WRITE_ERROR, os_error(ec)));
    }
    // std::map iterates in key order, so the file lists the manifest names sorted, two-space
    // indented, with a final newline.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [name, time] : accepted)
        doc[name] = format_rfc3339(time);
    if (auto replaced = replace_file_contents(path, doc.dump(2) + "\n"); !replaced) {
        return fail(fmt::format(texts::WRITE_ERROR, replaced.error()));
    }
    return {};
}

// A signed launcher manifest never takes the launcher to a lower version;
// with an equal one (another build) the release floor guards it.
Status check_offered_launcher(std::string_view name, std::string_view offered,
                              std::string_view running) {
    // The offered version's form is checked always, even when the running version cannot be
    // compared.
    if (!numeric_version(offered)) {
        return fail(fmt::format(texts::LAUNCHER_NOT_NUMERIC, name, offered));
    }
    // Parts compare as integers, so offered "2026.0.10" passes against running "2026.0.8" (10 > 8)
    // where a text comparison would refuse it; a running version that is not numeric skips the
    // comparison.
    if (numeric_version(running) && compare_numeric_versions(offered, running) < 0) {
        return fail(fmt::format(texts::LAUNCHER_OLDER, name, offered, running));
    }
    return {};
}

// Reads `key` as a time: a failed read gives SIGNED_TIME_INVALID, an absent value
// SIGNED_TIME_MISSING, and a text parse_rfc3339 rejects SIGNED_TIME_UNREADABLE with that text
// quoted.
Result<TimePoint> required_time(const json::Record& record, std::string_view name,
                                std::string_view key) {
    auto text = record.optional_string(key);
    if (!text)
        return fail(fmt::format(texts::SIGNED_TIME_INVALID, name, key));
    if (!*text)
        return fail(fmt::format(texts::SIGNED_TIME_MISSING, name, key));
    auto time = parse_rfc3339(**text);
    if (!time)
        return fail(fmt::format(texts::SIGNED_TIME_UNREADABLE, name, key, **text));
    return *time;
}

}  // namespace

Result<ManifestTrust> built_in_trust(const std::filesystem::path& data) {
    ManifestTrust trust;
    for (auto key : config::update_public_keys())
        trust.public_keys.emplace_back(key);
    // Truncated to microseconds to match TimePoint, the resolution every manifest time is parsed
    // to.
    trust.now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Without built-in keys the floor stays at the epoch and no accepted file is named, so an
    // unreadable floor text can fail only a build that signs manifests.
    if (trust.signed_manifests()) {
        const auto floor_text = config::release_floor();
        auto floor = parse_rfc3339(floor_text);
        if (!floor) {
            return fail(fmt::format(texts::RELEASE_FLOOR_INVALID, floor_text));
        }
        trust.release_floor = *floor;
        trust.accepted_file = config::accepted_manifests_path(data);
    }
    return trust;
}

Status verify_signature(std::string_view manifest, std::string_view signature_file,
                        std::span<const std::string> public_keys) {
    // One trailing "\n" and then one "\r" are stripped, so LF and CRLF endings both leave the bare
    // base64 line.
    std::string_view line = signature_file;
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto signature = base64_decode(line);
    // Anything that does not decode to exactly 64 bytes is refused before any key is tried.
    if (!signature || signature->size() != SIGNATURE_SIZE)
        return fail(std::string(texts::NOT_A_SIGNATURE));
    // Keys are tried in order and the first match accepts; a key text that does not decode to 32
    // bytes is skipped rather than failing the check.
    for (const auto& text : public_keys) {
        auto key = base64_decode(text);
        if (key && key->size() == PUBLIC_KEY_SIZE && verified_by(manifest, *signature, *key))
            return {};
    }
    return fail(std::string(texts::SIGNATURE_DOES_NOT_MATCH));
}

Status verify_manifest_signature(HttpClient& client, std::string_view manifest_url,
                                 std::string_view name, std::string_view manifest,
                                 const ManifestTrust& trust) {
    const std::string sig_name = fmt::format("{}.sig", name);
    // The sink caps the body at SIGNATURE_FILE_LIMIT bytes, so a long reply is cut off instead of
    // held as a signature.
    net::TextSink sink(SIGNATURE_FILE_LIMIT);
    auto got = client.get(fmt::format("{}.sig", manifest_url), sink);
    if (!got) {
        // A sink error has three causes told apart here: the sink rejected the response status,
        // the body could not be decoded, or otherwise it outgrew the limit.
        if (got.error().kind == HttpError::Kind::Sink) {
            if (auto status = sink.rejected_status())
                return fail(fmt::format(texts::HTTP_STATUS, sig_name, status_text(*status)));
            if (got.error().text == net::decode_error_text())
                return fail(
                    fmt::format(texts::SIGNATURE_REQUEST_FAILED, sig_name, got.error().text));
            return fail(fmt::format(texts::SIGNATURE_TOO_LARGE, sig_name));
        }
        return fail(fmt::format(texts::SIGNATURE_REQUEST_FAILED, sig_name, got.error().text));
    }
    // Only the fetched text is checked; trust.public_keys is used as given, whether or not
    // signed_manifests() holds.
    if (auto ok = verify_signature(manifest, sink.text(), trust.public_keys); !ok)
        return fail(fmt::format(texts::BAD_SIGNATURE, sig_name, ok.error()));
    return {};
}

Status accept_manifest_dates(std::string_view name, std::string_view manifest,
                             const ManifestTrust& trust,
                             std::optional<std::string_view> offered_launcher) {
    // A text that does not parse, or is not a record, has no readable "published", so it is
    // reported as missing that key.
    auto doc = json::parse(manifest);
    if (!doc)
        return fail(fmt::format(texts::SIGNED_TIME_MISSING, name, "published"));
    auto record = json::Record::of(*doc, doc->value, name);
    if (!record)
        return fail(fmt::format(texts::SIGNED_TIME_MISSING, name, "published"));
    auto published = required_time(*record, name, "published");
    if (!published)
        return fail(published.error());
    auto expires = required_time(*record, name, "expires");
    if (!expires)
        return fail(expires.error());
    // The test is strict: with "expires" at noon, a clock at exactly noon still passes and one a
    // microsecond later is refused.
    if (trust.now > *expires) {
        return fail(
            fmt::format(texts::EXPIRED, name, format_rfc3339(*expires), format_rfc3339(trust.now)));
    }
    // A "published" ahead of this clock is tolerated up to MAX_PUBLISHED_AHEAD: 23 hours ahead
    // passes, 25 hours is refused.
    if (*published - trust.now > MAX_PUBLISHED_AHEAD) {
        return fail(fmt::format(texts::PUBLISHED_AHEAD, name, format_rfc3339(*published),
                                format_rfc3339(trust.now)));
    }
    // The floor applies even with no record, which is what stops an old manifest being replayed to
    // a fresh installation.
    if (*published < trust.release_floor) {
        return fail(fmt::format(texts::PUBLISHED_BEFORE_BUILD, name, format_rfc3339(*published),
                                format_rfc3339(trust.release_floor)));
    }
    if (offered_launcher) {
        if (auto ok = check_offered_launcher(name, *offered_launcher, trust.launcher_version); !ok)
            return ok;
    }

    // Read only after every check that needs no record, so a manifest refused earlier neither
    // reads nor rewrites the file.
    auto accepted = read_accepted(trust.accepted_file);
    const std::string key(name);
    if (auto own = accepted.find(key); own != accepted.end() && *published < own->second) {
        return fail(fmt::format(texts::PUBLISHED_BEFORE_ACCEPTED, name, format_rfc3339(*published),
                                format_rfc3339(own->second)));
    }
    // Both manifests of a release carry one "published": one older than the
    // other manifest already accepted belongs to an earlier release.
    for (const auto& [other, newest] : accepted) {
        // E.g. with launcher-version.json recorded one hour after this version.json's "published",
        // this version.json is refused as another release's.
        if (other != key && *published < newest) {
            return fail(fmt::format(texts::OF_ANOTHER_RELEASE, name, format_rfc3339(*published),
                                    other, format_rfc3339(newest)));
        }
    }
    // The same manifest fetched again, with a "published" equal to its record, is accepted without
    // rewriting the file.
    if (auto own = accepted.find(key); own != accepted.end() && *published == own->second)
        return {};
    accepted[key] = *published;
    // A failed write refuses the manifest even though all its dates passed.
    if (auto written = write_accepted(trust.accepted_file, accepted); !written) {
        return fail(fmt::format(texts::CANNOT_RECORD, name, display_path(trust.accepted_file),
                                written.error()));
    }
    return {};
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // The || chain stops at the first negative group, so the separator characters are indexed only
    // once every digit group fitted, which means the text has at least 19 characters.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // A second of 60 is accepted and simply adds 60 seconds, so "23:59:60Z" lands on the next
    // day's 00:00:00.
    if (!date.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    std::size_t at = 19;
    microseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // Each fraction digit is weighted by the next lower power of ten in microseconds: ".25"
        // gives 2*100000 + 5*10000 = 250000; from the seventh digit the scale is 0, so further
        // digits are accepted but add nothing.
        long long scale = 100000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += microseconds{(text[at] - '0') * scale};
            scale /= 10;
            ++at;
        }
        // A dot must be followed by at least one digit.
        if (at == start)
            return std::nullopt;
    }
    minutes offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        // A numeric offset is exactly six characters, sign, two digits, colon, two digits, as in
        // "+02:00", hence the step of 6 below.
        const int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
        if (oh < 0 || om < 0 || text[at + 3] != ':' || oh > 23 || om > 59)
            return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (text[at] == '-')
            offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    // Any text after the zone makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;
    TimePoint local = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + fraction;
    // Subtracting the offset gives UTC: "10:00:00+02:00" becomes 08:00:00Z, while "-05:30" adds
    // five and a half hours.
    return local - offset;
}

std::string format_rfc3339(TimePoint time) {
    using namespace std::chrono;
    // floor rounds toward the earlier day even before the epoch, so the time of day handed to
    // hh_mm_ss is never negative.
    const auto day_start = floor<days>(time);
    const year_month_day date{day_start};
    const hh_mm_ss<microseconds> clock{time - day_start};
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                    unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                    clock.seconds().count());
    // Fractions print to six digits with trailing zeros dropped: 250000 microseconds prints ".25"
    // and a whole second prints none, and parse_rfc3339 reads the text back to the same time.
    if (clock.subseconds().count() != 0) {
        std::string fraction = fmt::format(".{:06}", clock.subseconds().count());
        while (fraction.ends_with('0'))
            fraction.pop_back();
        text += fraction;
    }
    return text + "Z";
}

}  // namespace zel::version_check
