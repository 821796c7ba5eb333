// Fetching the two manifests with the run's client: request, status check,
// whole body, strict decoding, each failure in the fixed words of its step.
// Nothing here logs; the workflow decides what a failure means.
#include "version_check/version_check.h"

#include <type_traits>

#include <fmt/format.h>

#include "config/config.h"
#include "version_check/texts.h"

namespace zel::version_check {

using net::decode_error_text;
using net::HttpClient;
using net::HttpError;
using net::status_text;

namespace {

// The one path both manifest fetches share. The body is read whole into a TextSink capped at
// MAX_MANIFEST_BYTES. With signed manifests, the signature over those exact bytes is checked
// before parsing, and the validity dates after it. `name` is the manifest's file name in every
// failure text.
template <class Manifest>
Result<Manifest> fetch(HttpClient& client, const std::string& url, std::string_view name,
                       Result<Manifest> (*parse)(std::string_view), const ManifestTrust& trust) {
    net::TextSink sink(MAX_MANIFEST_BYTES);
    auto got = client.get(url, sink);
    if (!got) {
        // The kind of failure picks the wording. A Sink failure reads as HTTP_STATUS when the sink
        // refused the response's status, and as a reading failure otherwise. A Body failure is
        // FAILED_TO_PARSE. Builder, Request and Redirect are FAILED_TO_FETCH.
        switch (got.error().kind) {
            case HttpError::Kind::Sink:
                if (auto status = sink.rejected_status())
                    return fail(fmt::format(texts::HTTP_STATUS, name, status_text(*status)));
                return fail(fmt::format(texts::FAILED_TO_PARSE, name, got.error().text));
            case HttpError::Kind::Body:
                return fail(fmt::format(texts::FAILED_TO_PARSE, name, got.error().text));
            case HttpError::Kind::Builder:
            case HttpError::Kind::Request:
            case HttpError::Kind::Redirect:
                return fail(fmt::format(texts::FAILED_TO_FETCH, name, got.error().text));
        }
    }
    // Nothing of a signed manifest is read before its signature holds.
    if (trust.signed_manifests()) {
        // The signature is checked over sink.text(), the same bytes that parse reads next, so the
        // text that was verified is the text that is read.
        if (auto ok = verify_manifest_signature(client, url, name, sink.text(), trust); !ok)
            return fail(fmt::format(texts::FAILED_TO_FETCH, name, ok.error()));
    }
    // The reader's own message stays out of the text on purpose.
    auto manifest = parse(sink.text());
    if (!manifest)
        return fail(fmt::format(texts::FAILED_TO_PARSE, name, decode_error_text()));
    if (trust.signed_manifests()) {
        std::optional<std::string_view> offered_launcher;
        // Only the launcher manifest offers a launcher version. For version.json, offered_launcher
        // stays empty, and the date check gets no launcher to judge.
        if constexpr (std::is_same_v<Manifest, LauncherVersionManifest>)
            offered_launcher = manifest->version;
        if (auto ok = accept_manifest_dates(name, sink.text(), trust, offered_launcher); !ok)
            return fail(fmt::format(texts::FAILED_TO_FETCH, name, ok.error()));
    }
    return std::move(*manifest);
}

}  // namespace

Result<LauncherVersionManifest> fetch_launcher_manifest(HttpClient& client,
                                                        std::string_view base_url,
                                                        const ManifestTrust& trust) {
    return fetch<LauncherVersionManifest>(client, config::launcher_manifest_url(base_url),
                                          "launcher-version.json", &parse_launcher_manifest, trust);
}

Result<VersionManifest> fetch_version_manifest(HttpClient& client, std::string_view base_url,
                                               const ManifestTrust& trust) {
    return fetch<VersionManifest>(client, config::version_manifest_url(base_url), "version.json",
                                  &parse_version_manifest, trust);
}

// These overloads first build the built-in trust for the run's data directory. A trust that cannot
// be built fails as FAILED_TO_FETCH about the manifest's name, before any request is made.
Result<LauncherVersionManifest> fetch_launcher_manifest(HttpClient& client,
                                                        const ManifestSource& source) {
    auto trust = built_in_trust(source.data_dir);
    if (!trust)
        return fail(fmt::format(texts::FAILED_TO_FETCH, "launcher-version.json", trust.error()));
    return fetch_launcher_manifest(client, source.base_url, *trust);
}

Result<VersionManifest> fetch_version_manifest(HttpClient& client, const ManifestSource& source) {
    auto trust = built_in_trust(source.data_dir);
    if (!trust)
        return fail(fmt::format(texts::FAILED_TO_FETCH, "version.json", trust.error()));
    return fetch_version_manifest(client, source.base_url, *trust);
}

}  // namespace zel::version_check
