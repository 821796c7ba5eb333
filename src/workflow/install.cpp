// Downloading and installing the pending components: a full component is
// staged here and committed by the committer while the next one downloads; a
// delta rebuilds from what is installed, once everything before it committed.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "config/config.h"
#include "confined/confined_path.h"
#include "downloader/downloader.h"
#include "installer/archive_install.h"
#include "installer/component_install.h"
#include "version_check/manifest.h"
#include "workflow/blocking.h"
#include "workflow/progress.h"
#include "workflow/steps.h"
#include "workflow/texts.h"

namespace zel::workflow {

namespace {

namespace fs = std::filesystem;
using version_check::ComponentManifest;

spdlog::logger& main_log() {
    return log::target(log::MAIN);
}

// The component's destination relative to the data directory, once checked.
Result<fs::path> checked_destination(const ComponentManifest& component, const Run& run) {
    if (auto destination = config::component_destination(component.destination, run.data);
        !destination) {
        return fail(destination.error());
    }
    return fs::path(component.destination);
}

// Unpacks or moves the download into the staging area, off this thread. The
// download goes as soon as the installer has taken its content, before the
// installation is flushed to disk (see installer::SourceAfterUse).
Result<installer::StagedInstall> stage_component(const ComponentManifest& component,
                                                 const fs::path& downloaded, const Run& run) {
    using installer::SourceAfterUse;
    auto relative = checked_destination(component, run);
    if (!relative) {
        return fail(relative.error());
    }
    return run_blocking([&] {
        return component.type == "archive"
                   ? installer::stage_archive(downloaded, run.data, *relative,
                                              SourceAfterUse::Remove)
                   : installer::stage_file(downloaded, run.data, *relative, SourceAfterUse::Remove);
    });
}

// Throws a staged installation away off this thread: a staged tree can be
// hundreds of megabytes of files.
void discard(installer::StagedInstall staged) {
    (void)run_blocking([gone = std::move(staged)]() mutable -> Status {
        installer::StagedInstall dropped = std::move(gone);
        return {};
    });
}

// The download file of the component's `url` (its own, or a delta's), named
// `name` when another pending download has the usual name, with its folders
// below the data directory made without following a symbolic link on the way
// and a link at its name removed, so the download cannot be written elsewhere.
Result<fs::path> prepare_download_path(const ComponentManifest& component, const std::string& url,
                                       const Run& run, const std::string& name = {}) {
    auto path = config::component_download_path(component.id, url, run.data);
    if (!path) {
        return path;
    }
    if (!name.empty()) {
        path->replace_filename(name);
    }
    return run_blocking([&]() -> Result<fs::path> {
        auto prepared = confined::prepare_file_below(run.data, path->lexically_relative(run.data));
        if (prepared) {
            return *path;
        }
        if (prepared.error().through_link) {
            return fail(fmt::format(texts::DOWNLOAD_NAME_THROUGH_LINK, path->filename().string()));
        }
        // Named as the folder the download needs, wherever on the way the walk stopped.
        return fail(fmt::format(texts::CANNOT_CREATE_DIRECTORY, display_path(path->parent_path()),
                                os_error(prepared.error().err)));
    });
}

// Rebuilds the component from the verified delta and what is installed, then
// removes the delta: one that does not fit what is installed never will.
Committer::Commit delta_commit(const ComponentManifest& component, fs::path delta, const Run& run) {
    return [&component, &run, delta = std::move(delta)]() -> Status {
        Status installed;
        if (auto relative = checked_destination(component, run); !relative) {
            installed = fail(relative.error());
        } else if (component.type == "archive") {
            installed = installer::install_delta_tree(delta, run.data, *relative);
        } else {
            installed = installer::install_delta_file(delta, run.data, *relative);
        }
        std::error_code ignored;
        fs::remove(delta, ignored);
        return installed;
    };
}

// Updates one component through its delta: download (verified by the
// delta's digest, resumable), rebuild in the staging area, swap, record.
// False when any step failed; the installed destination is then as it was
// and the caller downloads the full component.
// REQUIRES: nothing is queued to commit.
bool update_from_delta(Run& run, const ComponentManifest& component,
                       const version_check::DeltaManifest& delta, std::uint64_t offset,
                       std::uint64_t grand_total) {
    const std::string name = version_check::component_display_name(component.id);
    auto path = prepare_download_path(component, delta.url, run);
    const DownloadMeasure measure(run.settings.now);
    Status done = path ? downloader::download_file(
                             run.client,
                             config::resolve_download_url(delta.url, run.settings.update_base_url),
                             *path, delta.sha256,
                             overall_download_progress(run.status, offset, grand_total, name,
                                                       run.settings.now))
                       : Status(fail(path.error()));
    if (done) {
        main_log().info(texts::DELTA_DOWNLOADED, name, DownloadMeasure::bytes_of(*path, delta.size),
                        measure.seconds());
        run.status->set_message(fmt::format(texts::INSTALLING, name));
        done = run.committer.commit_now(component, delta_commit(component, *path, run));
    }
    if (!done) {
        main_log().info(texts::DELTA_FAILED, component.id, done.error());
        return false;
    }
    main_log().info(texts::DELTA_UPDATED, component.id, delta.size, component.size,
                    component.size > delta.size ? component.size - delta.size : 0);
    return true;
}

// Waits for every commit queued; false when one failed (its error is set).
bool drained(Run& run) {
    auto state = run.committer.drain();
    if (!state) {
        run.status->set_error(state.error());
    }
    return state.has_value();
}

// Ends the run with `error`, unless a commit queued before failed: that
// failure comes first.
bool ends_with(Run& run, const std::string& error) {
    if (drained(run)) {
        run.status->set_error(error);
    }
    return false;
}

// Where the overall bar stands: the bytes of the downloads before this one,
// and of all.
struct Bar {
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
};

// An archive whose release lists its blocks is staged while it downloads,
// from bytes already checked block by block; its whole digest is still
// checked before it is queued to commit. Empty where the component is
// staged after its download, as before. The commit of a destination nested
// with this one must be done before this one's staging begins.
// REQUIRES: the download path is prepared.
std::optional<installer::StreamedStage> open_streamed_stage(Run& run,
                                                            const ComponentManifest& component,
                                                            const fs::path& download_path) {
    if (component.type != "archive" || !component.blocks) {
        return std::nullopt;
    }
    auto relative = checked_destination(component, run);
    if (!relative) {
        return std::nullopt;  // the staging after the download says why
    }
    auto opened = run_blocking([&] {
        return installer::StreamedStage::open(download_path, run.data, *relative, component.size);
    });
    if (!opened) {
        main_log().info(texts::CANNOT_STREAM, component.id, opened.error());
        return std::nullopt;
    }
    return std::move(*opened);
}

// Downloads into `path` while `streamed` unpacks the checked front of the
// download on a thread of its own; returns once both have ended.
Status download_streaming(Run& run, const PendingComponent& pending, const fs::path& path,
                          installer::StreamedStage& streamed,
                          const downloader::ProgressFn& progress) {
    const ComponentManifest& component = pending.component;
    downloader::StreamTo to{{component.blocks->size, component.blocks->sha256},
                            std::make_shared<downloader::VerifiedPrefix>()};
    downloader::VerifiedFileSource source(to.prefix, path);
    std::thread stager([&streamed, &source, &component] {
        try {
            streamed.unpack(source);
        } catch (...) {
            // The streamed tree is unusable and complete() stages the
            // complete file, where the same fault ends the run with its report.
            main_log().info(texts::STREAMED_TREE_UNUSABLE,
                            version_check::component_display_name(component.id),
                            fmt::format("Task join error: {}",
                                        describe_abnormal_end(std::current_exception())));
        }
    });
    Status downloaded = downloader::download_file(run.client, pending.download_url, path,
                                                  component.sha256, progress, to);
    if (!downloaded) {
        source.cancel();
    }
    stager.join();
    return downloaded;
}

// Downloads the full component, stages it and queues it to commit. False
// when the run ends here (its error is set).
bool download_and_queue(Run& run, const PendingComponent& pending, const Bar& bar) {
    const ComponentManifest& component = pending.component;
    const std::string name = version_check::component_display_name(component.id);
    auto download_path =
        prepare_download_path(component, component.url, run, pending.download_name);
    std::optional<installer::StreamedStage> streamed;
    if (download_path && component.type == "archive" && component.blocks) {
        if (run.committer.nests_with(component) && !drained(run)) {
            return false;
        }
        streamed = open_streamed_stage(run, component, *download_path);
    }
    const DownloadMeasure measure(run.settings.now);
    const auto progress =
        overall_download_progress(run.status, bar.offset, bar.total, name, run.settings.now);
    Status downloaded;
    if (!download_path) {
        downloaded = fail(download_path.error());
    } else if (streamed) {
        downloaded = download_streaming(run, pending, *download_path, *streamed, progress);
    } else {
        downloaded = downloader::download_file(run.client, pending.download_url, *download_path,
                                               component.sha256, progress);
    }
    if (!downloaded) {
        if (streamed) {
            // A streamed tree can be hundreds of megabytes of files.
            (void)run_blocking([gone = std::move(*streamed)]() mutable -> Status {
                installer::StreamedStage dropped = std::move(gone);
                return {};
            });
        }
        return ends_with(run, fmt::format(texts::FAILED_TO_DOWNLOAD, name, downloaded.error()));
    }
    main_log().info(texts::DOWNLOADED, name,
                    DownloadMeasure::bytes_of(*download_path, component.size), measure.seconds());

    run.status->set_message(fmt::format(texts::INSTALLING, name));
    Result<installer::StagedInstall> staged = fail(std::string());
    if (streamed) {
        if (!streamed->unusable().empty()) {
            main_log().info(texts::STREAMED_TREE_UNUSABLE, name, streamed->unusable());
        }
        staged =
            run_blocking([&] { return streamed->complete(installer::SourceAfterUse::Remove); });
    } else {
        if (run.committer.nests_with(component) && !drained(run)) {
            return false;
        }
        staged = stage_component(component, *download_path, run);
    }
    if (!staged) {
        return ends_with(run, fmt::format(texts::FAILED_TO_INSTALL, name, staged.error()));
    }
    if (auto finished = run.committer.collect_finished(); !finished) {
        discard(std::move(*staged));
        run.status->set_error(finished.error());
        return false;
    }
    run.committer.push(component, std::move(*staged), *download_path);
    return true;
}

// Downloads and installs every pending component, each recorded and saved
// as it commits, then records the release. Returns false when a component
// failed (the error is set); what committed before it stays recorded.
bool install_pending(Run& run, const version_check::VersionManifest& manifest,
                     const std::vector<PendingComponent>& pending) {
    // A delta counts with its own size: the bar follows the bytes really
    // downloaded; a fall-back adds the full size when it happens.
    Bar bar;
    for (const auto& p : pending) {
        bar.total += p.delta ? p.delta->size : p.component.size;
    }
    const std::size_t count = pending.size();
    for (std::size_t i = 0; i < count; ++i) {
        const ComponentManifest& component = pending[i].component;
        const std::string downloading = fmt::format(
            texts::DOWNLOADING, version_check::component_display_name(component.id), i + 1, count);
        run.status->set_message(downloading);
        if (const auto& delta = pending[i].delta) {
            // A delta rebuilds from what is installed, and is small: nothing
            // is gained by overlapping it.
            if (!drained(run)) {
                return false;
            }
            const bool updated = update_from_delta(run, component, *delta, bar.offset, bar.total);
            bar.offset += delta->size;
            if (updated) {
                continue;
            }
            bar.total += component.size;
            run.status->set_message(downloading);
        }
        if (!download_and_queue(run, pending[i], bar)) {
            return false;
        }
        bar.offset += component.size;
    }
    if (!drained(run)) {
        return false;
    }
    config::LocalState& state = run.state();
    state.app_version = manifest.version;
    state.launcher_version = std::string(config::LAUNCHER_VERSION);
    if (run.save(state)) {
        // The state now records the release whole: the update is finished.
        config::clear_update_started(run.data);
    }
    return true;
}

}  // namespace

bool install(Run& run, Plan plan) {
    if (!plan.pending.empty()) {
        return install_pending(run, *plan.manifest, plan.pending);
    }
    if (!application_present(run)) {
        run.status->set_error(plan.manifest ? texts::NO_COMPONENTS
                                            : texts::FIRST_INSTALL_NEEDS_INTERNET);
        return false;
    }
    if (plan.manifest) {
        run.status->set_message(texts::ALL_UP_TO_DATE);
        run.settings.sleep_for(run.settings.up_to_date_pause);
    } else {
        run.status->set_message(texts::OFFLINE_MODE);
        run.settings.sleep_for(run.settings.offline_pause);
    }
    return true;
}

}  // namespace zel::workflow
