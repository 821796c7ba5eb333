// The status record shared by the workflow (the only writer) and the window
// or console mode (readers, by polling snapshots). One lock guards all four
// fields; every operation holds it only for one copy or store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

struct StatusSnapshot {
    std::string message;
    float progress = -1.0f;
    std::optional<std::string> error;
    bool finished = false;
    bool operator==(const StatusSnapshot&) const = default;
};

class LauncherStatus {
  public:
    LauncherStatus() = default;
    LauncherStatus(const LauncherStatus&) = delete;
    LauncherStatus& operator=(const LauncherStatus&) = delete;

    void set_message(std::string_view message);
    void set_progress(float progress);
    void set_error(std::string_view error);
    void mark_finished();

    // All four fields under one hold of the lock. A record broken by a writer
    // that was aborted while holding the lock reads as a finished "Error".
    StatusSnapshot snapshot() const;

  private:
    friend class LauncherStatusTestPeer;

    // Runs `change` under the lock. Should it throw, the record is marked
    // broken and the exception goes on.
    template <class Change>
    void write(Change&& change) {
        std::lock_guard lock(mutex_);
        if (broken_) {
            return;
        }
        // Cleared only when the change completed; an exception leaves the record in doubt.
        broken_ = true;
        std::forward<Change>(change)();
        broken_ = false;
    }

    mutable std::mutex mutex_;
    bool broken_ = false;
    std::string message_ = "Checking for updates...";
    float progress_ = -1.0f;
    std::optional<std::string> error_;
    bool finished_ = false;
};

using StatusRef = std::shared_ptr<LauncherStatus>;

}  // namespace zel
