// What the publishing checks before it writes anything, beyond the texts of
// the command line: that every archive unpacks with the launcher's own
// installer and holds what the launcher starts, that no two destinations
// overlap, and that a signed directory keeps its key. Each check either
// refuses the release (an error) or lets it through with warnings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "publish.h"
#include "version_check/manifest.h"

namespace zel::publish {

class SigningKey;

// Refuses two components whose destinations are equal or one contains the
// other, compared step by step ignoring ASCII case, as the launcher compares
// its own entries in the data directory: installing one would replace the
// other, so every start would install again. Only pairs with a component of
// `given` are looked at, so a directory that already holds such a pair can
// still be mended by republishing one of them.
[[nodiscard]] Status check_overlaps(const std::vector<version_check::ComponentManifest>& components,
                                    const std::vector<ComponentInput>& given);

// Unpacks the archive of `c` into the empty `tree` with the installer the
// launcher runs (every entry read, every CRC checked, every link rule
// applied), and refuses it with the installer's own text when it fails.
[[nodiscard]] Status unpack_as_launcher(const ComponentInput& c, const fs::path& tree);

// Checks what component `c` puts where the launcher looks (`tree`: its
// unpacked archive, empty for a file component): refuses an application
// component without the executable the launcher starts and an archive with
// no file at all; yields warnings for a runtime without "bin/java" and a
// backend jar elsewhere than where the application is pointed.
[[nodiscard]] Result<std::vector<std::string>> check_contents(const ComponentInput& c,
                                                              const fs::path& tree);

// The file beside the signatures that names the public key they were made
// with, so that signing with another key can name both.
inline constexpr std::string_view SIGNING_KEY_RECORD = "signing-key.pub";

// Refuses to sign `out` with `key` when its signatures were made with another
// key, unless `rotate` is set: launchers built with the old key only would
// refuse the release and silently stop updating. Yields whether the
// signatures are of another key (a rotation).
[[nodiscard]] Result<bool> check_same_key(const fs::path& out, const SigningKey& key, bool rotate);

// Refuses a --signing-key file that holds a public key, as keygen prints it.
[[nodiscard]] Status check_not_public_key(const fs::path& file);

}  // namespace zel::publish
