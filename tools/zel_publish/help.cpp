// The usage text of zel-publish.
#include "publish.h"

namespace zel::publish {

// Returns one fixed text and takes no input. main prints it through fmt::print("{}", usage()), so
// braces anywhere in the text are printed as they stand and never read as format fields. The text
// is also printed to stdout with exit code 0, so it can be piped or captured. Every default, limit
// and path it names is plain wording and is not read from parse_command_line or from the checks.
// Changing an option, a default or the launcher's layout therefore means changing this text by
// hand as well.
std::string usage() {
    // The raw string literal keeps the example's trailing backslashes and its double quotes
    // exactly as written, with no escaping. The text must never contain the closing sequence of a
    // raw literal. It ends with a line break just before that sequence, so the printed help ends
    // with a newline without main adding one. The paths listed under where the launcher looks
    // should stay in step with what check_contents in checks.h refuses or warns about. The three
    // extra command forms (verify, keys-of, keygen) are the other branches main dispatches on.
    return R"(Usage: zel-publish [OPTIONS] OUTPUT_DIR

Adds a release of the KESTRALVINE ZEL Client to OUTPUT_DIR, a directory that any
static web server can serve as the launcher's update base URL. The component
files and the launcher executable are copied below OUTPUT_DIR (files/ and
launcher/, in folders named by their digest, so they never change once
published), and version.json and launcher-version.json are written with their
SHA-256 digests, sizes and relative URLs. Entries of other platforms, and
components that this call does not name, are kept.

Nothing is written when the release is refused: every input is checked first
(every file named must be there), then every archive is unpacked with the
launcher's own installer in a scratch folder (an archive it cannot read is
refused with its error), the application's archive must hold the executable
the launcher starts, and no destination may equal or contain another. Only
then is OUTPUT_DIR written.

Options (each also as --option=VALUE):
  --component FIELDS       a component, repeatable. FIELDS is
                           id=ID,version=VERSION,type=archive|file,destination=DEST,file=PATH
                           (file= comes last and takes the rest, commas included;
                           spaces after the commas are allowed).
                           Archives must be .zip, .tgz or .tar.gz files; DEST is
                           relative to the launcher's data directory. With
                           strip=1 an archive whose entries all lie in one
                           top-level folder (as JDK downloads are packed) is
                           published without that folder: it is repacked, and
                           the digest is of the repacked file.
  --app-version VERSION    the release version of the application as a whole
                           (needed for the first release in OUTPUT_DIR)
  --release-date TEXT      informational
  --release-notes TEXT     informational
  --launcher PATH          the launcher executable for this platform: refused
                           unless it is a program (with its executable bit) of
                           the platform's kind ("mac-x64": Mach-O x86-64, or
                           universal with an x86-64 slice); with --signing-key,
                           unless it trusts that key (without, unless it is
                           built without keys)
  --launcher-version V     its version (needed for the first launcher in
                           OUTPUT_DIR); never lower than the one published
  --launcher-of-this-build also take a launcher of this computer's own kind
                           (e.g. ELF x86-64) for any platform: a demo or tests
  --platform KEY           the platform to publish for (default: mac-x64)
  --signing-key FILE       sign both manifests with this Ed25519 private key:
                           adds "published" and "expires" and writes
                           version.json.sig and launcher-version.json.sig.
                           Without other options it re-signs what OUTPUT_DIR
                           holds (renewing "expires"). A signed OUTPUT_DIR
                           cannot be published into without it, nor be
                           signed with another key than the one that signed it.
  --rotate-key             sign with --signing-key although OUTPUT_DIR is
                           signed by another key: only once the installed
                           launchers are built with the new key as well;
                           refused while the launcher published in OUTPUT_DIR
                           (or the one given) does not trust the new key
  --allow-older-release    sign although "published" would be older than the
                           release in OUTPUT_DIR (signed with a clock that ran
                           ahead): installations that took that release hold
                           this one back until its date has passed
  --valid-days N           days until a signed manifest expires (default: 365);
                           launchers built with keys refuse it after that
  --previous DIR           where the earlier published files of the components
                           are, anywhere below DIR and named as published (ID
                           plus extension); default: OUTPUT_DIR/files/PLATFORM.
                           Each component that changed gets a delta
                           (files/.../ID.delta) from each of the newest earlier
                           versions, listed under "deltas" in its entry;
                           launchers with that version installed download only
                           the delta. A delta over 60 % of the full file is not
                           published. One line per component tells the
                           delta's size against the full file, or why there is
                           none.
  --delta-depth N          how many earlier versions get a delta (default: 3)
  --no-deltas              make no deltas
  --rollout N              offer the release to N % of the installations for
                           now (0 to 100; default: 100). Each installation
                           has a bucket per release from its random id; it
                           takes the release when its bucket is below N, and
                           once started, completes it whatever N becomes.
                           Without --component or --app-version it re-writes
                           the rollout of the release OUTPUT_DIR holds (with
                           --signing-key when it is signed): widen, halt (0)
                           or narrow it without rebuilding anything.
  --critical               offer the release to every installation at once,
                           whatever --rollout says (a security fix). Every
                           publish writes exactly what it is given: without
                           --critical the release is not critical.
  --background             let installations that can start the version they
                           have start it at once, download the release after
                           the launch and swap it in at their next start (a
                           large, ordinary release). Every publish writes
                           exactly what it is given: without --background
                           (also a --rollout N alone) the release installs
                           before the launch. Not with --critical.
  --version                show zel-publish's version
  -h, --help               show this help

Published files are readable by everyone (mode 0644, the launcher 0755),
whatever the mode of their source.

To roll back, publish the old files again under a higher --app-version (and
sign them with fresh dates): launchers with keys refuse an older signed
version.json, so a restored backup of OUTPUT_DIR is refused as a replay.

       zel-publish verify DIR --public-key KEY [--public-key KEY] [--platform KEY]

Checks DIR as a launcher built with the public KEY (or two during a rotation)
would: the signatures of both manifests, "published" and "expires" (and the days
left), and that every file they name is there, readable by others, and of the
listed digest and size, including each delta and the earlier file it starts from.
Exits with 1 and names each problem when one is found.

       zel-publish keys-of LAUNCHER

Prints the kind of executable LAUNCHER is, the update keys it trusts (base64,
as ZEL_UPDATE_PUBLIC_KEYS took them) and its release floor: what zel-publish
checks before it publishes a launcher.

       zel-publish keygen FILE

Writes a new Ed25519 private key to FILE (PEM, mode 0600; an existing file is
never overwritten) and prints its public key, the base64 of its raw 32 bytes,
as one line: build the launcher with -DZEL_UPDATE_PUBLIC_KEYS=<that line>.

Where the launcher looks for what it starts:
  app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client  (destination "app")
  jre/bin/java                                  (destination "jre")
  java/electron-backend.jar                     (destination "java/electron-backend.jar")
  ui/index.html, optional                       (destination "ui")

Example:
  zel-publish --app-version 1.0.0 \
    --component id=jre,version=17.0.9,type=archive,destination=jre,file=jre.tar.gz \
    --component id=backend,version=1.0.0,type=file,destination=java/electron-backend.jar,file=backend.jar \
    --component id=app,version=1.0.0,type=archive,destination=app,file=app.zip \
    --launcher build/zel_launcher --launcher-version 2026.0.8 \
    public/
)";
}

}  // namespace zel::publish
