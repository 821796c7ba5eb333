/*
 * Builds and drives end-to-end launcher cases. SetUp creates the home, apps, public and work
 * folders under a temporary directory and starts an HTTP server on public_dir(). Helpers build
 * small trees in work(), pack them with the system's tar or zip, copy the bytes into
 * public_dir()/files and describe them as Components whose hashes and sizes are written into
 * version.json and launcher-version.json. The launcher runs through the isolating script with HOME
 * and ZEL_UPDATE_URL set. Results are read back from its log, the server's request list, /proc and
 * the records the scripted application leaves in HOME. Publishing must happen before run_launcher
 * or install_first, because the launcher fetches whatever public_dir() holds when it runs.
 */
#include "e2e/e2e_fixture.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"

namespace zel::e2e {

using testing::read_file;
using testing::write_file;

// Path of the application's executable relative to the app tree; make_app_tree writes its script
// here, and expected_state and bundle_link repeat the same path below their own prefixes.
const char* const APP_SCRIPT_PATH =
    "KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client";

namespace {

// Always run with apps() as its first argument and the launcher to start as its second (see
// launcher_options and start_launcher).
const fs::path ISOLATE = fs::path(ZEL_SOURCE_DIR) / "scripts" / "with-private-applications.sh";
const fs::path PUBLISH = ZEL_PUBLISH_BINARY;

// Turns a non-zero exit into a runtime_error carrying the program's stderr, so a failing tar or
// zip stops the case during setup instead of leaving an archive missing.
void run_or_fail(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) {
    testing::ProcessOptions options;
    options.args = std::move(args);
    options.cwd = cwd;
    auto result = testing::run_process(program, options);
    if (result.exit_code != 0) {
        throw std::runtime_error(program.string() + " failed: " + result.err);
    }
}

// As root, a trial `unshare --mount true` must exit 0, otherwise SetUp skips the case.
bool can_isolate_applications() {
    if (geteuid() != 0) {
        return true;  // the launcher cannot create "/Applications" without root anyway
    }
    testing::ProcessOptions options;
    options.args = {"--mount", "true"};
    return testing::run_process("/usr/bin/unshare", options).exit_code == 0;
}

}  // namespace

// The skip check comes first so a skipped case creates nothing; public_dir() exists before the
// server is pointed at it.
void LauncherE2E::SetUp() {
    if (!can_isolate_applications()) {
        GTEST_SKIP() << "running as root without mount namespaces: the launcher would write to "
                        "/Applications";
    }
    fs::create_directories(home());
    fs::create_directories(apps());
    fs::create_directories(public_dir());
    fs::create_directories(work());
    server_.emplace();
    server_->serve_directory(public_dir());
}

// The url is relative ("files/<name>"), and sha256 and size come from the same bytes that were
// written, so the manifest matches what the server sends; e.g. bytes "backend jar v1" give size
// 14.
Component LauncherE2E::publish_bytes(const std::string& id, const std::string& version,
                                     const std::string& name, const std::string& bytes,
                                     const std::string& type, const std::string& destination) {
    write_file(public_dir() / "files" / name, bytes);
    return Component{id,           version, "files/" + name, sha256_hex(bytes),
                     bytes.size(), type,    destination};
}

// An old archive is removed first because zip adds to an existing archive rather than replacing
// it. A name ending in ".zip" selects zip (-r recurse, -y keep symlinks as links), anything else a
// gzipped tar; both run inside `tree` on ".", so entries are relative to the tree's root.
fs::path LauncherE2E::make_archive(const fs::path& tree, const std::string& archive_name) {
    fs::path archive = work() / archive_name;
    fs::remove(archive);
    if (archive_name.ends_with(".zip")) {
        run_or_fail("/usr/bin/zip", {"-qry", archive.string(), "."}, tree);
    } else {
        run_or_fail("/bin/tar", {"-czf", archive.string(), "-C", tree.string(), "."}, tree);
    }
    return archive;
}

Component LauncherE2E::publish_tree(const std::string& id, const std::string& version,
                                    const fs::path& tree, const std::string& archive_name,
                                    const std::string& destination) {
    // The work copy gets a "made-" prefix, so it cannot overwrite the fixed names release_args
    // builds in work() ("jre.tar.gz", "ui.zip"); only the published copy carries `archive_name`.
    const fs::path archive = make_archive(tree, "made-" + archive_name);
    return publish_bytes(id, version, archive_name, read_file(archive), "archive", destination);
}

// The tree is removed first so files from an earlier tag cannot end up in the new archive. Each
// run of the script names its record after nanosecond time and shell pid, and writes the tag,
// argument count, cwd, sorted environment, then "--fds" followed by lines of descriptor numbers
// and targets; app_env and tag_of read this layout.
fs::path LauncherE2E::make_app_tree(const std::string& tag) {
    fs::path tree = work() / ("app-" + tag);
    fs::remove_all(tree);
    // Written to a temporary name and renamed, so a record is never seen half-written.
    // The shell's own pipe to sed may close while ls lists it: that is no error.
    write_file(tree / APP_SCRIPT_PATH,
               "#!/bin/sh\n"
               "n=$(date +%s%N)-$$\n"
               "out=\"$HOME/app-run-$n.txt\"\n"
               "{ echo \"tag=" +
                   tag +
                   "\"; echo \"args=$#\"; echo \"cwd=$(pwd)\"; env | sort; "
                   "echo \"--fds\"; ls -l /proc/$$/fd 2>/dev/null | sed -n \"s/.* \\([0-9]*\\) -> "
                   "/\\1 /p\"; } "
                   "> \"$out.tmp\"\n"
                   "mv \"$out.tmp\" \"$out\"\n");
    // Executable mode is set before packing, so zip stores it in the archive.
    fs::permissions(tree / APP_SCRIPT_PATH, fs::perms(0755));
    return tree;
}

fs::path LauncherE2E::make_jre_tree() {
    fs::path tree = work() / "jre";
    fs::remove_all(tree);
    write_file(tree / "bin" / "java", "#!/bin/sh\necho java stand-in\n");
    fs::permissions(tree / "bin" / "java", fs::perms(0644));  // made executable on unpacking
    write_file(tree / "lib" / "modules", "not a program");
    // The version here matches the "17.0.9" that standard_components and release_args give the jre
    // component.
    write_file(tree / "release", "JAVA_VERSION=\"17.0.9\"\n");
    return tree;
}

fs::path LauncherE2E::make_ui_tree() {
    fs::path tree = work() / "ui";
    fs::remove_all(tree);
    write_file(tree / "index.html", "<!doctype html><title>ui</title>");
    write_file(tree / "assets" / "app.js", "console.log('ui');");
    return tree;
}

// The tag goes into every published name, so releases with different tags have distinct urls and
// hashes, and the app script records it so tag_of can tell which release ran. Components appear in
// the order jre, backend, app, ui.
std::vector<Component> LauncherE2E::standard_components(const std::string& tag) {
    return {
        publish_tree("jre", "17.0.9", make_jre_tree(), "jre-" + tag + ".tar.gz", "jre"),
        publish_bytes("backend", "1.0.0", "backend-" + tag + ".jar", "backend jar " + tag, "file",
                      "java/electron-backend.jar"),
        publish_tree("app", "1.0.0", make_app_tree(tag), "app-" + tag + ".zip", "app"),
        publish_tree("ui", "1.0.0", make_ui_tree(), "ui-" + tag + ".zip", "ui"),
    };
}

void LauncherE2E::write_version_manifest(const std::vector<Component>& components,
                                         const std::string& version, const std::string& platform) {
    // ordered_json keeps insertion order, so keys and components appear exactly as given rather
    // than sorted.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : components) {
        list.push_back({{"id", c.id},
                        {"version", c.version},
                        {"url", c.url},
                        {"sha256", c.sha256},
                        {"size", c.size},
                        {"type", c.type},
                        {"destination", c.destination}});
    }
    // Only `platform` gets components; passing another platform publishes a manifest without
    // mac-x64 entries. releaseNotes is written as JSON null.
    nlohmann::ordered_json doc{{"version", version},
                               {"releaseDate", "2026-12-01"},
                               {"releaseNotes", nullptr},
                               {"platforms", {{platform, {{"components", list}}}}}};
    write_version_json_text(doc.dump(2));
}

