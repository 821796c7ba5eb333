// Commits in queue order, one thread each, chained by the previous commit's
// outcome; the state is written by one commit at a time and read by the
// workflow only after drain() joined them all.
#include "workflow/committer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "config/config.h"
#include "version_check/manifest.h"
#include "workflow/blocking.h"
#include "workflow/pending_components.h"
#include "workflow/texts.h"

namespace zel::workflow {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using version_check::ComponentManifest;

// Error of each commit queued after one that failed: such a commit never runs, and its own failure
// makes every later one fail the same way.
constexpr std::string_view NOT_COMMITTED = "an installation before it failed";

// What the commit yielded; a commit that ended abnormally is a failure.
Status outcome(const std::shared_future<Status>& done) {
    // get() rethrows what the task threw, so an abnormal end becomes a failed Status here instead
    // of escaping to the caller.
    try {
        return done.get();
    } catch (...) {
        return fail(
            fmt::format("Task join error: {}", describe_abnormal_end(std::current_exception())));
    }
}

}  // namespace

// A failed save is only logged: commit_and_record ignores the result, so the component stays
// recorded in memory and a later save can still write it.
bool save_state(const config::LocalState& state, const fs::path& state_file) {
    if (auto saved = config::save_local_state(state, state_file); !saved) {
        log::target(log::MAIN).warn(texts::CANNOT_SAVE_STATE, saved.error());
        return false;
    }
    return true;
}

// state_file_ is computed from data_, so data_ must be declared, and thus initialised, before
// state_file_.
Committer::Committer(config::LocalState state, fs::path data)
    : state_(std::move(state)),
      data_(std::move(data)),
      state_file_(config::state_file_path(data_)) {}

namespace {

// A staged installation as a copyable commit, which std::function needs.
Committer::Commit shared_commit(installer::StagedInstall staged) {
    // Every copy of the commit shares the one staged installation.
    return [staged = std::make_shared<installer::StagedInstall>(std::move(staged))] {
        return staged->commit();
    };
}

}  // namespace

// Each queued task captures this and writes state_, so all of them must end before the members go.
Committer::~Committer() {
    for (Queued& q : queued_) {
        q.done.wait();
    }
}

// An identity is taken only for a regular file, without following a link; an empty, missing or odd
// path gives none, so commit_and_record never removes it.
Committer::Download Committer::download_now(fs::path path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {std::move(path), std::nullopt};
    }
    return {std::move(path), std::pair{static_cast<std::uint64_t>(st.st_dev),
                                       static_cast<std::uint64_t>(st.st_ino)}};
}

Status Committer::commit_and_record(const ComponentManifest& component, Commit& commit,
                                    const Download& download) {
    // On failure nothing is recorded or saved, and the download stays.
    if (auto committed = commit(); !committed) {
        return committed;
    }
    // Replaces any entry the component already had.
    state_.components[component.id] = config::ComponentState{
        component.version, component.sha256, provided_launch_targets(component, data_)};
    save_state(state_, state_file_);
    // Here, so that the entries come in the order the components commit.
    log::target(log::MAIN).info(
        texts::INSTALLED, version_check::component_display_name(component.id), component.version);
    // Only the file this component downloaded: once its installer took it,
    // the name may hold the next download of the same name.
    if (download.file && download_now(download.path).file == download.file) {
        std::error_code ignored;
        fs::remove(download.path, ignored);
    }
    return {};
}

void Committer::push(const ComponentManifest& component, installer::StagedInstall staged,
                     fs::path download) {
    push(component, shared_commit(std::move(staged)), std::move(download));
}

void Committer::push(const ComponentManifest& component, Commit commit, fs::path download) {
    // The newest queued commit, if any; an invalid future lets the first commit start at once.
    std::shared_future<Status> before =
        queued_.empty() ? std::shared_future<Status>() : queued_.back().done;
    // Identified here, on the caller's thread, before this component's installer can remove or
    // replace the file.
    Download queued = download_now(std::move(download));
    auto done = std::async(std::launch::async, [this, before, component, commit = std::move(commit),
                                                download = std::move(queued)]() mutable {
        // Chains failure: if A fails, B ends with NOT_COMMITTED without running, and C then sees B
        // failed.
        if (before.valid() && !outcome(before)) {
            return Status(fail(std::string(NOT_COMMITTED)));
        }
        return commit_and_record(component, commit, download);
    });
    // Shared, so both the queue and the next task's `before` can wait on it.
    queued_.push_back({component, done.share()});
}

Status Committer::commit_now(const ComponentManifest& component, Commit commit) {
    // A queued thread could otherwise write state_ at the same time.
    assert(queued_.empty());
    return run_blocking([&] { return commit_and_record(component, commit, Download{}); });
}

Status Committer::commit_now(const ComponentManifest& component, installer::StagedInstall staged) {
    return commit_now(component, shared_commit(std::move(staged)));
}

bool Committer::nests_with(const ComponentManifest& next) const {
    return std::ranges::any_of(queued_, [&](const Queued& q) {
        return installer::nested(q.component.destination, next.destination);
    });
}

Status Committer::take_finished(bool wait) {
    while (!queued_.empty()) {
        Queued& first = queued_.front();
        // Stops at the first unfinished commit even if later ones are done, so they are taken in
        // queue order.
        if (!wait && first.done.wait_for(0s) != std::future_status::ready) {
            return {};
        }
        // Only the first failure is reported; the NOT_COMMITTED errors of those after it are
        // dropped.
        if (Status committed = outcome(first.done); !committed) {
            std::string error = fmt::format(
                texts::FAILED_TO_INSTALL, version_check::component_display_name(first.component.id),
                committed.error());
            // Waited for before clearing, so no thread still writes state_ once the caller holds
            // it.
            for (Queued& q : queued_) {
                q.done.wait();
            }
            queued_.clear();
            return fail(std::move(error));
        }
        queued_.pop_front();
    }
    return {};
}

Status Committer::collect_finished() {
    return take_finished(false);
}

Result<std::reference_wrapper<config::LocalState>> Committer::drain() {
    if (Status finished = take_finished(true); !finished) {
        return fail(finished.error());
    }
    // A reference into the committer: valid only while it lives.
    return std::ref(state_);
}

}  // namespace zel::workflow
