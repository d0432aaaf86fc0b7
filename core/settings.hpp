// The user's settings: the record, its JSON forms (settings.json indented, the page's compact
// form), loading with per-key defaults, and the engine-wide limits they set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/fields.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"

namespace qf {

class EngineContext;  // engine/engine_context.hpp

// A reserved name that never resolves: there is no public relay, so remote control needs the
// user's own.
inline constexpr const char* DEFAULT_RELAY = "wss://relay.invalid/quillfern-relay";

// The initialisers are the defaults of a missing key; a missing download_dir stays empty here (the
// loader puts the Downloads folder in its place).
struct Settings {
    std::string download_dir;
    std::uint64_t dl_limit = 0;       // KiB/s, 0 = unlimited
    std::uint64_t ul_limit = 0;
    std::uint64_t alt_dl_limit = 512;
    std::uint64_t alt_ul_limit = 64;
    bool alt_enabled = false;
    std::uint16_t listen_port = 6881;
    std::uint64_t max_connections = 40;  // per torrent; the engine value is clamped to 1..500
    double ratio_limit = 0.0;            // 0 = seed without limit
    std::uint64_t max_active_downloads = 0;  // 0 = no limit
    bool notify_on_complete = true;
    bool close_to_tray = true;
    bool start_paused = false;
    bool remote_enabled = false;
    bool remote_ask = false;
    std::vector<std::string> remote_roots;
    std::string remote_relay = DEFAULT_RELAY;

    bool operator==(const Settings&) const = default;
};

// Every key of both JSON forms, in the order written and of the array form; each may be missing.
inline constexpr auto SETTINGS_FIELDS = std::tuple{
    fields::Key{"download_dir", &Settings::download_dir, json::DEFAULTED},
    fields::Key{"dl_limit", &Settings::dl_limit, json::DEFAULTED},
    fields::Key{"ul_limit", &Settings::ul_limit, json::DEFAULTED},
    fields::Key{"alt_dl_limit", &Settings::alt_dl_limit, json::DEFAULTED},
    fields::Key{"alt_ul_limit", &Settings::alt_ul_limit, json::DEFAULTED},
    fields::Key{"alt_enabled", &Settings::alt_enabled, json::DEFAULTED},
    fields::Key{"listen_port", &Settings::listen_port, json::DEFAULTED},
    fields::Key{"max_connections", &Settings::max_connections, json::DEFAULTED},
    fields::Key{"ratio_limit", &Settings::ratio_limit, json::DEFAULTED},
    fields::Key{"max_active_downloads", &Settings::max_active_downloads, json::DEFAULTED},
    fields::Key{"notify_on_complete", &Settings::notify_on_complete, json::DEFAULTED},
    fields::Key{"close_to_tray", &Settings::close_to_tray, json::DEFAULTED},
    fields::Key{"start_paused", &Settings::start_paused, json::DEFAULTED},
    fields::Key{"remote_enabled", &Settings::remote_enabled, json::DEFAULTED},
    fields::Key{"remote_ask", &Settings::remote_ask, json::DEFAULTED},
    fields::Key{"remote_roots", &Settings::remote_roots, json::DEFAULTED},
    fields::Key{"remote_relay", &Settings::remote_relay, json::DEFAULTED},
};

// The field index (0 to 16) of a key, compared exactly; nothing for any other key.
std::optional<std::size_t> settings_field_from_key(std::string_view key);

// Reads a Settings object (or array of its values) with per-key defaults; read by the file loader
// and by the save_settings command alike ("struct Settings" in its messages).
Result<void> read_json(json::Source& in, Settings& s);
void write_json(json::Writer& w, const Settings& s);

// settings.json as written: two-space indentation, no line break at the end.
std::string settings_file_text(const Settings& s);
// The page's form: no white space at all.
std::string settings_compact_text(const Settings& s);

// settings.json of `config_dir` with defaults for missing keys; every default when the file is
// absent. A file that exists but cannot be read or parsed is moved aside (settings.json.bad) with
// a line on standard error and every default is used. An empty download_dir becomes
// `downloads`, turned into text with invalid characters replaced. Never fails.
Settings load_settings(const std::filesystem::path& config_dir, const std::filesystem::path& downloads);
// The same with the user's Downloads folder.
Settings load_settings(const std::filesystem::path& config_dir);

// The checks of apply_settings: "Download folder cannot be empty.",
// "Ratio limit must be between 0 and 1000.".
Result<void> validate_settings(const Settings& s);

// Writes the rate limits (the alternative pair while alt_enabled) and the per-torrent connection
// limit into the engine.
void apply_engine_limits(EngineContext& engine, const Settings& s);

}  // namespace qf
