/*
 * Sets up the process-wide default logger on one sink: a truncated file the application does not
 * inherit, or the standard output when no file can be made. Entries carry UTC times and a custom
 * '*' flag for the level name. The file always takes INFO and above, the console reads per-target
 * levels from SPDLOG_LEVEL, and write errors are dropped.
 */
#include "main/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"

namespace zel {

namespace {

// The level name right-aligned in five characters: "ERROR", " WARN", " INFO".
class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    // Bound to the '*' flag of LOG_PATTERN; appends the fixed-width name of the entry's level to
    // the line being built.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text = name(msg.level);
        dest.append(text.data(), text.data() + text.size());
    }
    // Called when spdlog copies a formatter; LevelFlag holds no state, so a fresh one serves.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }

  private:
    static std::string_view name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return " INFO";
            case spdlog::level::warn:
                return " WARN";
            case spdlog::level::err:
                return "ERROR";
            // Critical shares ERROR, keeping the column five characters wide.
            case spdlog::level::critical:
                return "ERROR";
            default:
                return "  OFF";
        }
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag is added before set_pattern, which compiles the pattern that uses %*.
    formatter->add_flag<LevelFlag>('*').set_pattern(LOG_PATTERN);
    return formatter;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    static const std::map<std::string_view, spdlog::level::level_enum> names = {
        {"trace", spdlog::level::trace},  {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},    {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"err", spdlog::level::err},      {"critical", spdlog::level::critical},
        {"off", spdlog::level::off}};
    // Lower-cased first, so "WARN" and "Warning" both reach warn; an unknown word gives nullopt.
    auto it = names.find(ascii_lower(text));
    return it == names.end() ? std::nullopt : std::optional(it->second);
}

// SPDLOG_LEVEL: comma-separated directives, each "level" or "target=level".
// Warnings about the variable go to the standard error stream; INFO and above
// is the fallback.
void apply_filter_variable() {
    std::map<std::string, spdlog::level::level_enum> per_target;
    spdlog::level::level_enum fallback = spdlog::level::info;
    const char* raw = std::getenv("SPDLOG_LEVEL");
    if (raw != nullptr) {
        std::string_view value(raw);
        if (!is_valid_utf8(value)) {
            std::fprintf(stderr,
                         "Warning: the environment variable SPDLOG_LEVEL is not valid Unicode\n");
        } else {
            bool valid = true;
            std::map<std::string, spdlog::level::level_enum> targets;
            std::optional<spdlog::level::level_enum> global;
            std::size_t start = 0;
            // The `<=` lets the text after the last comma be read, and setting start past the end
            // stops the loop. For "info,app=debug" (14 chars): the comma at 4 gives "info" and
            // start 5; no further comma gives "app=debug" and start 15, ending the loop. Empty
            // pieces, as in ",," or an empty value, are skipped.
            while (start <= value.size()) {
                std::size_t comma = value.find(',', start);
                std::string_view directive = trim(
                    value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                        : comma - start));
                start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
                if (directive.empty())
                    continue;
                auto eq = directive.find('=');
                if (eq == std::string_view::npos) {
                    auto level = parse_level(directive);
                    // One bad directive spoils the whole value, though the rest are still parsed.
                    if (!level)
                        valid = false;
                    else
                        global = level;
                } else {
                    auto level = parse_level(trim(directive.substr(eq + 1)));
                    std::string_view name = trim(directive.substr(0, eq));
                    if (!level || name.empty())
                        valid = false;
                    else
                        targets[std::string(name)] = *level;
                }
            }
            // All or nothing: an invalid value leaves no per-target levels and the INFO fallback.
            if (valid) {
                per_target = std::move(targets);
                if (global)
                    fallback = *global;
            } else {
                std::fprintf(stderr, "Warning: ignoring invalid SPDLOG_LEVEL value \"%s\"\n", raw);
            }
        }
    }
    log::set_levels(std::move(per_target), fallback);
}

}  // namespace

void init_logging(const std::optional<std::filesystem::path>& log_file) {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (log_file) {
        try {
            // Close-on-exec: neither the application nor a relaunched
            // launcher may inherit the log file.
            spdlog::file_event_handlers handlers;
            handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
                ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
            };
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file->string(), true,
                                                                       handlers);
        } catch (const spdlog::spdlog_ex&) {
            sink = nullptr;
        }
    }
    bool to_file = sink != nullptr;
    if (!to_file) {
        const char* no_color = std::getenv("NO_COLOR");
        // An empty NO_COLOR counts as unset; otherwise colour is forced on even when the output is
        // not a terminal.
        bool plain = no_color != nullptr && no_color[0] != '\0';
        sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
            plain ? spdlog::color_mode::never : spdlog::color_mode::always);
    }
    sink->set_formatter(make_formatter());
    // The sink lets everything through; filtering is left to the levels given to log::set_levels.
    sink->set_level(spdlog::level::trace);

    auto logger = std::make_shared<spdlog::logger>(std::string(log::MAIN), sink);
    // Each entry is flushed as it is written, so the output is complete whenever the process
    // stops.
    logger->flush_on(spdlog::level::trace);
    // A log that cannot be written (a full disk) is lost quietly: the
    // standard error stream carries only the launcher's own error line.
    // Per-target loggers are clones and inherit the handler.
    logger->set_error_handler([](const std::string&) {});
    spdlog::set_default_logger(logger);
    // SPDLOG_LEVEL only affects console output.
    if (to_file) {
        log::set_levels({}, spdlog::level::info);
    } else {
        apply_filter_variable();
    }
}

}  // namespace zel
