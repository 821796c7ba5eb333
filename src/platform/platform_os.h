// The pieces of the POSIX platform code that each operating system does its
// own way; platform_linux.cpp or platform_mac.cpp defines them. Private to
// this folder.
#pragma once

#include <filesystem>
#include <functional>

namespace zel::platform::os {

namespace fs = std::filesystem;

// Marks every descriptor from `first` up close-on-exec in one call. False when
// the system has no such call; the caller then walks the descriptors. Only
// async-signal-safe calls: usable between fork and exec.
bool mark_cloexec_from(int first);

// pipe() with both ends close-on-exec, atomically where the system can, so
// a program started by another thread at that moment cannot inherit the
// write end. 0, or -1 with errno set.
int cloexec_pipe(int fds[2]);

// Makes `to_name` in `to_dir` a clone of the regular file open on `from_fd`
// (its own inode sharing the source's data blocks). 0, or an errno value
// with nothing left at `to_name`; ENOTSUP where the system has no clones.
int clone_file(int from_fd, int to_dir, const char* to_name);

// Calls `each(pid, executable)` for every process whose executable path the
// system tells us (our own user's), skipping executables deleted since.
void for_each_process_executable(const std::function<void(int, const fs::path&)>& each);

}  // namespace zel::platform::os