void LauncherE2E::write_version_json_text(const std::string& text) {
    write_file(public_dir() / "version.json", text);
}

void LauncherE2E::write_launcher_manifest_for_current_binary() {
    // The bytes are read once, so the published file, its hash and its size always agree.
    std::string bytes = read_file(launcher_);
    write_file(public_dir() / "launcher" / "zel_launcher", bytes);
    write_launcher_manifest("launcher/zel_launcher", sha256_hex(bytes), bytes.size());
}

void LauncherE2E::write_launcher_manifest(const std::string& url, const std::string& sha256,
                                          std::uint64_t size) {
    // Always lists only mac-x64, with the same launcher version that expected_state writes as
    // launcherVersion and release_args passes to zel-publish.
    nlohmann::ordered_json doc{
        {"version", "2026.0.8"},
        {"platforms", {{"mac-x64", {{"url", url}, {"sha256", sha256}, {"size", size}}}}}};
    write_file(public_dir() / "launcher-version.json", doc.dump(2));
}

// Rewrites work()/backend.jar on every call and rebuilds the jre and ui archives from fresh trees
// under fixed names, replacing earlier ones; each --component value is a comma-separated list of
// key=value pairs ending in the source file.
std::vector<std::string> LauncherE2E::release_args(const std::string& app_version,
                                                   const fs::path& app_archive,
                                                   const std::string& backend) {
    write_file(work() / "backend.jar", backend);
    return {
        "--app-version",
        app_version,
        "--component",
        "id=jre,version=17.0.9,type=archive,destination=jre,file=" +
            make_archive(make_jre_tree(), "jre.tar.gz").string(),
        "--component",
        "id=backend,version=1.0.0,type=file,destination=java/electron-backend.jar,file=" +
            (work() / "backend.jar").string(),
        "--component",
        "id=app,version=" + app_version +
            ",type=archive,destination=app,file=" + app_archive.string(),
        "--component",
        "id=ui,version=1.0.0,type=archive,destination=ui,file=" +
            make_archive(make_ui_tree(), "ui.zip").string(),
        "--launcher",
        launcher_.string(),
        "--launcher-version",
        "2026.0.8",
        // This build is ELF here, published for "mac-x64" as the tests run it.
        "--launcher-of-this-build",
    };
}

