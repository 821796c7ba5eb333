// The delta fuzz target's installed tree.
#include "delta_tree.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>

namespace zel::fuzz {

namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is written and closed before its permission bits are set
// explicitly; the result does not depend on the umask.
void write(const fs::path& p, const std::string& content, fs::perms perms) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(p, perms);
}

}  // namespace

void write_installed_tree(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "lib" / "modules");
    write(dir / "bin" / "run.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/../lib/app\" \"$@\"\n",
          fs::perms(0755));
    // Repetitive but not uniform, so a patch against it is much smaller than
    // the file.
    std::string data;
    // Gives 2000 records whose numbers jump around (i = 1 gives 919, i = 2 gives 838), so lines
    // repeat without forming a uniform run.
    for (int i = 0; i < 2000; ++i) {
        data += "record " + std::to_string(i * 7919 % 1000) + ";";
    }
    write(dir / "lib" / "app", data, fs::perms(0755));
    write(dir / "lib" / "modules" / "core.cfg", "core=1\nlevel=3\n", fs::perms(0644));
    write(dir / "README.txt", "read me\n", fs::perms(0644));
    // The link target is relative to lib, so it resolves to bin/run.sh wherever the tree sits.
    fs::create_symlink("../bin/run.sh", dir / "lib" / "run");
}

std::string snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st {};
        // lstat reports the link itself, not its target; an entry that cannot be read is left out.
        if (::lstat(p.c_str(), &st) != 0) {
            continue;
        }
        // st_mode carries both the file type and the permission bits.
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
        if (S_ISLNK(st.st_mode)) {
            what += " -> " + fs::read_symlink(p, ec).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(p, std::ios::binary);
            what += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        // The map sorts entries by relative path, so equal trees give equal text whatever order
        // the iterator visits them.
        entries[fs::relative(p, dir).string()] = what;
    }
    std::string out = ec ? "unreadable\n" : "";
    for (const auto& [path, what] : entries) {
        out += path + ": " + what + "\n";
    }
    return out;
}

}  // namespace zel::fuzz
