// Listing and removing what lies below an open directory without following
// a link: the installer's staging area and the trees it replaces hold
// whatever an archive unpacked, links and read-only folders among it.
// Blocking file-system calls; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zel::confined {

// The names in the directory open on `dir_fd`, "." and ".." left out, read
// whole through a descriptor of its own, so that the caller may descend
// holding one descriptor per level. The errno value on failure.
[[nodiscard]] std::expected<std::vector<std::string>, int> list_directory(int dir_fd);

// Removes `name` in `parent_fd` with everything below it, never following a
// link: a link is removed as a link. Directories are made writable first, so
// a read-only one from an earlier archive cannot block every later update.
// Nothing there counts as removed. The errno value on failure.
[[nodiscard]] std::expected<void, int> remove_tree_at(int parent_fd, const std::string& name);

}  // namespace zel::confined
