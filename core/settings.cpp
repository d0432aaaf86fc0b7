/*
 * Implements the settings record's JSON forms through the shared SETTINGS_FIELDS table, loads
 * settings.json with a fallback to defaults, checks values before they are applied, and turns the
 * KiB/s limits into byte rates for the engine.
 */
#include "core/settings.hpp"

#include <cerrno>
#include <limits>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "common/files.hpp"
#include "core/platform.hpp"
#include "engine/engine_context.hpp"

namespace qf {

std::optional<std::size_t> settings_field_from_key(std::string_view key) {
    return fields::index_of(SETTINGS_FIELDS, key);
}

Result<void> read_json(json::Source& in, Settings& s) {
    return fields::read_object(in, {"struct Settings"}, s, SETTINGS_FIELDS);
}

void write_json(json::Writer& w, const Settings& s) { fields::write_object(w, s, SETTINGS_FIELDS); }

std::string settings_file_text(const Settings& s) { return json::to_json(s, json::Layout::pretty); }
std::string settings_compact_text(const Settings& s) { return json::to_json(s, json::Layout::compact); }

Settings load_settings(const std::filesystem::path& config_dir, const std::filesystem::path& downloads) {
    const auto path = config_dir / "settings.json";
    Settings s;
    const FileRead file = read_whole_file(path);
    // Only a missing file (ENOENT) keeps the defaults quietly; any other read error moves the file
    // aside.
    if (file.error != 0) {
        if (file.error != ENOENT) move_aside(path, os_error_text(file.error));
    } else if (auto parsed = json::from_json<Settings>(file.bytes)) {
        // The file is parsed into its own record, so a parse failure leaves `s` at every default.
        s = std::move(parsed).value();
    } else {
        move_aside(path, parsed.error());
    }
    // This runs after every branch, so a file whose download_dir is empty also gets `downloads`.
    if (s.download_dir.empty()) s.download_dir = utf8_lossy(downloads.string());
    return s;
}

Settings load_settings(const std::filesystem::path& config_dir) {
    return load_settings(config_dir, downloads_dir(config_dir));
}

Result<void> validate_settings(const Settings& s) {
    // The check trims first, so a folder of white space alone fails too.
    if (trim_unicode(utf8_lossy(s.download_dir)).empty()) return fail("Download folder cannot be empty.");
    // Written so that NaN fails too.
    if (!(s.ratio_limit >= 0.0 && s.ratio_limit <= 1000.0)) return fail("Ratio limit must be between 0 and 1000.");
    return {};
}

namespace {
std::uint64_t kib_to_bytes(std::uint64_t kib) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The result saturates instead of wrapping: 512 KiB gives 524288 bytes, and anything above
    // max/1024 gives max.
    return kib > max / 1024 ? max : kib * 1024;
}
}  // namespace

void apply_engine_limits(EngineContext& engine, const Settings& s) {
    engine.download_limiter().set_rate(kib_to_bytes(s.alt_enabled ? s.alt_dl_limit : s.dl_limit));
    engine.upload_limiter().set_rate(kib_to_bytes(s.alt_enabled ? s.alt_ul_limit : s.ul_limit));
    engine.set_max_peers_per_torrent(s.max_connections);
}

}  // namespace qf
