// What every torrent of one engine shares and the lower layers reach through the torrent record:
// the runtime the engine runs on, the info-hash registry, the two rate limiters, the connection
// limit, the announced listen port, the open-file cache and the metadata-fetch table. The Engine (engine/engine.hpp) is
// one of these and owns the rest (the listener, the fetch table).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "async/runtime.hpp"
#include "async/turns.hpp"
#include "engine/file_cache.hpp"
#include "engine/metainfo.hpp"
#include "engine/rate_limiter.hpp"

namespace qf {

struct Torrent;          // engine/torrent.hpp
class MetadataFetches;   // engine/metadata.hpp

struct InfoHashHash {
    std::size_t operator()(const InfoHash& h) const noexcept;
};

// Maps info hashes to live torrents for the incoming-peer listener. Entries never keep a record
// alive; an entry whose record is gone counts as absent.
class TorrentRegistry {
public:
    std::shared_ptr<Torrent> lookup(const InfoHash& hash) const;
    // Enters the record unless a live record already holds its hash; returns whether it did.
    bool enter(const InfoHash& hash, const std::shared_ptr<Torrent>& t);
    // Removes the entry when it refers to this very record.
    void remove_if_same(const InfoHash& hash, const std::shared_ptr<Torrent>& t);

private:
    mutable std::mutex m_;
    std::unordered_map<InfoHash, std::weak_ptr<Torrent>, InfoHashHash> map_;
};

inline constexpr std::uint64_t DEFAULT_MAX_PEERS_PER_TORRENT = 40;
// Initial checks that hold a thread of the blocking pool at one time. Each check hands its hashing
// to the check pool, which a few of them keep busy; the others wait for their turn without a thread,
// so the pool's other jobs (piece writes, saves, added files) never queue behind a restored
// session's hundred checks.
inline constexpr std::size_t CHECKS_AT_ONCE = 3;
inline constexpr std::uint16_t DEFAULT_LISTEN_PORT = 6881;

class EngineContext {
public:
    explicit EngineContext(Runtime& runtime);
    // Aborts the tasks spawned through it that still run and waits until they have ended.
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    Runtime& runtime() const noexcept { return runtime_; }
    // Spawns on the engine's runtime; the engine aborts the task when it goes.
    Task spawn(Awaitable<void> body);
    // Runs `fn` on the runtime's pool for blocking work (see run_blocking_on).
    template <class F>
    auto run_blocking(F fn) {
        return run_blocking_on(runtime_.blocking_pool(), std::move(fn));
    }

    TorrentRegistry& registry() noexcept { return registry_; }
    // Received and sent piece data of all the engine's torrents.
    RateLimiter& download_limiter() noexcept { return download_; }
    RateLimiter& upload_limiter() noexcept { return upload_; }

    // Connections per torrent; changing it only limits new admissions.
    std::uint64_t max_peers_per_torrent() const noexcept { return max_peers_.load(); }
    // Stores the max_connections setting, clamped to 1..500.
    void set_max_peers_per_torrent(std::uint64_t max_connections) noexcept;

    // The port the listener bound; sent to trackers.
    std::uint16_t listen_port() const noexcept { return listen_port_.load(); }
    void set_listen_port(std::uint16_t port) noexcept { listen_port_.store(port); }

    MetadataFetches& metadata_fetches() const noexcept { return *metadata_; }

    // Turns of the initial checks: CHECKS_AT_ONCE, and always fewer than the blocking pool has
    // threads when it has more than one.
    Turns& check_turns() noexcept { return check_turns_; }

    // Counts the ticks of the torrents' tasks and the pauses. A torrent's status and rates change
    // only in a tick or a pause, and a torrent that moves data ticks every TICK_INTERVAL: while the
    // count stands still, every torrent is at rest as it was (the application's driver then skips
    // its walk of the list).
    std::uint64_t torrent_changes() const noexcept { return torrent_changes_.load(std::memory_order_acquire); }
    // Called with the torrent's lock held, so that a reader that locks the torrent after seeing the
    // new count sees the change too.
    void note_torrent_change() noexcept { torrent_changes_.fetch_add(1, std::memory_order_release); }

    // The descriptors the engine's torrents keep open between disk jobs, within one bound for all
    // of them. Shared so that a record (or a disk job) that outlives the engine can still close its files.
    const std::shared_ptr<FileCache>& file_cache() const noexcept { return file_cache_; }

protected:
    // Aborts the running tasks, and every task spawned from then on at once, and waits for them
    // (up to a generous bound).
    void stop_tasks();
    MetadataFetches* metadata_ = nullptr;  // owned by the Engine

private:
    struct Tasks;
    Runtime& runtime_;
    TorrentRegistry registry_;
    RateLimiter download_;
    RateLimiter upload_;
    std::atomic<std::uint64_t> max_peers_{DEFAULT_MAX_PEERS_PER_TORRENT};
    std::atomic<std::uint16_t> listen_port_{DEFAULT_LISTEN_PORT};
    std::atomic<std::uint64_t> torrent_changes_{0};
    std::shared_ptr<FileCache> file_cache_ = std::make_shared<FileCache>();
    Turns check_turns_;
    std::shared_ptr<Tasks> tasks_;
};

}  // namespace qf
