// Fuzzes ZIP installation: the input is the archive, installed into the
// scratch destination. Any crash, sanitizer report, hang, runaway memory or
// file outside the destination is a finding.
#include "installer/component_install.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& scratch = zel::fuzz::prepare("input.zip", data, size);
    (void)zel::installer::install_archive(scratch.archive, scratch.destination);
    zel::fuzz::check_confined(scratch);
    return 0;
}
