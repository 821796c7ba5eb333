// The small installed tree the delta fuzz target applies packages against,
// shared with the seed maker so that the seeds are real deltas from exactly
// this tree (their unchanged and patched files resolve, and the fuzzer starts
// from packages that apply).
#pragma once

#include <filesystem>
#include <string>

namespace zel::fuzz {

// Writes the tree into the empty or missing directory `dir`: directories,
// an executable and a data file worth patching, a link and a plain file.
void write_installed_tree(const std::filesystem::path& dir);

// Every entry's path, type, permission bits, size, content and link target,
// never following links: equal snapshots mean an untouched tree.
std::string snapshot(const std::filesystem::path& dir);

}  // namespace zel::fuzz
