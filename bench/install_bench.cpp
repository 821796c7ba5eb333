// Benchmark driver: installs one archive into a destination with
// install_archive, exactly as the workflow does, so that install_bench.sh can
// time it and take its peak memory against unzip and GNU tar.
#include <cstdio>

#include "installer/component_install.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    auto r = zel::installer::install_archive(argv[1], argv[2]);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