testing::ProcessResult LauncherE2E::run_zel_publish(std::vector<std::string> args) {
    testing::ProcessOptions options;
    options.args = std::move(args);
    // The publish directory goes last as the output argument; cwd is work(), so relative paths in
    // `args` resolve there.
    options.args.push_back(public_dir().string());
    options.cwd = work();
    return testing::run_process(PUBLISH, options);
}

// at() throws on a missing key, so a manifest lacking mac-x64 or a component field fails the case
// with an exception; array order is kept.
std::vector<Component> LauncherE2E::published_components() {
    auto doc = nlohmann::json::parse(read_file(public_dir() / "version.json"));
    std::vector<Component> components;
    for (const auto& c : doc.at("platforms").at("mac-x64").at("components")) {
        components.push_back(Component{c.at("id"), c.at("version"), c.at("url"), c.at("sha256"),
                                       c.at("size"), c.at("type"), c.at("destination")});
    }
    return components;
}

// Produces the exact text, two-space indentation and separators included, because callers compare
// it byte for byte with the launcher's file.
std::string LauncherE2E::expected_state(const std::vector<Component>& components,
                                        const std::string& app_version) const {
    // Components appear sorted by id in what the launcher writes.
    std::vector<Component> sorted = components;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    // Each entry lists the launch targets below its destination that its
    // installation left on disk, which is what is there now.
    const std::string launch_targets[] = {
        "app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client",
        "jre/bin/java",
        "java/electron-backend.jar",
    };
    std::string entries;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        std::string provides;
        for (const std::string& target : launch_targets) {
            // For target "jre/bin/java" and destination "jre" this gives "bin/java" (counted); for
            // destination "app" it gives "../jre/bin/java" (skipped). A destination equal to the
            // target, such as "java/electron-backend.jar", gives "." and is counted.
            const fs::path below = fs::path(target).lexically_relative(sorted[i].destination);
            if (!below.empty() && *below.begin() != ".." && fs::exists(data() / target)) {
                // Each target after the first is preceded by a comma; one target renders as [ then
                // a newline, 8 spaces, "jre/bin/java", a newline, 6 spaces and ]. No targets gives
                // "[]".
                provides += fmt::format("{}\n        \"{}\"", provides.empty() ? "" : ",", target);
            }
        }
        entries += fmt::format(
            "    \"{}\": {{\n      \"version\": \"{}\",\n      \"sha256\": \"{}\",\n"
            "      \"provides\": {}\n    }}{}\n",
            sorted[i].id, sorted[i].version, sorted[i].sha256,
            provides.empty() ? "[]" : "[" + provides + "\n      ]",
            i + 1 < sorted.size() ? "," : "");
    }
    return fmt::format(
        "{{\n  \"appVersion\": \"{}\",\n  \"launcherVersion\": \"2026.0.8\",\n  \"components\": "
        "{{\n{}  }},\n"
        "  \"installed\": true,\n  \"installPath\": \"{}\"\n}}",
        app_version, entries, installed_launcher().string());
}

