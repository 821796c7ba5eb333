// The record that the archive extractors, the delta applier and the
// installer pass between them of what each file they wrote contains.
#pragma once

#include <string>

namespace zel::confined {

// The digest of one file's content, by the file's "/"-separated path below
// the tree it was written into.
struct PathDigest {
    std::string path;
    std::string sha256;
};

}  // namespace zel::confined
