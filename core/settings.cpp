#include "core/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "common/files.hpp"
#include "core/platform.hpp"
#include "engine/engine_context.hpp"

namespace qf {

std::optional<std::size_t> settings_field_from_key(std::string_view key) {
    const auto it = std::find(SETTINGS_KEYS.begin(), SETTINGS_KEYS.end(), key);
    if (it == SETTINGS_KEYS.end()) return std::nullopt;
    return static_cast<std::size_t>(it - SETTINGS_KEYS.begin());
}

Result<void> read_json(json::Source& in, Settings& s) {
    const auto& k = SETTINGS_KEYS;
    constexpr auto opt = json::DEFAULTED;
    return json::read_record(in, {"struct Settings"},
                             {{k[0], s.download_dir, opt},
                              {k[1], s.dl_limit, opt},
                              {k[2], s.ul_limit, opt},
                              {k[3], s.alt_dl_limit, opt},
                              {k[4], s.alt_ul_limit, opt},
                              {k[5], s.alt_enabled, opt},
                              {k[6], s.listen_port, opt},
                              {k[7], s.max_connections, opt},
                              {k[8], s.ratio_limit, opt},
                              {k[9], s.max_active_downloads, opt},
                              {k[10], s.notify_on_complete, opt},
                              {k[11], s.close_to_tray, opt},
                              {k[12], s.start_paused, opt},
                              {k[13], s.remote_enabled, opt},
                              {k[14], s.remote_ask, opt},
                              {k[15], s.remote_roots, opt},
                              {k[16], s.remote_relay, opt}});
}

void write_json(json::Writer& w, const Settings& s) {
    const auto& k = SETTINGS_KEYS;
    w.begin_object()
        .field(k[0], s.download_dir)
        .field(k[1], s.dl_limit)
        .field(k[2], s.ul_limit)
        .field(k[3], s.alt_dl_limit)
        .field(k[4], s.alt_ul_limit)
        .field(k[5], s.alt_enabled)
        .field(k[6], s.listen_port)
        .field(k[7], s.max_connections)
        .field(k[8], s.ratio_limit)
        .field(k[9], s.max_active_downloads)
        .field(k[10], s.notify_on_complete)
        .field(k[11], s.close_to_tray)
        .field(k[12], s.start_paused)
        .field(k[13], s.remote_enabled)
        .field(k[14], s.remote_ask)
        .field(k[15], s.remote_roots)
        .field(k[16], s.remote_relay)
        .end_object();
}

std::string settings_file_text(const Settings& s) { return json::to_json(s, json::Layout::pretty); }
std::string settings_compact_text(const Settings& s) { return json::to_json(s, json::Layout::compact); }

Settings load_settings(const std::filesystem::path& config_dir, const std::filesystem::path& downloads) {
    const auto path = config_dir / "settings.json";
    Settings s;
    const FileRead file = read_whole_file(path);
    if (file.error != 0) {
        if (file.error != ENOENT) move_aside(path, os_error_text(file.error));
    } else if (auto parsed = json::from_json<Settings>(file.bytes)) {
        s = std::move(parsed).value();
    } else {
        move_aside(path, parsed.error());
    }
    if (s.download_dir.empty()) s.download_dir = utf8_lossy(downloads.string());
    return s;
}

Settings load_settings(const std::filesystem::path& config_dir) {
    return load_settings(config_dir, downloads_dir(config_dir));
}

Result<void> validate_settings(const Settings& s) {
    if (trim_unicode(utf8_lossy(s.download_dir)).empty()) return fail("Download folder cannot be empty.");
    // Written so that NaN fails too.
    if (!(s.ratio_limit >= 0.0 && s.ratio_limit <= 1000.0)) return fail("Ratio limit must be between 0 and 1000.");
    return {};
}

namespace {
std::uint64_t kib_to_bytes(std::uint64_t kib) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return kib > max / 1024 ? max : kib * 1024;
}
}  // namespace

void apply_engine_limits(EngineContext& engine, const Settings& s) {
    engine.download_limiter().set_rate(kib_to_bytes(s.alt_enabled ? s.alt_dl_limit : s.dl_limit));
    engine.upload_limiter().set_rate(kib_to_bytes(s.alt_enabled ? s.alt_ul_limit : s.ul_limit));
    engine.set_max_peers_per_torrent(s.max_connections);
}

}  // namespace qf
