// Unpacking one ZIP both ways, from the complete file as an installation
// does and from its front as it arrives, and comparing what each leaves:
// streaming may give up (the installer then unpacks the complete file), but
// it must never succeed with another tree, nor where extraction refuses.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"
#include "confined/path_digest.h"

namespace zel::testing {

// Every path below a root, links not followed: its kind ('f', 'd', 'l'),
// its permission bits, and a file's bytes or a link's target.
struct Node {
    char kind = 0;
    unsigned mode = 0;
    std::string content;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;
void PrintTo(const Node& node, std::ostream* os);

struct Unpacked {
    Status unpacked;  // extraction's whole result, or streaming's unpack()
    Status finished;  // streaming's finish(); success for extraction
    Tree tree;
    // The paths handed to the hasher, in order, and the digest each path's
    // last hand-over gave: the one an installation records. (Where a name
    // repeats, extraction hands over a file that a later entry may be
    // rewriting, so the earlier digests are not the tree's.)
    std::vector<std::string> hashed;
    std::map<std::string, std::string> digests;
    bool ok() const { return unpacked && finished; }
    // The first failure's text; empty after success.
    std::string why() const {
        return !unpacked ? unpacked.error() : !finished ? finished.error() : std::string();
    }
};

// Archive::open, weigh_zip and extract_zip over the complete file.
Unpacked extract_whole(const std::string& zip);

// ZipStream over the bytes in pieces of `chunks`, then finish() over the
// complete file. Checks that nothing was written beside the destination.
Unpacked extract_streaming(const std::string& zip, const std::vector<std::size_t>& chunks);

// Both, with the comparison as test failures; whether the ZIP streamed.
bool streams_like_extraction(const std::string& zip,
                             const std::vector<std::size_t>& chunks = {4096});

}  // namespace zel::testing
