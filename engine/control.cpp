/*
 * Pauses a torrent, changes which of its files are wanted, and turns its wanted and had bytes into
 * an ETA and a progress percentage; pause_torrent takes the torrent's lock itself after aborting
 * the task, the others expect it held.
 */
#include "engine/control.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace qf {

void pause_torrent(TorrentHandle& handle) {
    if (handle.task) {
        handle.task->abort();
        handle.task.reset();
    }
    handle.task_checks_only = false;
    if (!handle.torrent) return;
    std::unique_lock lk(handle.torrent->mutex);
    Torrent& t = *handle.torrent;
    // A tick of the cancelled run that is still under way sees the new number and admits nobody.
    ++t.run;
    t.check_only = false;
    reset_swarm_state(t);
    if (t.status.kind != TorrentStatus::Error) t.status = TorrentStatus::Paused;
    if (t.engine) t.engine->note_torrent_change();
    stop_disk_writes(t, lk);
}

void set_torrent_file_wanted(Torrent& t, std::uint64_t index, bool wanted) {
    // A torrent without metainfo yet, or an index past its files, is left unchanged.
    if (!t.metainfo || index >= t.file_wanted.size()) return;
    t.file_wanted[static_cast<std::size_t>(index)] = wanted;
    wanted_pieces_from_files(t);
    note_if_complete(t);
    if (t.status.kind != TorrentStatus::Paused && t.status.kind != TorrentStatus::Error) {
        t.status = derived_status(t);
    }
    // A torrent finished by this choice announces its completion now, even while asleep.
    wake_torrent_task(t);
}

std::uint64_t saturating_u64(double seconds) noexcept {
    if (!(seconds > 0.0)) return 0;  // negative, zero and NaN
    // This is 2^64 as a double; casting a value at or above it to uint64_t would be undefined
    // behaviour, so it saturates instead.
    constexpr double two_pow_64 = 18446744073709551616.0;
    if (seconds >= two_pow_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(seconds);
}

std::optional<std::uint64_t> torrent_eta(const Torrent& t) { return torrent_eta(t, wanted_bytes(t)); }

std::optional<std::uint64_t> torrent_eta(const Torrent& t, const WantedBytes& w) {
    if (!(t.dl_rate > 0.0) || t.status.kind != TorrentStatus::Downloading) return std::nullopt;
    // Computed in double so that had above wanted gives a negative value, which saturating_u64
    // turns into 0 instead of wrapping; e.g. 10 MiB missing at 2 MiB/s gives 5 seconds.
    const double missing = static_cast<double>(w.wanted) - static_cast<double>(w.had);
    return saturating_u64(missing / t.dl_rate);
}

double progress_percent(const Torrent& t) { return progress_percent(t, wanted_bytes(t)); }

double progress_percent(const Torrent& t, const WantedBytes& w) {
    if (!t.metainfo) return 0.0;
    // Nothing wanted gives 0 rather than a division by zero; e.g. 512 of 2048 wanted bytes had
    // gives 25.0.
    if (w.wanted == 0) return 0.0;
    return static_cast<double>(w.had) * 100.0 / static_cast<double>(w.wanted);
}

TorrentGuard lock_torrent(const TorrentHandle& handle) { return TorrentGuard(handle.torrent); }

}  // namespace qf