namespace {

// The display, log-level and colour variables and all proxy variables are removed, so neither the
// developer's display nor a proxy reaches the launcher and the loopback server is contacted
// directly. `extra_env` is applied last and may therefore override HOME or ZEL_UPDATE_URL.
testing::ProcessOptions launcher_options(const fs::path& launcher, const fs::path& home,
                                         const fs::path& apps, const std::string& base_url,
                                         const std::map<std::string, std::string>& extra_env) {
    testing::ProcessOptions options;
    options.args = {apps.string(), launcher.string()};
    options.set_env["HOME"] = home.string();
    options.set_env["ZEL_UPDATE_URL"] = base_url;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SPDLOG_LEVEL", "NO_COLOR"};
    options.unset_env.insert(options.unset_env.end(), testing::PROXY_VARIABLES.begin(),
                             testing::PROXY_VARIABLES.end());
    for (const auto& [k, v] : extra_env)
        options.set_env[k] = v;
    options.cwd = home;
    options.timeout = std::chrono::seconds(120);
    return options;
}

}  // namespace

LauncherE2E::Run LauncherE2E::run_launcher(const std::map<std::string, std::string>& extra_env,
                                           const std::optional<fs::path>& program) {
    Run run;
    auto options = launcher_options(launcher_, home(), apps(), update_url(), extra_env);
    // Replaces only the second script argument, the launcher to start; apps() stays first.
    if (program)
        options.args[1] = program->string();
    run.process = testing::run_process(ISOLATE, options);
    std::error_code ec;
    // The error_code overload keeps a missing home or data folder from throwing; log stays empty
    // when the launcher wrote none.
    if (fs::exists(data() / "launcher.log", ec)) {
        run.log = read_file(data() / "launcher.log");
    }
    return run;
}

void LauncherE2E::install_first(const std::vector<Component>& components) {
    write_version_manifest(components);
    write_launcher_manifest_for_current_binary();
    auto run = run_launcher();
    // stderr must be empty; on failure the launcher's log is printed to show why.
    ASSERT_EQ(run.process.err, "") << run.log;
}

