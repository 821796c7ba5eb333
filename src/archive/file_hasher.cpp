/*
 * A single worker thread takes open files from a bounded queue, hashes each with SHA-256 and
 * records its path and digest. `add` blocks while 32 files wait, `finish` waits until the queue is
 * empty and the worker idle, and the destructor stops the worker, dropping files still queued. One
 * condition variable signals every state change.
 */
#include "archive/file_hasher.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "common/file_io.h"

namespace zel::archive {

namespace {

constexpr std::size_t READ_BUFFER = 1 << 20;

// Reads from offset 0 in 1 MiB steps until a read yields zero bytes; any failed read yields
// nullopt, so that file gets no digest.
std::optional<std::string> digest_of(int fd, std::uint8_t* buffer) {
    Sha256 sha;
    for (std::uint64_t at = 0;;) {
        auto n = pread_full(fd, buffer, READ_BUFFER, at);
        if (!n) {
            return std::nullopt;
        }
        if (*n == 0) {
            return sha.hex_digest();
        }
        sha.update(buffer, *n);
        at += *n;
    }
}

}  // namespace

FileHasher::FileHasher() : thread_([this] { run(); }) {}

FileHasher::~FileHasher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void FileHasher::add(UniqueFd fd, std::string path) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < MAX_WAITING; });
    waiting_.push_back({std::move(fd), std::move(path)});
    changed_.notify_all();
}

std::vector<confined::PathDigest> FileHasher::finish() {
    std::unique_lock lock(mutex_);
    // The worker pops a job before hashing it, so an empty queue alone could return before the
    // last digest lands.
    changed_.wait(lock, [&] { return waiting_.empty() && !busy_; });
    return std::move(done_);
}

void FileHasher::run() {
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[READ_BUFFER]);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;  // an unpacking that failed: what waits is not needed
        }
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        changed_.notify_all();
        // The lock is released while hashing so `add` can keep queueing.
        lock.unlock();
        std::optional<std::string> digest = digest_of(job.fd.get(), buffer.get());
        job.fd.close();
        lock.lock();
        if (digest) {
            done_.push_back({std::move(job.path), std::move(*digest)});
        }
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace zel::archive
