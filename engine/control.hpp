// Stopping and reconfiguring a torrent, and the small queries that turn a record into numbers for
// the application. Starting one is the torrent task's (resume_torrent, engine/torrent_task.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/torrent.hpp"

namespace qf {

// Cancels the task, forgets the swarm and sets Paused (Error stays). Returns once no disk job
// writes for this torrent any more, so its files may then be deleted; that wait is at most one
// piece write long.
void pause_torrent(TorrentHandle& handle);

// The following take a locked record.
void set_torrent_file_wanted(Torrent& t, std::uint64_t index, bool wanted);
std::optional<std::uint64_t> torrent_eta(const Torrent& t);
double progress_percent(const Torrent& t);
// The same with the torrent's wanted_bytes at hand.
std::optional<std::uint64_t> torrent_eta(const Torrent& t, const WantedBytes& w);
double progress_percent(const Torrent& t, const WantedBytes& w);

// Pieces in the set.
inline std::uint64_t have_count(const PieceBitfield& bits) noexcept { return bits.count(); }

// Truncates toward zero: NaN and negative values give 0, values at or above 2^64 give 2^64 - 1.
std::uint64_t saturating_u64(double seconds) noexcept;

// Holds a torrent's lock (and a reference to the record) until released or destroyed.
class TorrentGuard {
public:
    explicit TorrentGuard(SharedTorrent t) : t_(std::move(t)), lk_(t_->mutex) {}
    Torrent* operator->() const { return t_.get(); }
    Torrent& operator*() const { return *t_; }
    void unlock() { lk_.unlock(); }

private:
    SharedTorrent t_;
    std::unique_lock<std::mutex> lk_;
};
TorrentGuard lock_torrent(const TorrentHandle& handle);

}  // namespace qf
