// Reading what the user offers to add: magnet links and .torrent files, and inspect_source,
// which describes one before anything is added.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "core/commands.hpp"
#include "common/files.hpp"
#include "engine/control.hpp"
#include "engine/magnet.hpp"
#include "engine/metainfo.hpp"

namespace qf {

namespace {

constexpr const char* TOO_LARGE = "file is larger than 64 MiB";
constexpr const char* NOT_REGULAR = "not a regular file";

Result<void> check_kind(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(NOT_REGULAR);
    if (static_cast<std::uint64_t>(st.st_size) > MAX_TORRENT_FILE_SIZE) return fail(TOO_LARGE);
    return {};
}

}  // namespace

bool is_magnet_source(std::string_view trimmed) {
    return trimmed.starts_with("magnet:");
}

Result<std::string> read_torrent_file(const std::filesystem::path& path) {
    // The system would read the name only up to the NUL: another file than the one named.
    if (path.native().find('\0') != std::string::npos) return fail("file name contains a NUL byte");
    // Looked at before opening, since opening some devices does something by itself; looked at
    // again through the descriptor, since the name may have changed in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
    QF_TRY_VOID(check_kind(st));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(last_os_error_text());
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
    QF_TRY_VOID(check_kind(st));
    // The file may have grown since.
    FileRead r = read_to_end(fd.get(), MAX_TORRENT_FILE_SIZE);
    if (r.error == EFBIG) return fail(TOO_LARGE);
    if (r.error != 0) return fail(os_error_text(r.error));
    return std::move(r.bytes);
}

namespace commands {

TorrentSource source_of_text(std::string trimmed) {
    const auto kind = is_magnet_source(trimmed) ? TorrentSource::Magnet : TorrentSource::Path;
    return TorrentSource{kind, std::move(trimmed)};
}

Result<ParsedSource> read_source(TorrentSource source, const SourceWords& words) {
    ParsedSource parsed;
    if (source.kind == TorrentSource::Magnet) {
        QF_TRY(parsed.link, parse_magnet(source.value));
        parsed.magnet = std::move(source.value);
        return parsed;
    }
    if (source.kind == TorrentSource::Path) {
        auto bytes = read_torrent_file(source.value);
        if (!bytes) return fail(words.unreadable + ": " + bytes.error());
        source.value = std::move(bytes).value();
    }
    auto metainfo = load_torrent_file(source.value);
    if (!metainfo) return fail(words.refused + ": " + metainfo.error());
    parsed.metainfo = std::move(metainfo).value();
    return parsed;
}

Result<SourceInfo> inspect_source(AppState& state, std::string_view source) {
    const std::string s(trim_unicode(source));
    QF_TRY(const ParsedSource parsed, read_source(source_of_text(s), {"Cannot read " + s, "Not a valid torrent"}));
    SourceInfo info;
    InfoHash hash{};
    if (parsed.link) {
        const MagnetLink& link = *parsed.link;
        hash = link.info_hash;
        info.info_hash = info_hash_hex(hash);
        info.name = link.display_name.value_or(info.info_hash);
        info.size = link.exact_length;
        info.is_magnet = true;
        info.trackers = link.trackers.size();
    } else {
        const Metainfo& m = *parsed.metainfo;
        hash = m.info_hash;
        info.info_hash = info_hash_hex(hash);
        info.name = m.name;
        info.size = m.total_length;
        info.files.reserve(m.files.size());
        for (std::size_t i = 0; i < m.files.size(); ++i) {
            FileRow row{i, m.files[i].path, m.files[i].length, 0.0, true};
            std::replace(row.path.begin(), row.path.end(), '\\', '/');
            info.files.push_back(std::move(row));
        }
        info.trackers = m.trackers.size();
    }
    auto list = state.torrents.lock();
    for (const TorrentEntry& e : *list) {
        TorrentGuard t = lock_torrent(e.handle);
        if (t->info_hash != hash) continue;
        // A listed torrent without metadata takes it from the file: adding the file is welcome.
        info.duplicate = info.is_magnet || t->metainfo != nullptr;
        info.listed_without_metadata = !info.duplicate;
        // Its own choices stand: the dialog shows them. A torrent with its metadata has them; one
        // waiting for it may keep them from its session entry.
        const std::vector<bool>* kept = nullptr;
        if (parsed.metainfo) {
            kept = t->metainfo ? &t->file_wanted : kept_file_choices(*t, *parsed.metainfo);
            if (kept && kept->size() != info.files.size()) kept = nullptr;
        }
        if (kept) {
            info.keeps_file_choices = true;
            for (FileRow& row : info.files) row.wanted = (*kept)[row.index];
        }
        break;
    }
    return info;
}

}  // namespace commands
}  // namespace qf
