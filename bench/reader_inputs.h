// What each of the launcher's JSON readers is given at most: a normal input
// and the most memory-hungry hostile inputs its limits let through (deep
// nesting, many tiny values, many keys, many entries). Shared by the memory
// test, which runs each under an address-space limit, and by the benchmark
// that prints the peak memory of each.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "config/local_state.h"
#include "delta/delta.h"
#include "version_check/manifest.h"

namespace zel::bench {

namespace fs = std::filesystem;

struct ReaderCase {
    std::string reader;
    std::string input;
    bool hostile = false;
    // Writes what it needs below `dir` (a fresh, empty folder) and reads it.
    std::function<void(const fs::path& dir)> run;
};

inline constexpr std::size_t MANIFEST_BYTES = 8 << 20;  // what a manifest fetch keeps at most

// `unit` repeated to `bytes`, between `open` and `close`.
inline std::string repeated(const std::string& open, const std::string& unit,
                            const std::string& close, std::size_t bytes) {
    std::string text = open;
    text.reserve(bytes + close.size());
    while (text.size() + unit.size() + close.size() <= bytes) {
        text += unit;
    }
    if (text.size() > open.size() && unit.back() == ',') {
        text.pop_back();
    }
    return text + close;
}

// A member list of distinct keys ("k0":0,"k1":0,...) of about `bytes`.
inline std::string many_keys(const std::string& open, const std::string& close, std::size_t bytes) {
    std::string text = open;
    for (std::size_t i = 0; text.size() + 24 < bytes; ++i) {
        text += fmt::format("{}\"k{}\":0", i == 0 ? "" : ",", i);
    }
    return text + close;
}

// The hostile shapes of one document of at most `bytes`, each as the body of
// a reader's whole input, made only when a case runs.
inline std::vector<std::pair<std::string, std::function<std::string()>>> hostile_documents(
    std::size_t bytes) {
    return {
        {"\"[\" only", [bytes] { return std::string(bytes, '['); }},
        {"one array of zeros", [bytes] { return repeated("[", "0,", "]", bytes); }},
        {"empty arrays", [bytes] { return repeated("[", "[],", "]", bytes); }},
        {"distinct keys", [bytes] { return many_keys("{", "}", bytes); }},
        {"one key repeated", [bytes] { return repeated("{", "\"k\":[],", "}", bytes); }},
    };
}

inline std::string normal_version_manifest() {
    std::string components;
    for (const char* id : {"jre", "backend", "app", "ui"}) {
        std::string deltas;
        for (int d = 0; d < 3; ++d) {
            deltas += fmt::format(
                R"({}{{"from": "{}", "url": "files/mac-x64/{:016x}/{}.delta", "sha256": "{}", "size": 1234}})",
                d == 0 ? "" : ", ", std::string(64, 'a'), d, id, std::string(64, 'b'));
        }
        components += fmt::format(
            R"({}{{"id": "{}", "version": "1.0.0", "url": "files/mac-x64/0123456789abcdef/{}.zip", "sha256": "{}", "size": 142000000, "type": "archive", "destination": "{}", "deltas": [{}]}})",
            components.empty() ? "" : ", ", id, id, std::string(64, 'c'), id, deltas);
    }
    return fmt::format(
        R"({{"version": "1.0.0", "releaseDate": "2026-12-01", "releaseNotes": null, "platforms": {{"mac-x64": {{"components": [{}]}}}}}})",
        components);
}

inline std::string normal_launcher_manifest() {
    return fmt::format(
        R"({{"version": "2026.0.8", "platforms": {{"mac-x64": {{"url": "launcher/mac-x64/0123456789abcdef/zel_launcher", "sha256": "{}", "size": 9000000}}}}}})",
        std::string(64, 'd'));
}

inline std::string normal_state() {
    config::LocalState state;
    state.app_version = "1.0.0";
    state.launcher_version = "2026.0.8";
    for (const char* id : {"jre", "backend", "app", "ui"}) {
        state.components[id] = {"1.0.0", std::string(64, 'e'), std::vector<std::string>{}};
    }
    state.installed = true;
    state.install_path = "/Users/someone/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client";
    return config::serialize_local_state(state);
}

// A delta package of `index` followed by `data_bytes` bytes of data area.
inline void write_delta(const fs::path& path, const std::string& index, std::size_t data_bytes) {
    std::string bytes = "ZELDLT01";
    for (int i = 0; i < 8; ++i) {
        bytes += static_cast<char>((static_cast<std::uint64_t>(index.size()) >> (8 * i)) & 0xff);
    }
    bytes += index;
    bytes += std::string(data_bytes, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
}

// The largest index the maker writes: as many patched-file entries as fit
// the entry and byte limits, each with both digests and times. Its data area
// is one byte longer than the entries claim, so reading it gets through
// every entry and only then fails, which is the reader's peak.
inline std::pair<std::string, std::size_t> largest_delta_index() {
    std::string entries;
    std::size_t count = 0;
    const std::string digest(64, 'f');
    for (; count < delta::MAX_ENTRIES; ++count) {
        std::string entry = fmt::format(
            R"({}{{"from":"lib/old-{:05}.bin","from_sha256":"{}","length":1,"mode":420,"mtime":[1765000000,123456789],"offset":{},"path":"f{:05}.bin","sha256":"{}","size":1,"source":"patch","type":"file"}})",
            count == 0 ? "" : ",", count, digest, count, count, digest);
        if (entries.size() + entry.size() + 40 > delta::MAX_INDEX_BYTES) {
            break;
        }
        entries += entry;
    }
    return {R"({"entries":[)" + entries + R"(],"kind":"tree"})", count + 1};
}

inline void apply_delta(const fs::path& dir, const std::string& index, std::size_t data_bytes) {
    write_delta(dir / "d.delta", index, data_bytes);
    fs::create_directories(dir / "installed");
    fs::create_directories(dir / "out");
    UniqueFd installed(::open((dir / "installed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd out(::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    (void)delta::apply_tree(dir / "d.delta", installed.get(), out.get(), dir / "x");
}

inline void load_state_text(const fs::path& dir, const std::string& text) {
    std::ofstream(dir / "state.json", std::ios::binary) << text;
    (void)config::load_local_state(dir / "state.json");
}

inline std::vector<ReaderCase> reader_cases() {
    std::vector<ReaderCase> cases;
    cases.push_back({"version.json", "normal", false, [](const fs::path&) {
                         (void)version_check::parse_version_manifest(normal_version_manifest());
                     }});
    cases.push_back({"launcher-version.json", "normal", false, [](const fs::path&) {
                         (void)version_check::parse_launcher_manifest(normal_launcher_manifest());
                     }});
    for (auto& [what, make] : hostile_documents(MANIFEST_BYTES)) {
        cases.push_back({"version.json", what + " (8 MiB)", true, [make](const fs::path&) {
                             (void)version_check::parse_version_manifest(make());
                         }});
        cases.push_back({"launcher-version.json", what + " (8 MiB)", true, [make](const fs::path&) {
                             (void)version_check::parse_launcher_manifest(make());
                         }});
    }

    cases.push_back({"state.json", "normal", false,
                     [](const fs::path& dir) { load_state_text(dir, normal_state()); }});
    for (auto& [what, make] : hostile_documents(config::MAX_STATE_BYTES)) {
        cases.push_back({"state.json", what + " (1 MiB)", true,
                         [make](const fs::path& dir) { load_state_text(dir, make()); }});
    }
    cases.push_back({"state.json", "4 GiB file", true, [](const fs::path& dir) {
                         const fs::path path = dir / "state.json";
                         std::ofstream(path, std::ios::binary) << std::string(1 << 20, '[');
                         fs::resize_file(path, 4ull << 30);
                         (void)config::load_local_state(path);
                     }});

    cases.push_back({"delta index", "largest the maker writes", false, [](const fs::path& dir) {
                         auto [index, data] = largest_delta_index();
                         apply_delta(dir, index, data);
                     }});
    for (auto& [what, make] : hostile_documents(delta::MAX_INDEX_BYTES)) {
        cases.push_back({"delta index", what + " (16 MiB)", true,
                         [make](const fs::path& dir) { apply_delta(dir, make(), 0); }});
    }
    cases.push_back(
        {"delta index", "entries of distinct keys (16 MiB)", true, [](const fs::path& dir) {
             apply_delta(dir,
                         many_keys(R"({"kind":"tree","entries":[{)", "}]}", delta::MAX_INDEX_BYTES),
                         0);
         }});
    cases.push_back({"delta index", "entries of zeros (16 MiB)", true, [](const fs::path& dir) {
                         apply_delta(dir,
                                     repeated(R"({"kind":"tree","entries":[)", "0,", "]}",
                                              delta::MAX_INDEX_BYTES),
                                     0);
                     }});
    return cases;
}

}  // namespace zel::bench
