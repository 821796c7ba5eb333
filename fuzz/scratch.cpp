// Scratch area and confinement check shared by the fuzz targets.
#include "scratch.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"

namespace zel::fuzz {

namespace fs = std::filesystem;

namespace {

constexpr rlim_t MAX_FILE_SIZE = 1 << 20;

Scratch make(const char* archive_name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{MAX_FILE_SIZE, MAX_FILE_SIZE};
    setrlimit(RLIMIT_FSIZE, &limit);
    Scratch s;
    s.root = pattern;
    s.archive = s.root / archive_name;
    // Deep enough that a run of ".." steps escaping the destination still
    // lands inside the area, where the check sees it.
    s.destination = s.root / "d1" / "d2" / "d3" / "d4" / "d5" / "d6" / "d7" / "d8" / "dest";
    fs::create_directories(s.destination.parent_path());
    return s;
}

}  // namespace

const Scratch& prepare(const char* archive_name, const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch = make(archive_name);
    std::ofstream out(scratch.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return scratch;
}

void check_confined(const Scratch& scratch) {
    std::error_code ec;
    // Everything in the area must be the archive, an ancestor of the
    // destination, inside the destination, or the installer's record of the
    // destination's files, kept beside it in the root it was given.
    const fs::path records =
        scratch.destination.parent_path() / std::string(config::INSTALLED_FILES_DIR_NAME);
    for (auto it = fs::recursive_directory_iterator(scratch.root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (p == scratch.archive) {
            continue;
        }
        if (p == records) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = fs::relative(p, scratch.root).string();
        const std::string dest_rel = fs::relative(scratch.destination, scratch.root).string();
        const bool ancestor = dest_rel.starts_with(rel) &&
                              (dest_rel.size() == rel.size() || dest_rel[rel.size()] == '/');
        const bool inside = rel.starts_with(dest_rel + "/");
        if (!ancestor && !inside) {
            std::fprintf(stderr, "write outside the destination: %s\n", p.c_str());
            std::abort();
        }
        if (p == scratch.destination) {
            it.disable_recursion_pending();  // the destination's own tree may hold anything
        }
    }
}

}  // namespace zel::fuzz
