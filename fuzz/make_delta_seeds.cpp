// Writes the seed corpus of the delta fuzz target: real packages made by the
// delta maker from the fuzz target's installed tree to a few next versions
// (a patched file, new and removed entries, a changed link and modes, times
// kept, an unchanged tree, a file component). Usage: make_delta_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "delta/delta.h"
#include "delta_maker/delta_maker.h"
#include "delta_tree.h"

namespace fs = std::filesystem;
namespace delta = zel::delta;
namespace delta_maker = zel::delta_maker;

namespace {

void append(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

bool made(const zel::Result<delta_maker::MakeStats>& r, const fs::path& out) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", out.c_str(), r.error().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_delta_seeds DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];
    const fs::path work = dir / ".work";
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path old_tree = work / "old";
    zel::fuzz::write_installed_tree(old_tree);

    bool ok = true;
    {
        const fs::path next = work / "same";
        zel::fuzz::write_installed_tree(next);
        ok &= made(delta_maker::make_tree(old_tree, next, dir / "unchanged.zeldelta"),
                   dir / "unchanged.zeldelta");
    }
    {
        const fs::path next = work / "changed";
        zel::fuzz::write_installed_tree(next);
        append(next / "lib" / "app", "record 1001;");
        fs::remove(next / "README.txt");
        fs::create_directories(next / "share" / "doc");
        append(next / "share" / "doc" / "NEWS", "new in this version\n");
        fs::remove(next / "lib" / "run");
        fs::create_symlink("../share/doc/NEWS", next / "lib" / "run");
        fs::permissions(next / "lib" / "modules" / "core.cfg", fs::perms(0600));
        ok &= made(delta_maker::make_tree(old_tree, next, dir / "changed.zeldelta"),
                   dir / "changed.zeldelta");
        ok &= made(delta_maker::make_tree(old_tree, next, dir / "changed-times.zeldelta",
                                          {.keep_times = true, .level = 3}),
                   dir / "changed-times.zeldelta");
    }
    {
        const fs::path next = work / "README.txt";
        std::ofstream(next, std::ios::binary) << "read me, again\n";
        ok &= made(delta_maker::make_file(old_tree / "README.txt", next, dir / "file.zeldelta"),
                   dir / "file.zeldelta");
    }
    fs::remove_all(work);
    return ok ? 0 : 1;
}
