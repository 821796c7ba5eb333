// Fuzzes the delta reader and applier: the input is a delta package, applied
// as a tree delta and as a file delta against a small fixed installed tree,
// into an empty output directory. Any crash, sanitizer report, hang or
// runaway memory is a finding, and so is a write outside the scratch
// destination or any change to the installed tree, which a delta only reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "delta/delta.h"
#include "delta_tree.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

int open_dir(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::perror(p.c_str());
        std::abort();
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& scratch = zel::fuzz::prepare("input.zeldelta", data, size);
    const fs::path installed = scratch.destination / "installed";
    const fs::path out = scratch.destination / "out";
    static const std::string before = [&] {
        zel::fuzz::write_installed_tree(installed);
        return zel::fuzz::snapshot(installed);
    }();
    fs::remove_all(out);
    fs::create_directory(out);

    const int installed_fd = open_dir(installed);
    const int out_fd = open_dir(out);
    (void)zel::delta::apply_tree(scratch.archive, installed_fd, out_fd, "dest");
    (void)zel::delta::apply_file(scratch.archive, installed_fd, "README.txt", out_fd, "README.new",
                                 "dest/README.txt");
    ::close(out_fd);
    ::close(installed_fd);

    zel::fuzz::check_confined(scratch);
    if (zel::fuzz::snapshot(installed) != before) {
        std::fprintf(stderr, "the installed tree changed\n");
        std::abort();
    }
    fs::remove_all(out);
    return 0;
}