pid_t LauncherE2E::start_launcher(const std::optional<fs::path>& program) {
    auto options = launcher_options(launcher_, home(), apps(), update_url(), {});
    // Computed before fork so the child only touches data prepared by the parent.
    const std::string started = program ? program->string() : launcher_.string();
    pid_t pid = fork();
    if (pid == 0) {
        // The child applies the same environment as launcher_options by hand, since it execs the
        // script directly instead of going through run_process.
        for (const auto& name : options.unset_env)
            unsetenv(name.c_str());
        for (const auto& [k, v] : options.set_env)
            setenv(k.c_str(), v.c_str(), 1);
        // Exit code 126 marks a failed chdir and 127 a failed exec. The parent never waits, so the
        // caller must reap the pid.
        if (chdir(home().c_str()) != 0)
            _exit(126);
        // Closes descriptors 3 to 1023, so the started process inherits only stdin, stdout and
        // stderr from the test within that range.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execl(ISOLATE.c_str(), ISOLATE.c_str(), apps().c_str(), started.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// Checks `started` itself first, then scans /proc for a direct child of `started` whose comm
// matches, every 2 ms until the deadline. Because the deadline is tested after a full scan, even a
// zero timeout gets one scan. The two names compared are the kernel's truncated forms, with comm's
// trailing newline.
pid_t LauncherE2E::launcher_process(pid_t started, std::chrono::milliseconds timeout) {
    // The kernel's short names of our launcher binaries (15 characters at most).
    auto is_launcher = [](pid_t pid) {
        std::string comm;
        try {
            comm = read_file(fs::path("/proc") / std::to_string(pid) / "comm");
        } catch (const std::exception&) {
            return false;
        }
        return comm == "zel_launcher\n" || comm == "KESTRALVINE ZEL\n";
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (is_launcher(started))
            return started;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            // Only numeric /proc entries are processes; other entries are skipped.
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string stat;
            try {
                stat = read_file(entry.path() / "stat");
            } catch (const std::exception&) {
                continue;
            }
            // "pid (comm) state ppid ...": comm may hold blanks, so read after its ')'.
            std::istringstream rest(stat.substr(stat.rfind(')') + 1));
            std::string state;
            pid_t parent = 0;
            // After the last ')' the fields are state, then parent pid; "42 (a b) S 7 ..." gives
            // state "S" and parent 7.
            rest >> state >> parent;
            pid_t pid = std::stoi(name);
            if (parent == started && is_launcher(pid))
                return pid;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reads each candidate's /proc/<pid>/fd links with error_code overloads, so a process that has
// exited is skipped silently; the break adds each pid at most once.
std::vector<pid_t> LauncherE2E::processes_writing_launcher_download(
    const std::vector<pid_t>& candidates) {
    std::vector<pid_t> writing;
    for (pid_t pid : candidates) {
        std::error_code ec;
        for (const auto& fd :
             fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
            std::error_code link_ec;
            fs::path target = fs::read_symlink(fd.path(), link_ec);
            if (!link_ec && target.filename() == "launcher_update_tmp") {
                writing.push_back(pid);
                break;
            }
        }
    }
    return writing;
}

// Polls the server's request list every millisecond for an exact match such as
// "/launcher/zel_launcher-2"; a zero timeout returns false without looking.
bool LauncherE2E::wait_for_request(const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto paths = server_->requested_paths();
        if (std::find(paths.begin(), paths.end(), path) != paths.end())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string LauncherE2E::offer_new_launcher(std::chrono::milliseconds chunk_delay,
                                            std::size_t chunk_size) {
    // The appended mark makes the hash differ from the running build, so the launcher sees a new
    // one. Chunked sending with a delay keeps the download open long enough for
    // processes_writing_launcher_download to observe it.
    std::string offered = read_file(launcher_) + std::string("\n-- build 2 --\n");
    testing::HttpResponse response;
    response.body = offered;
    response.framing = testing::HttpResponse::Framing::Chunked;
    response.chunk_size = chunk_size;
    response.chunk_delay = chunk_delay;
    server_->route("/launcher/zel_launcher-2", response);
    // The manifest url has no leading slash, while the route and the requested path do.
    write_launcher_manifest("launcher/zel_launcher-2", sha256_hex(offered), offered.size());
    return offered;
}

fs::path LauncherE2E::bundle_link() const {
    // Without root the launcher cannot create "/Applications" and uses the
    // home folder's.
    fs::path applications = geteuid() == 0 ? apps() : home() / "Applications";
    return applications / "KESTRALVINE ZEL Client.app" / "Contents" / "MacOS" /
           "KESTRALVINE ZEL Client";
}

// Polls HOME every 20 ms until at least `expected` records exist or the deadline passes, then
// returns whatever exists, possibly fewer.
std::vector<std::string> LauncherE2E::app_runs(std::size_t expected,
                                               std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<fs::path> found;
    while (true) {
        found.clear();
        for (const auto& entry : fs::directory_iterator(home())) {
            auto name = entry.path().filename().string();
            // A record still being written ends in ".txt.tmp" and is not matched, so only complete
            // records are read.
            if (name.starts_with("app-run-") && name.ends_with(".txt"))
                found.push_back(entry.path());
        }
        if (found.size() >= expected || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Names begin with nanosecond time, so sorting puts older runs first while the timestamps have
    // equal digit counts.
    std::sort(found.begin(), found.end());
    std::vector<std::string> records;
    for (const auto& path : found)
        records.push_back(read_file(path));
    return records;
}

// Reading stops at "--fds". Each line is split at its first '=', so values may contain '=', and
// the tag=, args= and cwd= lines also become keys. Lines without '=' are skipped, and a later
// duplicate key overwrites an earlier one.
std::map<std::string, std::string> LauncherE2E::app_env(const std::string& record) {
    std::map<std::string, std::string> env;
    for (const std::string& line : testing::lines_of(record)) {
        if (line == "--fds")
            break;
        auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

std::vector<std::string> LauncherE2E::file_requests() const {
    std::vector<std::string> paths;
    // Keeps the server's request order, repeats included.
    for (const auto& path : server_->requested_paths()) {
        if (path.starts_with("/files/"))
            paths.push_back(path);
    }
    return paths;
}

std::string LauncherE2E::launcher_binary_sha256() const {
    return sha256_hex(read_file(launcher_));
}

// Links are tested first because is_directory follows them. A file's value is its permission bits
// in decimal followed by its bytes; mode 0755 gives "493 ...".
std::map<std::string, std::string> LauncherE2E::contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            out[key] = "link " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[key] = "dir";
        } else {
            out[key] = std::to_string(static_cast<unsigned>(e.status().permissions())) + " " +
                       testing::read_file(e.path());
        }
    }
    return out;
}

std::string LauncherE2E::tag_of(const std::string& run_record) {
    // For "tag=v1\nargs=0" at is 0 and the newline is at 6, giving substr(4, 2) = "v1"; with no
    // newline after the tag, the rest of the record is returned.
    const auto at = run_record.find("tag=");
    return at == std::string::npos ? ""
                                   : run_record.substr(at + 4, run_record.find('\n', at) - at - 4);
}

void LauncherE2E::on_private_tmpfs(const char* tmpfs_options, const char* what,
                                   const std::function<void()>& body) {
    // The child creates data() on the real disk first so the mount point exists. It then enters a
    // new mount namespace and makes "/" recursively private, so the tmpfs mounted over data() is
    // not seen by the parent. Any setup failure exits 77, which the parent turns into a skip.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fs::create_directories(data());
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("zel-data", data().c_str(), "tmpfs", 0, tmpfs_options) != 0) {
            ::_exit(77);
        }
        // The child's exit code reports whether `body` recorded a gtest failure in the child's
        // copy of the test, since those results never reach the parent otherwise.
        body();
        ::umount2(data().c_str(), MNT_DETACH);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails here instead of being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << what;
}

}  // namespace zel::e2e
