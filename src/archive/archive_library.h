// libarchive (the tar reader), which a build with ZEL_LAZY_LIBRARIES loads
// only when a tar.gz is unpacked.
#pragma once

#include "common/result.h"

namespace zel::archive {

// Loads it, once per process. Fails with the dynamic loader's message; a
// build that links it as usual always succeeds.
[[nodiscard]] Status load_archive_library();

}  // namespace zel::archive
