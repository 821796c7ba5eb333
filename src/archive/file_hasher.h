// The digests of the files an unpacking writes, taken on a thread of its own
// so that hashing costs the unpacking no time: the unpacker hands over each
// finished file, and the hasher reads it back (from the page cache, as it was
// just written) while the unpacker goes on with the next entry.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "confined/path_digest.h"

namespace zel::archive {

class FileHasher {
  public:
    FileHasher();
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // Hashes the whole file open on `fd` (readable; the hasher closes it) as
    // the content of `path`. Waits while enough files are waiting already,
    // which bounds the descriptors held.
    void add(UniqueFd fd, std::string path);

    // Waits for every file handed over and yields their digests in the order
    // they were handed over; a file that could not be read has none.
    std::vector<confined::PathDigest> finish();

  private:
    struct Job {
        UniqueFd fd;
        std::string path;
    };
    static constexpr std::size_t MAX_WAITING = 32;

    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> waiting_;
    bool busy_ = false;
    bool stopping_ = false;
    std::vector<confined::PathDigest> done_;
    std::thread thread_;
};

}  // namespace zel::archive
