// The one owner of a run's local state once it installs: it commits staged
// installations (flush, swap, flush) in the order they were queued, each on a
// thread of its own that first waits for the one before, while the workflow
// downloads and unpacks the next component: a commit waits on the disk and
// unpacking on the processor, so the two overlap where a user waits. Each
// commit records its component in the state and saves it as soon as it has
// committed, so the saves keep the components' order and never describe what
// the disk may not hold. After a failed commit, nothing queued later commits.
//
// The workflow reaches the state only through drain(), which first waits for
// every commit queued: while one is pending, the workflow has no state to
// touch.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "config/local_state.h"
#include "installer/component_install.h"
#include "version_check/manifest.h"

namespace zel::workflow {

// Saves `state` to `state_file`; false when that failed (it is logged).
bool save_state(const config::LocalState& state, const std::filesystem::path& state_file);

class Committer {
  public:
    // Puts one installation in place; on failure the destination is as it was.
    // std::function, not move_only_function: the macOS 10.15 C++ library lacks it.
    using Commit = std::function<Status()>;

    // Owns `state`, kept in "state.json" of the data directory `data`.
    Committer(config::LocalState state, std::filesystem::path data);
    // Waits for every commit still running: no thread outlives the committer.
    ~Committer();
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    // Queues `staged` to commit once everything queued before it committed,
    // then to record `component`, save the state and remove `download` if it
    // is still the file that was there now: an installer that took it leaves
    // the name to a later download of the same name, which must stay.
    void push(const version_check::ComponentManifest& component, installer::StagedInstall staged,
              std::filesystem::path download);
    void push(const version_check::ComponentManifest& component, Commit commit,
              std::filesystem::path download);

    // Runs `commit` off this thread and records `component` the same way when
    // it succeeds. Its failure is returned, not kept: the caller may still
    // install the component another way. An installation that commits itself
    // (a delta) goes this way, so saves and log lines keep their order.
    // REQUIRES: drain() returned since the last push.
    [[nodiscard]] Status commit_now(const version_check::ComponentManifest& component,
                                    Commit commit);
    [[nodiscard]] Status commit_now(const version_check::ComponentManifest& component,
                                    installer::StagedInstall staged);

    // Whether an installation still queued must commit before `next` is
    // staged: a destination inside another moves with its swap.
    [[nodiscard]] bool nests_with(const version_check::ComponentManifest& next) const;

    // Takes the commits that have finished off the queue, in order, without
    // waiting. At the first that failed, its error as FAILED_TO_INSTALL of
    // the component; what was queued after it is dropped uncommitted.
    [[nodiscard]] Status collect_finished();

    // Waits for every commit queued and gives the state back; it is this
    // thread's until the next push. Fails as collect_finished does.
    [[nodiscard]] Result<std::reference_wrapper<config::LocalState>> drain();

  private:
    struct Queued {
        version_check::ComponentManifest component;
        std::shared_future<Status> done;
    };

    // The one way a commit reaches the disk and the state.
    // A download and the file it named when it was queued (device, inode).
    struct Download {
        std::filesystem::path path;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> file;
    };
    static Download download_now(std::filesystem::path path);

    Status commit_and_record(const version_check::ComponentManifest& component, Commit& commit,
                             const Download& download);
    Status take_finished(bool wait);

    config::LocalState state_;
    std::filesystem::path data_;
    std::filesystem::path state_file_;
    std::deque<Queued> queued_;
};

}  // namespace zel::workflow
