// The launcher's own update: its manifest, the download of a newer build and
// the swap that relaunches it.
#include <optional>

#include "common/log.h"
#include "config/config.h"
#include "config/launcher_update_record.h"
#include "downloader/downloader.h"
#include "launcher_install/launcher_install.h"
#include "self_update/self_update.h"
#include "version_check/version_check.h"
#include "workflow/progress.h"
#include "workflow/steps.h"
#include "workflow/texts.h"

namespace zel::workflow {

namespace {

// Returns only when the run goes on with the running launcher.
void check_and_apply(Run& run) {
    auto& log = log::target(log::MAIN);
    // Still running from a disk image or a translocated copy (its relaunch
    // failed): that read-only place is never updated.
    if (auto running = run.env.running_executable();
        running && launcher_install::is_transient_location(*running)) {
        return;
    }
    auto manifest = version_check::fetch_launcher_manifest(run.client, run.manifest_source());
    if (!manifest) {
        log.warn(texts::CANNOT_CHECK_LAUNCHER_UPDATES, manifest.error());
        log_failure_cause(run.client);
        return;
    }
    auto entry = self_update::check_launcher_update(*manifest, run.env,
                                                    config::launcher_digest_path(run.data));
    if (!entry) {
        return;
    }
    run.status->set_message(texts::UPDATING_LAUNCHER);
    const auto target = config::launcher_download_path(run.data);
    const DownloadMeasure measure(run.settings.now);
    Status downloaded = downloader::download_file(
        run.client, config::resolve_download_url(entry->url, run.settings.update_base_url), target,
        entry->sha256,
        single_download_progress(run.status, texts::LAUNCHER_LABEL, run.settings.now));
    if (!downloaded) {
        log.warn(texts::LAUNCHER_DOWNLOAD_FAILED, downloaded.error());
        return;
    }
    log.info(texts::DOWNLOADED, texts::LAUNCHER_LABEL,
             DownloadMeasure::bytes_of(target, entry->size), measure.seconds());
    run.status->set_message(texts::APPLYING_LAUNCHER_UPDATE);
    // The restarted launcher's log is a new one: this tells it what it was.
    // Without the record it only says less.
    // The window's turns stop before the restart, as for any relaunch (see
    // window_frames.h), and go on when it failed.
    WindowFrames& window = run.status->window_frames();
    const auto before_restart = [&] {
        (void)config::record_launcher_update(
            run.data, {std::string(config::LAUNCHER_VERSION), entry->sha256});
        (void)window.stop(RELAUNCH_TURN_LIMIT);
    };
    if (auto applied =
            self_update::apply_launcher_update(target, entry->sha256, run.env, before_restart);
        !applied) {
        window.resume();
        log.warn(texts::LAUNCHER_SELF_UPDATE_FAILED, applied.error());
    }
}

}  // namespace

void update_launcher(Run& run) {
    run.status->set_message(texts::CHECKING_LAUNCHER_UPDATES);
    if (!run.locked_out) {
        // The record of the launcher that restarted as this one, which
        // truncated the log it had written.
        if (auto updated = config::take_launcher_update(run.data)) {
            log::target(log::SELF_UPDATE)
                .info(texts::LAUNCHER_UPDATED, updated->from_version, config::LAUNCHER_VERSION,
                      updated->sha256);
        }
        check_and_apply(run);
    }
}

}  // namespace zel::workflow
