// Loggers per target share the sinks of the default logger, so one lock per
// sink serializes every entry of the process.
#include "common/log.h"

#include <mutex>
#include <string>

namespace zel::log {

namespace {

std::mutex& guard() {
    static std::mutex m;
    return m;
}
std::map<std::string, spdlog::level::level_enum>& target_levels() {
    static std::map<std::string, spdlog::level::level_enum> levels;
    return levels;
}
spdlog::level::level_enum& fallback_level() {
    static spdlog::level::level_enum level = spdlog::level::info;
    return level;
}

// Reads the shared level tables, so it is only called with guard() held.
spdlog::level::level_enum level_for(const std::string& name) {
    auto it = target_levels().find(name);
    return it == target_levels().end() ? fallback_level() : it->second;
}

}  // namespace

spdlog::logger& target(std::string_view name) {
    std::string key(name);
    if (auto existing = spdlog::get(key)) {
        return *existing;
    }
    // Two threads can both miss the first lookup. The second lookup under the lock stops the later
    // one from registering the same name again, which spdlog refuses with an exception.
    std::lock_guard lock(guard());
    if (auto existing = spdlog::get(key)) {
        return *existing;
    }
    // The clone shares the default logger's sinks, so its entries go wherever the default logger's
    // go.
    auto logger = spdlog::default_logger()->clone(key);
    logger->set_level(level_for(key));
    spdlog::register_logger(logger);
    return *logger;
}

void set_levels(std::map<std::string, spdlog::level::level_enum> per_target,
                spdlog::level::level_enum fallback) {
    std::lock_guard lock(guard());
    target_levels() = std::move(per_target);
    fallback_level() = fallback;
    // Loggers created earlier would otherwise keep their old level. This pass also reaches the
    // default logger, under its own name.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
        logger->set_level(level_for(logger->name()));
    });
}

}  // namespace zel::log
